/*
 * Turns the route table into an API service and answers requests through it. At construction build
 * matches rows with endpoint makers, wraps the resulting factories and adds each pattern to a Mux
 * whose handle is the index into routes_. A request then passes CORS, path rewriting, the lookup
 * and the XSRF test; a fresh endpoint is made and run, and handleResult writes its result, while
 * raw endpoints write for themselves. build must finish before the first request, since Serve
 * reads the same members without a lock. A would-block result goes back to the caller as a Status,
 * not to the client as a reply.
 */
#include "api/router/service.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <set>

#include "api/api_error.h"
#include "api/apicontext/apicontext.h"
#include "api/router/cors_middleware.h"
#include "api/router/endpoints.h"
#include "api/router/invoker/router_context.h"
#include "api/router/mux.h"
#include "api/router/route_table.h"
#include "api/value_json.h"
#include "http/counting_writer.h"
#include "http/serve_content.h"
#include "util/blocking.h"
#include "util/fmt.h"
#include "util/filepath.h"
#include "util/static_fs.h"
#include "util/thread_handle.h"

namespace halyard::api::router {
namespace {

using invoker::Invoker;
using invoker::InvokerFactory;
using invoker::LayeredEndpoint;
using invoker::LayeredEndpointFactory;
using invoker::RawInvoker;
using invoker::RawInvokerFactory;

constexpr std::string_view kPrefix = "/__api__/";

// --- wrappers of this package ---------------------------------------------

Error rewriteError(const Error& err) {
  // Only this one code is replaced; other errors keep their own code and message.
  if (IsApiErrorCode(err, 19)) return NewApiUserError(4);
  return err;
}

// The legacy group answers "no access" as "not found".
class errorHidingInvoker final : public Invoker {
 public:
  // Takes ownership of the wrapped endpoint. Each of the three steps can fail on its own, so each
  // rewrites its error; leaving one out would let the original code through from that step.
  explicit errorHidingInvoker(std::unique_ptr<Invoker> e) : endpoint_(std::move(e)) {}
  Status Setup(const Context& ctx) override {
    auto s = endpoint_->Setup(ctx);
    if (!s) return std::unexpected(rewriteError(s.error()));
    return s;
  }
  Status Authorize() override {
    auto s = endpoint_->Authorize();
    if (!s) return std::unexpected(rewriteError(s.error()));
    return s;
  }
  ApiResult Handle() override {
    ApiResult r = endpoint_->Handle();
    if (r.Err) r.Err = rewriteError(*r.Err);
    return r;
  }

 private:
  std::unique_ptr<Invoker> endpoint_;
};

// The inner factory runs once per call, so every request gets its own endpoint inside its own
// wrapper.
InvokerFactory errorHider(InvokerFactory f) {
  return [f = std::move(f)]() -> std::unique_ptr<Invoker> { return std::make_unique<errorHidingInvoker>(f()); };
}

// Service tokens reach the endpoint only with the scope; they skip the user
// check, having no user.
class scopeCheckingEndpoint final : public LayeredEndpoint {
 public:
  scopeCheckingEndpoint(std::unique_ptr<LayeredEndpoint> e, std::string scope)
      : endpoint_(std::move(e)), scope_(std::move(scope)) {}
  Status CheckEnvironment(const Context& ctx) override {
    // The scope is tested ahead of the wrapped check, so a token without it is refused before the
    // endpoint's own CheckEnvironment runs. Callers that are not service tokens go straight to the
    // wrapped check.
    if (apicontext::IsServiceToken(ctx) && !apicontext::HasScope(ctx, scope_)) {
      return std::unexpected(NewApiUserError(22));
    }
    return endpoint_->CheckEnvironment(ctx);
  }
  Status CheckUser(const Context& ctx) override {
    // Success here means that the wrapped CheckUser did not run. An endpoint put behind AllowScope
    // must therefore cope with a context that has no user.
    if (apicontext::IsServiceToken(ctx)) return {};
    return endpoint_->CheckUser(ctx);
  }
  Status CheckPath(const Context& ctx) override { return endpoint_->CheckPath(ctx); }
  Status CheckInputLoads(const Context& ctx) override { return endpoint_->CheckInputLoads(ctx); }
  Status CheckInputValid() override { return endpoint_->CheckInputValid(); }
  ApiResult Handle() override { return endpoint_->Handle(); }

