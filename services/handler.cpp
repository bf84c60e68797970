/*
 * Runs each request through the filter chain and then through one service, and turns whatever
 * fails into a reply. ServeHTTP starts the chain, whose last step is this same object's
 * HandleRequest; that calls dispatch, which finds a service, authorises the request and lets the
 * service answer. Refusals are answered inside dispatch by serveUnauthorized and count as handled,
 * while other errors travel back up the chain to ServeHTTP and handleError. ErrWouldBlock is the
 * exception: on the I/O thread it leads to a second run on the pool instead of a reply.
 */
#include "services/handler.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "api/api_error.h"
#include "auth/authcontext/provider.h"
#include "branding/branding.h"
#include "cerrors/cerrors.h"
#include "config/addresses.h"
#include "config/configuration.h"
#include "locations/server_address.h"
#include "project/template.h"
#include "services/cors/cors_helper.h"
#include "services/errors.h"
#include "services/internal/filter_chain.h"
#include "util/response_headers.h"

namespace halyard::services {
namespace {

// One registered service. The entries stay in registration order, and the first whose CanHandle
// says yes gets the request.
struct serviceFactoryInfo {
  std::string Name;
  ServiceFactory Factory;
  Blocking Blocks;
  // What a SharedServiceFactory hands out, taken once; null for the others.
  std::shared_ptr<Service> Shared;
  // Null when the service gave no hint; CanHandle is then asked for every request that gets this
  // far.
  ServiceApplies Applies;
};

// Empty text as nil: the page engine treats every string, the empty one
// included, as a true section.
Value text(std::string s) { return s.empty() ? Value() : Value(std::move(s)); }

locations::IncomingRequest incoming(const http::Request& r) {
  return locations::IncomingRequest{r.Target, r.Host, r.TLS, r.Header};
}

// RequestHandler is a private base: the chain receives *this as its terminal handler, while users
// of Handler cannot enter dispatch past the filters.
class handler final : public Handler, private RequestHandler {
 public:
  handler(std::shared_ptr<const zqlog::DebugLogger> debug, std::shared_ptr<const config::Configuration> cfg,
          std::shared_ptr<const branding::Service> brandingService, bool handlesLogin, project::Template errorPage,
          project::Template progressPage, project::Template unauthorizedPage, project::Template legacyPage)
      : debug_(std::move(debug)),
        cfg_(std::move(cfg)),
        branding_(std::move(brandingService)),
        handlesLogin_(handlesLogin),
        errorPage_(std::move(errorPage)),
        progressPage_(std::move(progressPage)),
        unauthorizedPage_(std::move(unauthorizedPage)),
        legacyPage_(std::move(legacyPage)),
        // Made once: resolving the origins logs each skipped entry.
        cors_(cfg_->CORS.Enabled ? config::CORSHelper(*cfg_) : nullptr),
        chain_(internal::NewHintedFilterChain(debug_, "primary", *this)) {}

  void RegisterFilter(std::string name, Filter filter, Blocking blocking, FilterApplies applies) override {
    chain_->AddHinted(std::move(name), std::move(filter), blocking, applies);
  }
  void RegisterService(std::string name, ServiceFactory factory, Blocking blocking, ServiceApplies applies) override {
    std::shared_ptr<Service> shared;
    // target gives a pointer only if the factory holds exactly a SharedServiceFactory, otherwise
    // null. It has to be read before the next statement moves the factory away.
    if (const auto* f = factory.target<SharedServiceFactory>()) shared = f->service;
    services_.push_back({std::move(name), std::move(factory), blocking, std::move(shared), applies});
  }

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    const bool dbg = debug_->Enabled();
    if (dbg) debug_->Debugf("starting ServeHTTP for %v", r.URL.String());
    RequestEnv env;
    Status st = chain_->HandleRequest(w, r, env);
    // Both conditions count: outside a NonBlockingScope there is nowhere to hop to, so the same
    // error would be handled like any other.
    if (!st && errors::Is(st.error(), util::ErrWouldBlock) && util::InNonBlockingScope()) {
      // The hop: the whole request runs again on the pool, from a fresh
      // environment; the steps before this one answer from memory.
      if (dbg) debug_->Debugf("ServeHTTP for %v moves to the blocking pool", r.URL.String());
      // A zero time point asks for the new run at once, not after a delay. Returning here keeps
      // handleError from writing a reply to a request that is about to run again.
      w.Requeue()(std::chrono::steady_clock::time_point());
      return;
    }
    if (!st) {
      if (debug_->Enabled()) debug_->Debugf("ServeHTTP for %v was presented an error: %v", r.URL.String(), st.error());
      handleError(w, r, st.error());
    }
    if (debug_->Enabled()) debug_->Debugf("done with ServeHTTP for %v", r.URL.String());
  }