 private:
  std::unique_ptr<LayeredEndpoint> endpoint_;
  std::string scope_;
};

}  // namespace

// The returned factory keeps its own copy of the scope and copies it into each endpoint it makes,
// so nothing refers back to the caller's string.
LayeredEndpointFactory AllowScope(std::string scope, LayeredEndpointFactory f) {
  return [scope = std::move(scope), f = std::move(f)]() -> std::unique_ptr<LayeredEndpoint> {
    return std::make_unique<scopeCheckingEndpoint>(f(), scope);
  };
}

namespace {

// --- replies ----------------------------------------------------------------

void disableCaching(http::ResponseWriter& w) {
  w.Header().Set("Cache-Control", "no-cache, no-store, must-revalidate");
  w.Header().Set("Pragma", "no-cache");
  w.Header().Set("Expires", "0");
}

// Unlike disableCaching this leaves out no-store: a browser may keep its copy but has to
// revalidate it before use, and private keeps shared caches from storing it.
void authenticatedCaching(http::ResponseWriter& w) {
  w.Header().Set("Cache-Control", "private, must-revalidate, no-cache, max-age=0");
}

void notFound(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(404);
  (void)w.Write(kNotFoundBody);
}

// HTTP allows no body with 1xx, 204 and 304. A 200 or a 404 gives true; a 204 gives false, and the
// reply then ends after its headers.
bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

class apiService;

struct Route {
  // Not always the kind in the table: build turns a legacy kLayered into kPlain.
  RouteKind kind;
  // Every kind but raw has one of the two: a bare layered endpoint is
  // invoked as it is made, the others through their Invoker.
  InvokerFactory invoker;
  LayeredEndpointFactory layered;
  RawInvokerFactory raw;
  // Taken from the endpoint's maker. With kMay, serveRouted calls BlockingFromHere before it makes
  // an endpoint.
  services::Blocking blocking;
  // "n/a" for a route deprecated without a replacement, set before any step
  // runs so that refusals carry it too; empty for the others, whose
  // wrapper marks only the answers of their Handle step.
  std::string deprecation;
};

// Tells a request that could not go on without blocking from one that failed. The first must
// travel up as a Status, because an error reply would settle the request for good.
bool wouldBlock(const Error& err) { return errors::Is(err, util::ErrWouldBlock); }

class apiService final : public ApiService {
 public:
  explicit apiService(std::shared_ptr<zqlog::Logger> logger) : logger_(std::move(logger)) {}

  Status Serve(const services::RequestEnv& env, http::ResponseWriter& w, const http::Request& r) const override {
    // Without an observer nothing is timed or counted, and the null route tells serveRouted that
    // nobody wants the template.
    if (!observer_) return serveRouted(env, w, r, nullptr);
    const auto start = std::chrono::steady_clock::now();
    // Lowers the in-flight count on every way out.
    struct leaving {
      RequestObserver& o;
      const ServedRequest* served = nullptr;
      ~leaving() { o.End(served); }
    } leave{*observer_};
    observer_->Begin();
    // Stands in front of w so that the status and the number of bytes can be read once the answer
    // is written.
    http::CountingResponseWriter mw(w);
    std::string_view route;
    Status st = serveRouted(env, mw, r, &route);
    // An attempt that would block or was requeued is not a finished request. It returns before a
    // record is filled in, while the guard above still balances Begin with an End.
    if ((!st && wouldBlock(st.error())) || mw.Requeued()) return st;
    const ServedRequest served{r.Method, route, mw.Status(), r.ContentLength, mw.Size(),
                               std::chrono::steady_clock::now() - start};
    leave.served = &served;
    return st;
  }