 private:
  // The chain's terminal handler: service dispatch.
  Status HandleRequest(http::ResponseWriter& w, http::Request& r, RequestEnv& env) override {
    if (debug_->Enabled()) debug_->Debugf("starting service dispatch for %v", r.URL.String());
    Status st = dispatch(w, r, env);
    if (debug_->Enabled()) debug_->Debugf("done with service dispatch for %v", r.URL.String());
    return st;
  }

  // The accepting service, or null; a fresh one is kept alive by made.
  Service* findService(const http::Request& r, const RequestEnv& env, Blocking& blocking,
                       std::shared_ptr<Service>& made) const {
    const bool dbg = debug_->Enabled();
    if (dbg) debug_->Debugf("starting findService for %v", r.URL.String());
    Service* found = nullptr;
    // Several services share a hint and the request does not change while
    // they are tried: each hint is asked once.
    struct asked {
      ServiceApplies hint;
      bool applies;
    };
    // Room for four different hints. A fifth is not remembered and is simply asked again each
    // time, which costs time but gives the same answer.
    std::array<asked, 4> memo{};
    size_t remembered = 0;
    auto applies = [&](ServiceApplies hint) {
      for (size_t i = 0; i < remembered; i++) {
        // Hints are plain function pointers, so services registered with the same function share
        // one answer.
        if (memo[i].hint == hint) return memo[i].applies;
      }
      const bool yes = hint(r, env);
      if (remembered < memo.size()) memo[remembered++] = {hint, yes};
      return yes;
    };
    for (const serviceFactoryInfo& info : services_) {
      // As in the chain: with the debug texts on every service is named.
      if (!dbg && info.Applies && !applies(info.Applies)) continue;
      if (dbg) debug_->Debugf("running service factory %s for %v", info.Name, r.URL.String());
      // A shared service is used directly. Otherwise the factory makes a new one for this request,
      // owned by made, and s only points into it.
      Service* s = info.Shared.get();
      if (s == nullptr) {
        made = info.Factory();
        s = made.get();
      }
      // A factory that returns null is passed over like a service that declines.
      if (s && s->CanHandle(r, env)) {
        if (dbg) debug_->Debugf("service %s is accepting %v", info.Name, r.URL.String());
        found = s;
        blocking = info.Blocks;
        // Leaving the loop here skips the reset below, so made keeps the chosen service alive
        // until dispatch returns.
        break;
      }
      // Drops a declined service before the next is tried; for a shared one made is already null.
      made.reset();
    }
    if (!found && dbg) debug_->Debugf("no service accepted %v", r.URL.String());
    if (dbg) debug_->Debugf("done with findService for %v", r.URL.String());
    return found;
  }

  Status dispatch(http::ResponseWriter& w, http::Request& r, RequestEnv& env) {
    // made must outlive service, which may point into it. blocking is overwritten only when a
    // service is found.
    Blocking blocking = Blocking::kMay;
    std::shared_ptr<Service> made;
    Service* service = findService(r, env, blocking, made);
    if (!service) {
      if (debug_->Enabled()) debug_->Debugf("no service can handle %v", r.URL.String());
      // An anonymous visitor is shown the unauthorised page instead of a 404, since signing in may
      // help. Paths under "/share/" and signed-in users get the plain 404.
      if (env.User() == nullptr && !r.URL.Path.starts_with("/share/")) {
        return serveUnauthorized(w, r, env, ErrUnauthorizedAccess);
      }
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.Header().Set("X-Content-Type-Options", "nosniff");
      w.WriteHeader(404);
      (void)w.Write("404 page not found\n");
      return Ok();
    }
    // Pre-flight requests carry no credentials, so they are answered before
    // authorisation.
    if (cors_ && env.AppSpec && r.Method == "OPTIONS") {
      cors_->HeadersToResponseWriter(w.Header(), r.Header);
      w.WriteHeader(200);
      return Ok();
    }
    // Must stay ahead of Authorize, which may itself block. On the I/O thread this leaves dispatch
    // with ErrWouldBlock while the service has done no work yet, so the second run repeats nothing
    // of it.
    if (blocking == Blocking::kMay) HY_TRY(BlockingFromHere());
    if (Status st = service->Authorize(r, env); !st) {
      if (debug_->Enabled()) debug_->Debugf("service authorization erred for %v: %v", r.URL.String(), st.error());
      // Is also finds a wrapped refusal, but serveUnauthorized compares with SameAs, so it is
      // given the plain error value and not st.error().
      if (errors::Is(st.error(), ErrLockedContent)) return serveUnauthorized(w, r, env, ErrLockedContent);
      if (errors::Is(st.error(), ErrUnauthorizedAccess)) return serveUnauthorized(w, r, env, ErrUnauthorizedAccess);
      return st;
    }
    return service->HandleRequest(w, r, env);
  }

  // Picks the reply by the kind of error: progress page first, then API JSON, then the error page.
  // The order matters, as an error may carry several kinds at once.
  void handleError(http::ResponseWriter& w, const http::Request& r, const Error& err) const {
    // Set before the branches because headers must be in place when the status is written.
    util::ConfigureFrameOptions(w.Header(), cfg_->Server.FrameOptionsContent.String());
    if (const auto* p = errors::As<cerrors::ProgressError>(err)) {
      progressPage_.Render(w, 503, ValueMap{{"Title", p->Title()}, {"Progress", p->Progress()}});
      return;
    }
    int status = 500;
    std::string detail;
    if (const auto* d = errors::As<cerrors::DescriptiveError>(err)) {
      // A code that is no HTTP status would make an invalid status line.
      if (d->Code() >= 100 && d->Code() <= 999) status = d->Code();
      // Kept even if the code was refused: Code 12 leaves the status at 500, yet the description
      // still reaches the page.
      detail = d->Description();
    }
    if (const api::ApiError* a = api::AsApiError(err)) {
      // If the body cannot be marshalled, the error falls through to the HTML page.
      if (auto body = a->MarshalJSON(); body) {
        w.Header().Set("Content-Type", std::string(api::kJSONContentType));
        // An explicit ResponseCode wins; with 0, a user error gives 400 and other errors 500.
        w.WriteHeader(a->ResponseCode != 0 ? a->ResponseCode : (a->IsUser ? 400 : 500));
        (void)w.Write(*body);
        return;
      }
    }
    std::string linkHref;
    std::string linkText;
    if (const auto* l = errors::As<cerrors::LinkingError>(err)) {
      auto addr = locations::NewServerAddressFromRequest(incoming(r));
      // No reason to fail here: the page is rendered without its link, as a second error would
      // leave the client without a reply.
      if (!addr) {
        debug_->Debugf("Couldn't get server address, rendering the error parts that we can...");
      } else {
        const cerrors::LinkingError::LinkTarget link = l->Link();
        linkText = link.text;
        if (!link.returnParam.empty()) {
          // The link carries the full address of the page that failed, so its target can send the
          // user back. For the request path "/a/b" the argument is the server address followed by
          // "/a/b".
          linkHref = addr->AddPathArgs(link.path, {{link.returnParam, {addr->AddPath(r.URL.Path)}}});
        } else {
          linkHref = link.path;
        }
      }
    }
    std::string message = err.Message();
    if (errors::As<cerrors::StartupError>(err) != nullptr) {
      // Only start-up failures get the configured text, added after a space to the error's own
      // message.
      message += " " + cfg_->Applications.InitializationErrorMessage;
    }
    errorPage_.Render(w, status,
                      ValueMap{{"Title", "Error"},
                               {"Error", message},
                               {"Detail", text(detail)},
                               {"LinkHref", text(linkHref)},
                               {"LinkText", text(linkText)}});
  }