  // Serve without the observer; route gets the matched template.
  Status serveRouted(const services::RequestEnv& env, http::ResponseWriter& w, const http::Request& r,
                     std::string_view* route) const {
    try {
      // False from the CORS handler means that the request is already dealt with, so no route is
      // looked up and nothing more is written.
      if (cors_ && !cors_->Handle(r, w)) return Ok();
      // The view points into r or at a literal of kRewrites, and both outlast this call. r itself
      // is unchanged, so the context and error replies still see the path as it was sent.
      const std::string_view path = UrlRewrite(r.URL.Path);
      auto m = mux_.Find(r.Method, path);
      if (!m) {
        notFound(w);
        return Ok();
      }
      // The observer gets the template and not the concrete path, so requests for different guids
      // count under one route.
      if (route) *route = m->pattern;
      const Route& matched = routes_[m->handle];
      // This comes before the endpoint exists, so when it returns early there is no half-done work
      // to undo.
      if (matched.blocking == services::Blocking::kMay) HY_TRY(services::BlockingFromHere());
      return serve(matched, *m, env, w, r);
    } catch (const std::exception& e) {
      // WriteHeader after a status was sent is ignored: what was written stays.
      logger_->Errorf("panic recovered when handling %s: %s", r.Target, e.what());
      w.WriteHeader(500);
    }
    return Ok();
  }

  int InactiveRoutes() const override { return inactive_; }

  [[nodiscard]] Status build(const RouteServices& services, std::span<const EndpointMaker> endpoints);

 private:
  // A service token wins over a user. The token branch falls through to the last line, which adds
  // the cookie flags; the signed-in branch passes those flags itself and returns at once. A
  // request with neither, or whose SharedUser is null, gets the flags alone.
  static Context envToContext(const Context& base, const services::RequestEnv& env) {
    Context ctx = base;
    if (const auto* token = env.ServiceToken()) {
      ctx = apicontext::NewServiceTokenContext(ctx, *token);
    } else if (env.UserAllowUnconfirmed() != nullptr) {
      // Confirmed or not: the context's getters apply that rule.
      if (auto user = env.SharedUser()) {
        return apicontext::NewSignedInContext(ctx, std::move(user), env.AuthProvidedBy, env.CookieCreationTime,
                                              env.RequestHasAuthCookie, env.XSRFFailure);
      }
    }
    return apicontext::NewCookieFlagsContext(ctx, env.RequestHasAuthCookie, env.XSRFFailure);
  }

  // Reads r and m in place while lease lives: no copy of the header.
  static Context prepareRequestContext(const Context& ctx, const http::Request& r, const Mux::Match& m,
                                       apicontext::RequestLease& lease) {
    apicontext::RequestView view;
    view.Method = r.Method;
    view.RequestURI = r.Target;
    view.Host = r.Host;
    view.RemoteAddr = r.RemoteAddr;
    view.TLS = r.TLS;
    view.Header = &r.Header;
    view.RawQuery = r.URL.RawQuery;
    view.ContentLength = r.ContentLength;
    view.Body = r.body;
    view.PathValues = m.params;
    return apicontext::NewBorrowedRequestContext(ctx, std::move(view), lease);
  }

  void writeError(const Context& ctx, http::ResponseWriter& w, const http::Request& r, const Error& err) const {
    // Status, body, content type and log line are all decided there; this method only sends them,
    // headers first, as they cannot change once WriteHeader has run.
    ErrorReply reply = PrepareErrorReply(ctx, r.Method, r.URL.Path, err);
    if (!reply.logLine.empty()) logger_->Errorf("%s", reply.logLine);
    if (!reply.contentType.empty()) w.Header().SetCopy("Content-Type", reply.contentType);
    w.WriteHeader(reply.status);
    if (const std::string_view body = reply.Body(); !body.empty()) (void)w.Write(body);
  }