  Status serveUnauthorized(http::ResponseWriter& w, const http::Request& r, const RequestEnv& env,
                           const Error& refusal) const {
    const bool isPublic = env.AppSpec && env.AppSpec->AccessType == "all";
    // On failure the error goes back to ServeHTTP and becomes an error page; nothing has been
    // written up to here.
    HY_TRY_ASSIGN(locations::ServerAddress addr, locations::NewServerAddressFromRequest(incoming(r)));
    const std::string fullDashboardURL = addr.AddPath(cfg_->Server.DashboardPath);
    util::ConfigureFrameOptions(w.Header(), cfg_->Server.FrameOptionsContent.String());
    const bool locked = refusal.SameAs(ErrLockedContent);
    const bool anonymous = env.User() == nullptr;
    // Locked content gives 403 whether or not the visitor is signed in. Otherwise an anonymous
    // visitor gets 401 and a signed-in one keeps this 404.
    int status = 404;
    if (locked) {
      status = 403;
    } else if (anonymous) {
      status = 401;
      if (cfg_->Server.OAuthClientsEnabled) {
        // Tells OAuth clients where to find the metadata that leads them to the authorisation
        // server.
        w.Header().Set("WWW-Authenticate", "Bearer resource_metadata=\"" +
                                               addr.AddPath("/.well-known/oauth-protected-resource") + "\"");
      }
    }
    const std::string systemName = branding_->SystemName();
    // The legacy page knows nothing of locks, so a locked refusal gets the newer page even when
    // permission requests are off.
    if (!cfg_->Applications.PermissionRequest && refusal.SameAs(ErrUnauthorizedAccess)) {
      legacyPage_.Render(w, status,
                         ValueMap{{"FullDashboardURL", fullDashboardURL},
                                  {"SystemDisplayName", systemName},
                                  {"Prefix", addr.String()},
                                  {"HandlesLogin", handlesLogin_},
                                  {"Unauthenticated", anonymous}});
      return Ok();
    }
    std::string guid = env.GetAppGUID();
    // An anonymous visitor learns the GUID only of content open to all, which can still be refused
    // when it is locked.
    if (anonymous && !isPublic) guid.clear();
    ValueMap data{{"DashboardPath", cfg_->Server.DashboardPath},
                  {"FullDashboardURL", fullDashboardURL},
                  {"SystemDisplayName", systemName},
                  {"ContentGUID", guid}};
    if (locked) {
      data["Title"] = "Locked Content";
      data["View"] = "locked";
      data["IsLocked"] = true;
      data["LockedMessage"] = text(env.AppSpec ? env.AppSpec->LockedMessage : std::string());
    } else {
      data["Title"] = "Unauthorized";
      data["View"] = "unauthorized";
      // The refusal was not about the lock, but the content may be locked as well, and the page is
      // told so.
      data["IsLocked"] = env.AppSpec && env.AppSpec->Locked;
      data["LockedMessage"] = Value();
    }
    unauthorizedPage_.Render(w, status, data);
    // The reply is complete, so this counts as success; an error would make ServeHTTP render a
    // second page over it.
    return Ok();
  }

  // Members are initialised in this order, not in that of the constructor's list. cors_ reads cfg_
  // and chain_ reads debug_, so those two must stay declared ahead of them; the constructor's
  // parameters are already moved from by then.
  std::shared_ptr<const zqlog::DebugLogger> debug_;
  std::shared_ptr<const config::Configuration> cfg_;
  std::shared_ptr<const branding::Service> branding_;
  bool handlesLogin_;
  project::Template errorPage_;
  project::Template progressPage_;
  project::Template unauthorizedPage_;
  project::Template legacyPage_;
  // Null while CORS is disabled, which dispatch tests before answering a pre-flight.
  std::shared_ptr<services::cors::CORSHelper> cors_;
  std::unique_ptr<internal::HintedFilterChain> chain_;
  std::vector<serviceFactoryInfo> services_;
};

}  // namespace

Result<std::shared_ptr<Handler>> NewHandler(std::shared_ptr<const zqlog::DebugLogger> debug,
                                            std::shared_ptr<const config::Configuration> cfg,
                                            std::shared_ptr<const branding::Service> brandingService,
                                            std::shared_ptr<auth::authcontext::AuthProvider> provider) {
  // The provider is asked once and not kept, so a later change of its attributes does not reach
  // the legacy page. Without a provider the answer is false.
  const bool handlesLogin = provider && provider->Attributes().HandlesLogin;
  // Each load returns its error at once, so a handler exists only with all its pages ready and a
  // broken template shows at start-up, not at the first failed request.
  HY_TRY_ASSIGN(project::Template errorPage, project::LoadHTMLTemplate("templates/error.html"));
  HY_TRY_ASSIGN(project::Template progressPage, project::LoadHTMLTemplate("templates/progress.html"));
  HY_TRY_ASSIGN(project::Template unauthorizedPage, project::LoadHTMLTemplate("templates/unauthorized.html"));
  HY_TRY_ASSIGN(project::Template legacyPage, project::LoadHTMLTemplate("templates/unauthorized-legacy.html"));
  return std::make_shared<handler>(std::move(debug), std::move(cfg), std::move(brandingService), handlesLogin,
                                   std::move(errorPage), std::move(progressPage), std::move(unauthorizedPage),
                                   std::move(legacyPage));
}

}  // namespace halyard::services