  void handleResult(const Context& ctx, http::ResponseWriter& w, const http::Request& r, const ApiResult& res) const {
    // Stands ahead of the error branch, so a refusal is held as a success is.
    if (res.HoldUntil) w.HoldUntil(*res.HoldUntil);
    if (res.Err) {
      // A deprecated endpoint's refusals from Handle are marked as its
      // successes are.
      if (res.Headers) {
        // Of the endpoint's headers only this one survives an error; the rest described an answer
        // that is not sent.
        auto it = res.Headers->find("X-Deprecated-Endpoint");
        if (it != res.Headers->end()) w.Header().Set(it->first, it->second);
      }
      writeError(ctx, w, r, *res.Err);
      return;
    }
    if (res.Headers) {
      for (const auto& [name, value] : *res.Headers) {
        // An empty value removes a header. As serve sets the cache headers before calling this
        // method, an endpoint can replace or drop them through its own Headers.
        if (value.empty()) {
          w.Header().Del(name);
        } else {
          w.Header().Set(name, value);
        }
      }
    }
    // An endpoint that sets no status means 200. From here the first filled field decides the
    // reply, in the order Json, JsonText, Raw, File, Body.
    int status = res.Response == 0 ? 200 : res.Response;
    if (res.Json) {
      // Encoding comes before WriteHeader, so a value that cannot be encoded still turns into a
      // proper error reply.
      auto body = EncodeJSON(*res.Json);
      if (!body) {
        writeError(ctx, w, r, NewServerErrorFromString(body.error().Message()));
        return;
      }
      w.Header().Set("Content-Type", std::string(kJSONContentType));
      w.WriteHeader(status);
      if (bodyAllowed(status)) (void)w.Write(*body);
      return;
    }
    if (!res.JsonText.empty()) {
      w.Header().Set("Content-Type", std::string(kJSONContentType));
      w.WriteHeader(status);
      if (bodyAllowed(status)) (void)w.Write(res.JsonText);
      return;
    }
    if (!res.Raw.empty()) {
      // A text body of another kind (a CSV export) names its own type.
      if (!res.Headers || !res.Headers->contains("Content-Type")) {
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      }
      w.WriteHeader(status);
      if (bodyAllowed(status)) (void)w.Write(res.Raw);
      return;
    }
    if (!res.File.empty()) {
      // The status computed above is not used for files: ServeContent picks its own, such as 206
      // for a range or 304 for an unchanged file.
      serveFile(w, r, res.File);
      return;
    }
    w.WriteHeader(status);
    // With no body at all the reply is just the status and headers set so far.
    if (res.Body && bodyAllowed(status)) w.SendReader(res.Body, res.BodyLength);
  }

  // Ranges, conditional requests and HEAD as a file server answers them;
  // the type from the name's extension, else sniffed.
  static void serveFile(http::ResponseWriter& w, const http::Request& r, const std::string& path) {
    // The directory is opened as the root and the file by its last name: "/data/out/report.csv"
    // becomes "report.csv" within "/data/out".
    auto opened = util::NewDirFileSystem(util::DirPath(path))->Open(util::BasePath(path));
    if (!opened) {
      notFound(w);
      return;
    }
    std::shared_ptr<util::File> file = std::move(*opened);
    auto info = file->Stat();
    // A directory, or a file that cannot be examined, gets the same 404 as a missing one.
    if (!info || info->IsDir()) {
      notFound(w);
      return;
    }
    http::ServeContent(w, r, info->name, info->mod_time, std::move(file));
  }

  Status serve(const Route& route, const Mux::Match& m, const services::RequestEnv& env, http::ResponseWriter& w,
               const http::Request& r) const {
    // Set before the XSRF test and the endpoint's steps, so each reply written below carries it.
    if (!route.deprecation.empty()) w.Header().Set("X-Deprecated-Endpoint", route.deprecation);
    // The flag is read where the context would copy it from: a refusal
    // needs no context of the caller (its error counts no rejection).
    if (TestsXSRF(route.kind) && env.XSRFFailure) {
      disableCaching(w);
      ApiResult res;
      res.Err = NewApiUserError(92);
      handleResult(r.Ctx, w, r, res);
      return Ok();
    }
    Context ctx = envToContext(r.Ctx, env);
    if (enforcer_) ctx = apicontext::NewEnforcerContext(ctx, threadEnforcer());
    if (route.kind == RouteKind::kForgeableRaw) {
      // A raw endpoint writes as it goes: it never runs on the I/O thread.
      HY_TRY(services::BlockingFromHere());
      disableCaching(w);
      apicontext::RequestLease lease;
      Context c = prepareRequestContext(ctx, r, m, lease);
      auto e = route.raw();
      // Setup, Authorize and Handle run in this order, and the first refusal ends the request.
      // Handle has no result to pass on, so there is no handleResult call on this branch.
      if (auto s = e->Setup(c); !s) {
        writeError(c, w, r, s.error());
        return Ok();
      }
      if (auto s = e->Authorize(); !s) {
        writeError(c, w, r, s.error());
        return Ok();
      }
      // The callback captures c, w and r by reference, so it is good only while Handle runs; a raw
      // endpoint must not keep it for later.
      RouterContext rc{c, m.pattern, {m.params.begin(), m.params.end()}, &w, [&](const Error& err) { writeError(c, w, r, err); }};
      e->Handle(rc);
      return Ok();
    }
    // Declared before the context that borrows through it, and so destroyed after it. The endpoint
    // and result come later still and are gone before both.
    apicontext::RequestLease lease;
    Context c = prepareRequestContext(ctx, r, m, lease);
    // Both live until the answer is written, as the endpoint's state may
    // be what the result refers to.
    std::unique_ptr<LayeredEndpoint> layered;
    std::unique_ptr<Invoker> e;
    ApiResult res;
    if (route.layered) {
      layered = route.layered();
      res = invoker::InvokeLayered(c, *layered);
    } else {
      e = route.invoker();
      res = invoker::Invoke(c, *e);
    }
    // Tested before the cache headers and handleResult, so no status or body has been written by
    // this method when the request goes back.
    if (res.Err && wouldBlock(*res.Err)) return Unexpected(*res.Err);
    if (route.kind == RouteKind::kForgeableAuthCached) {
      authenticatedCaching(w);
    } else {
      disableCaching(w);
    }
    handleResult(c, w, r, res);
    return Ok();
  }

  std::shared_ptr<zqlog::Logger> logger_;
  // The enforcer for a request's context, counted in a control block of
  // the calling thread's own: the count of enforcer_, taken and dropped
  // each request, moved between the I/O threads' cores.
  std::shared_ptr<apicontext::PolicyEnforcer> threadEnforcer() const {
    // One handle per thread, shared by all services that run on it; id_ tells Get whose enforcer
    // is wanted.
    thread_local util::ThreadHandle<apicontext::PolicyEnforcer> h;
    return h.Get(id_, [this] { return std::pair{id_, enforcer_}; });
  }
  static uint64_t nextID() {
    static std::atomic<uint64_t> n{0};
    // fetch_add returns the old value, so the first service gets 1 and 0 is not handed out. A
    // counter serves better than the object's address, which a later service could get again.
    return n.fetch_add(1) + 1;
  }

  const uint64_t id_ = nextID();
  std::shared_ptr<apicontext::PolicyEnforcer> enforcer_;
  std::optional<CorsMiddleware> cors_;
  std::shared_ptr<RequestObserver> observer_;
  Mux mux_;
  // Indexed by the Mux handle. Entries must not be reordered or removed once build has added them,
  // or a pattern would lead to another route's endpoint.
  std::vector<Route> routes_;
  int inactive_ = 0;
};

// The factory as an Invoker factory, adapting a layered one.
Result<InvokerFactory> asInvoker(AnyFactory f, const RouteRow& row) {
  if (auto* i = std::get_if<InvokerFactory>(&f)) return std::move(*i);
  if (auto* l = std::get_if<LayeredEndpointFactory>(&f)) return invoker::NewLayeredEndpointFactory(std::move(*l));
  // A raw endpoint writes its reply itself and yields no ApiResult, so it cannot be adapted and
  // the build stops here.
  return std::unexpected(Errorf("API route %s %s: a raw endpoint on an Invoker route", row.method, row.path));
}

// Some wrappers change what the factory is. Deprecation and web-sudo keep a layered endpoint
// layered; the restricted wrappers and the adapter turn it into an Invoker. The order therefore
// matters: a scope outside a restricted wrapper is refused, as it needs a layered endpoint.
Result<AnyFactory> applyWrapper(AnyFactory f, const RouteWrapper& w, const RouteRow& row, const RouteServices& s) {
  switch (w.kind) {
    case WrapperKind::kNone:
      return f;
    case WrapperKind::kDeprecated:
      if (auto* i = std::get_if<InvokerFactory>(&f)) return AnyFactory(invoker::DeprecatedInvoker(std::string(w.arg), *i));
      if (auto* l = std::get_if<LayeredEndpointFactory>(&f)) {
        return AnyFactory(invoker::DeprecatedEndpoint(std::string(w.arg), *l));
      }
      return AnyFactory(invoker::DeprecatedRawInvoker(std::string(w.arg), std::get<RawInvokerFactory>(f)));
    case WrapperKind::kRestrictedPasswordOnly:
    case WrapperKind::kRestrictedKeyAndToken: {
      HY_TRY_ASSIGN(auto i, asInvoker(std::move(f), row));
      return AnyFactory(invoker::RestrictedInvokerFactory(
          std::move(i),
          w.kind == WrapperKind::kRestrictedPasswordOnly ? invoker::PasswordOnly : invoker::KeyAndToken));
    }
    case WrapperKind::kWebSudo: {
      // Without a provider the whole build fails, so the route is never mounted lacking its
      // web-sudo check.
      if (!s.provider) return std::unexpected(Errorf("API route %s %s needs the authentication provider", row.method, row.path));
      auto sudo = invoker::NewWebSudoFactory(s.provider);
      if (auto* l = std::get_if<LayeredEndpointFactory>(&f)) return AnyFactory(sudo.Endpoint(*l));
      HY_TRY_ASSIGN(auto i, asInvoker(std::move(f), row));
      return AnyFactory(sudo.Invoker(std::move(i)));
    }
    case WrapperKind::kScope:
      if (auto* l = std::get_if<LayeredEndpointFactory>(&f)) return AnyFactory(AllowScope(std::string(w.arg), *l));
      return std::unexpected(Errorf("API route %s %s: a scope needs a layered endpoint", row.method, row.path));
    case WrapperKind::kLayeredAdapter: {
      HY_TRY_ASSIGN(auto i, asInvoker(std::move(f), row));
      return AnyFactory(std::move(i));
    }
  }
  return f;
}

Status apiService::build(const RouteServices& services, std::span<const EndpointMaker> endpoints) {
  enforcer_ = services.enforcer;
  if (services.cors) cors_.emplace(services.cors);
  observer_ = services.observer;
  // Handed to each maker in turn, which lets endpoints built in this one pass have objects in
  // common.
  SharedObjects shared;
  std::set<std::string_view> notBuilt;
  for (const RouteRow& row : RouteTable()) {
    if (!row.presentWhen.empty()) {
      // A switch missing from the map counts as off. Such rows are skipped before inactive_ is
      // touched, so they are not reported as unbuilt.
      auto it = services.switches.find(row.presentWhen);
      if (it == services.switches.end() || !it->second) continue;
    }
    const EndpointMaker* maker = nullptr;
    for (const EndpointMaker& m : endpoints) {
      // An empty method or path, or an unset group, matches any row. The loop does not stop at a
      // match, so the last fitting maker wins and a specific entry belongs after a general one.
      if (m.package == row.package && m.endpoint == row.endpoint && (m.method.empty() || m.method == row.method) &&
          (m.path.empty() || m.path == row.path) && (!m.group || *m.group == row.group)) {
        maker = &m;
      }
    }
    if (maker == nullptr) {
      inactive_++;
      notBuilt.insert(row.package);
      continue;
    }
    HY_TRY_ASSIGN(AnyFactory f, maker->make(services, shared));
    // Inner wrapper first. For POST /tokens/:key/activate slot 1 yields a restricted Invoker, then
    // slot 0 puts web-sudo around it, so web-sudo is the outer layer at request time.
    for (int i = 1; i >= 0; --i) {
      HY_TRY_ASSIGN(f, applyWrapper(std::move(f), row.wrappers[i], row, services));
    }
    Route route{row.kind, {}, {}, {}, maker->blocking, {}};
    for (const RouteWrapper& w : row.wrappers) {
      // Only an empty argument gives the route-wide mark; a wrapper that names a replacement
      // leaves this field empty.
      if (w.kind == WrapperKind::kDeprecated && w.arg.empty()) route.deprecation = "n/a";
    }
    if (row.kind == RouteKind::kForgeableRaw) {
      auto* raw = std::get_if<RawInvokerFactory>(&f);
      if (raw == nullptr) return std::unexpected(Errorf("API route %s %s needs a raw endpoint", row.method, row.path));
      route.raw = std::move(*raw);
    } else if (auto* layered = std::get_if<LayeredEndpointFactory>(&f); layered && row.group != RouteGroup::kLegacy) {
      route.layered = std::move(*layered);
    } else {
      // Legacy rows come here even when layered, because errorHider wraps Invokers only. It goes
      // on last and so rewrites the errors of the row's wrappers too.
      HY_TRY_ASSIGN(route.invoker, asInvoker(std::move(f), row));
      if (row.group == RouteGroup::kLegacy) {
        route.invoker = errorHider(std::move(route.invoker));
        // Legacy layered routes are plain ones around the layered endpoint.
        if (route.kind == RouteKind::kLayered) route.kind = RouteKind::kPlain;
      }
    }
    // All groups share one Mux here, and the prefix is what keeps equal paths of two groups apart.
    std::string pattern = std::string(GroupPrefix(row.group)) + std::string(row.path);
    // routes_.size() is the index the route gets from the push_back below, so the two lines must
    // stay in this order. A pattern the Mux refuses ends the build with its error.
    HY_TRY(mux_.Add(row.method, pattern, routes_.size()));
    routes_.push_back(std::move(route));
  }
  if (inactive_ > 0) {
    std::string packages;
    // The set names each package once and in sorted order, however many of its rows lack a maker.
    for (std::string_view p : notBuilt) {
      if (!packages.empty()) packages += ", ";
      packages += p;
    }
    logger_->Infof("Not built yet: API routes (%d of %d): %s", inactive_, RouteTable().size(), packages);
  }
  return {};
}

struct rewrite {
  std::string_view from, to;
};
constexpr rewrite kRewrites[] = {
    {"/__api__/users/current", "/__api__/me/ide"},
    {"/__api__/v1/users/remote", "/__api__/v1/search/users"},
    {"/__api__/v1/groups/remote", "/__api__/v1/search/groups"},
};

}  // namespace

// The bare prefix with its nine characters is accepted; "/__api__" without the closing slash is
// not.
bool ApiService::CanHandle(std::string_view path) { return path.size() > 8 && path.starts_with(kPrefix); }

// Slashes go first, so "/__api__/users/current/" becomes "/__api__/me/ide" as well. Only whole
// paths are replaced: "/__api__/users/current/x" comes back as it is, and "/" comes back empty.
// The result may point into the argument, which must outlive it.
std::string_view UrlRewrite(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  for (const rewrite& rw : kRewrites) {
    if (path == rw.from) return rw.to;
  }
  return path;
}

Result<std::shared_ptr<ApiService>> NewApiService(const RouteServices& services, std::shared_ptr<zqlog::Logger> logger) {
  return NewApiServiceWithEndpoints(services, EndpointList(), std::move(logger));
}

Result<std::shared_ptr<ApiService>> NewApiServiceWithEndpoints(const RouteServices& services,
                                                               std::span<const EndpointMaker> endpoints,
                                                               std::shared_ptr<zqlog::Logger> logger) {
  if (!logger) logger = zqlog::DefaultLogger();
  auto s = std::make_shared<apiService>(std::move(logger));
  // The service is handed out only after build succeeds; on an error the half-filled object is
  // dropped and the caller gets the error alone.
  HY_TRY(s->build(services, endpoints));
  return std::shared_ptr<ApiService>(std::move(s));
}

}  // namespace halyard::api::router
