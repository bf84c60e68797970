/*
 * Forwards a request to a worker of the content and, once the exchange is over, decides whether it
 * counts as a hit. HandleRequest acquires the worker, then collects credentials, an optional
 * signed token and the worker's URL, and passes them to the proxy together with a completion
 * callback. Until that callback is built, an error return after the acquisition has to release the
 * worker itself; from then on the callback does it. The callback also starts the hit decision,
 * which runs the rules of the content's mode first and the common ones after them.
 */
#include "services/content/api/handler.h"

#include "services/content/api/worker_target.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "auth/jwt/tokens.h"
#include "cerrors/cerrors.h"
#include "locations/server_address.h"
#include "proxy/director.h"
#include "proxy/reverse_proxy.h"
#include "services/cors/cors_helper.h"
#include "util/crypt/ca.h"
#include "util/crypt/certificate.h"
#include "util/crypt/transport.h"
#include "util/random.h"
#include "util/response_headers.h"
#include "util/url_path.h"
#include "worker/conntypes/conntypes.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::services::content::api {
namespace {

using worker::apptypes::AppMode;

// The first region switches the log lines about acquiring, proxying and releasing. The trace
// region has an effect only while the first is on too. The instrumentation region explains the hit
// decisions.
constexpr zqlog::ProductRegion kProxyRegion = 10;
constexpr zqlog::ProductRegion kProxyTraceRegion = 11;
constexpr zqlog::ProductRegion kInstrumentationRegion = 40;

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 127 can have.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

class registryAdapter final : public HTTPWorkerRegistry {
 public:
  explicit registryAdapter(std::shared_ptr<worker::Registry> r) : r_(std::move(r)) {}
  Result<worker::WorkerPtr> GetHTTPWorker(const worker::AppSpec& as, std::string_view path, const std::string& clientId,
                                          const worker::WorkerId& workerId) override {
    return r_->GetHTTPWorker(as, path, clientId, workerId);
  }

 private:
  std::shared_ptr<worker::Registry> r_;
};

// The frameworks the runner starts as a child behind its relay: their
// cross-origin answers are their own defaults, not the content's choice.
bool childFramework(AppMode mode) {
  return mode == AppMode::PythonStreamlit || mode == AppMode::PythonBokeh || mode == AppMode::PythonPanel ||
         mode == AppMode::JupyterVoila || mode == AppMode::PythonGradio;
}

// Has to be owned by a shared_ptr before the first request: HandleRequest calls shared_from_this,
// which throws std::bad_weak_ptr otherwise. NewHandler takes care of that.
class handler final : public RequestHandler, public std::enable_shared_from_this<handler> {
 public:
  handler(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<common::CredentialsFactory> credentialsFactory,
          std::shared_ptr<ondisk::ResourceInstrument> instrument, bool contentSessionTLS,
          std::shared_ptr<HTTPWorkerRegistry> registry, std::shared_ptr<const util::crypt::CA> ca,
          std::string frameOptions, std::string serverAddress, bool userSessionTokens,
          std::shared_ptr<const cors::CORSHelper> cors)
      : logger_(std::move(logger)),
        debug_(std::make_shared<zqlog::DebugLogger>(logger_, kProxyRegion)),
        idebug_(std::make_shared<zqlog::DebugLogger>(logger_, kInstrumentationRegion)),
        credentialsFactory_(std::move(credentialsFactory)),
        registry_(std::move(registry)),
        ca_(std::move(ca)),
        frameOptions_(std::move(frameOptions)),
        serverAddress_(std::move(serverAddress)),
        contentSessionTLS_(contentSessionTLS),
        userSessionTokens_(userSessionTokens),
        cors_(std::move(cors)),
        ri_(std::move(instrument)) {}

  // Needs env.AppSpec to be set, as it is dereferenced without a test. An error return leaves the
  // answer to the caller.
  Status HandleRequest(http::ResponseWriter& w, http::Request& r, RequestEnv& env) override {
    const worker::AppSpec& spec = *env.AppSpec;
    std::string_view path = r.URL.Path;
    if (!spec.Prefix.empty()) {
      // With the prefix "/content/abc", "/content/abc/echo" gives "/echo", while "/content/abcd/x"
      // is refused. The shortened path is for the registry; r keeps the full one.
      auto [rest, ok] = util::StripURLPathPrefixView(r.URL.Path, spec.Prefix);
      if (!ok) return std::unexpected(cerrors::NewDescriptiveError(404, "App Not Found", "Unable to find API application."));
      path = rest;
    }
    // The id ties the log lines of one request together and is made up only when they are written.
    // If debugging is switched on in mid-request, the release line shows an empty id.
    std::string rid = debug_->Enabled() ? util::RandomString(8) : "";
    if (debug_->Enabled()) {
      debug_->Debugf("HTTPAcquire rid=%s targeted_worker_id=%s remote_addr=%s url=%s", rid, env.WorkerId, r.RemoteAddr,
                     r.URL.RequestURI());
    }
    auto got = registry_->GetHTTPWorker(spec, path, env.ClientGUID, env.WorkerId);
    if (!got) return std::unexpected(got.error());
    worker::WorkerPtr wk = *got;
    auto self = shared_from_this();
    // Captures by value, because the callback that ends up with it cannot rely on this call's
    // locals. It does not guard against a second call, so each path through HandleRequest must
    // reach it once per acquired worker.
    auto release = [self, wk, rid] {
      if (self->debug_->Enabled()) {
        self->debug_->Debugf("HTTPRelease rid=%s obtained_worker_id=%s", rid, wk->Id());
      }
      wk->Release(worker::conntypes::HTTP);
    };

    auto creds = credentialsFactory_->GetCredentials(r, env);
    if (!creds) {
      release();
      return std::unexpected(creds.error());
    }

    std::string token;
    // An anonymous viewer has no user record, and token stays empty. The token is bound to the
    // acquired worker's job key and signed with its job secret, so this step cannot move above the
    // acquisition.
    if (const store::UserRecord* user = env.User(); userSessionTokens_ && user != nullptr) {
      if (debug_->Enabled()) debug_->Debugf("Creating signed user session token rid=%s", rid);
      auto signed_ = auth::jwt::NewUserSessionToken(serverAddress_, user->Guid.String(), spec.Id,
                                                    wk->GetJobKey().String(), wk->GetJobSecret().String());
      if (!signed_) {
        logger_->Errorf("Unable to generate signed user session token: %s", signed_.error().Message());
        release();
        return std::unexpected(signed_.error());
      }
      token = std::move(*signed_);
    }

    auto target = WorkerURL(contentSessionTLS_, wk->HostPort());
    if (!target) {
      release();
      return std::unexpected(target.error());
    }
    // Content in API mode looks for the worker's secret under a different header name than the
    // other modes, so the name has to follow the mode.
    const util::HeaderName secretHeader = spec.Mode == AppMode::API ? util::HeaderName("Pipewright-Shared-Secret")
                                                                     : util::HeaderName("Halyard-Shared-Secret");
    // Only read while the exchange is prepared: no proxy object, no director
    // copied into one, and none of its texts copied, per request.
    // Content builds links and checks websocket origins against the host
    // the visitor used, which the proxy replaces with the worker's.
    std::string room;
    const locations::Visitor visitor = locations::VisitorOf(r.Target, r.Host, r.TLS, r.RemoteAddr, r.Header, room);
    // Content outside childFramework keeps its own Access-Control-Allow fields. For a child
    // framework the server's policy picks one of three levels: everything, everything but the
    // permission to send credentials, or nothing.
    proxy::AllowFields allowFields = proxy::AllowFields::kAll;
    if (childFramework(spec.Mode)) {
      const cors::CrossOrigin admitted = cors::Admits(cors_.get(), r.Header);
      allowFields = admitted == cors::CrossOrigin::kWithCredentials      ? proxy::AllowFields::kAll
                    : admitted == cors::CrossOrigin::kWithoutCredentials ? proxy::AllowFields::kAllButCredentials
                                                                         : proxy::AllowFields::kNone;
    }
    // The director refers to texts held by locals such as room, token and creds, so these must
    // stay in scope until ServeContent has returned. The URL is moved out of target, which must
    // not be used after this.
    const proxy::ContentDirector director(logger_, debug_, std::move(*target), secretHeader,
                                          "Kelbrook-Halyard-Credentials",
                                          {spec.Prefix, wk->SharedSecret(), *creds, token,
                                           proxy::RecentBaseURL(serverAddress_, spec.Prefix), visitor.Host,
                                           visitor.Scheme, allowFields, visitor.FromFrontProxy});
    auto transport = NewWorkerTransport(logger_, spec, ca_.get(), contentSessionTLS_);
    // Has to come before ServeContent, since a header field can no longer be added once the head
    // of the answer is sent.
    util::ConfigureFrameOptions(w.Header(), frameOptions_);

    // The hit decision reads the answer, so it runs when the exchange is
    // over, and only when something comes of it, on the request the
    // connection handed over; the environment is copied for it. It stays on
    // the I/O thread: the hit is queued, and only a full queue's wait goes
    // to the pool.
    const bool counts = ri_->Records() || idebug_->Enabled();
    std::optional<http::Request> traced;
    if (debug_->Enabled() && zqlog::Enabled(kProxyTraceRegion)) traced = proxy::TracedRequest(debug_, r);
    // The copy is made in the capture itself: one move fewer of its texts.
    auto finished = [self = std::move(self), envCopy = counts ? std::optional<RequestEnv>(env) : std::nullopt,
                     release = std::move(release)](const proxy::Outcome& outcome) {
      // On the I/O thread: the release only counts.
      release();
      // There is no hit decision when nobody would see its result, or when the outcome brings no
      // request. The worker has been released by then in either case.
      if (!envCopy || !outcome.Request) return;
      self->instrumentIfPathCounted(*outcome.Request, outcome, *envCopy);
    };
    // The local release was moved into finished, so no error path that needs it may be added from
    // here on. A worker that cannot be reached is answered by the proxy and still ends in success
    // here.
    proxy::ServeContent(w, traced ? *traced : r, director, std::move(transport), std::move(finished));
    return {};
  }

 private:
  // Ends a hit decision without a hit. The format must hold two %s, the path first and the Referer
  // second.
  void discard(std::string_view format, const std::string& path, const std::string& referer) const {
    idebug_->Debugf(format, path, referer);
  }

  // Applies the rules of the content's mode; a request they don't discard goes on to
  // defaultChecksAndCount, as do requests of modes without rules here. The path still has the
  // content's prefix, which is why the Streamlit rule compares it with the prefix and "/".
  void instrumentIfPathCounted(const http::Request& r, const proxy::Outcome& outcome, const RequestEnv& env) const {
    const auto& spec = *env.AppSpec;
    const std::string& path = r.URL.Path;
    std::string referer = r.Header.Get("Referer");
    if (spec.Mode == AppMode::API) {
      if (contains(path, "/__docs__/")) {
        return discard("Request path contains '/__docs__/', discarding %s with Referer: %s", path, referer);
      }
    } else if (spec.Mode == AppMode::PythonDash) {
      if (contains(path, "/_dash")) {
        return discard("Request contains '_dash', discarding %s as internal dash component with Referer: %s", path,
                       referer);
      }
      // A Dash request is judged by its answer too, so this needs the finished exchange: an event
      // stream, for instance, is dropped here.
      if (!isJSONOrHTML(outcome)) {
        return discard("Request is not JSON/HTML, discarding %s with Referer: %s", path, referer);
      }
    } else if (spec.Mode == AppMode::PythonStreamlit) {
      std::string root = spec.Prefix + "/";
      // For Streamlit one kind of request passes: with a worker ID and to the root. Under the
      // prefix "/content/abc" that is "/content/abc/"; "/content/abc/echo" is dropped here, and
      // requests without a worker ID are dropped below.
      if (!env.WorkerId.empty() && path != root) {
        return discard("Request contains worker ID and is not to the app GUID root, discarding %s with Referer: %s",
                       path, referer);
      }
      if (env.WorkerId.empty()) {
        // Both ways out discard the request and differ in the log text alone.
        if (path == root) {
          return discard("Discarding request to dashboard content root path %s with Referer: %s", path, referer);
        }
        return discard("Discarding request %s with Referer: %s", path, referer);
      }
    } else if (spec.Mode == AppMode::JupyterVoila) {
      // The reverse of Streamlit: a request that names a worker is dropped, and one without goes
      // on to the common checks.
      if (!env.WorkerId.empty()) return discard("Worker present in request, discarding %s with Referer: %s", path, referer);
    }
    defaultChecksAndCount(r, env, path, referer, outcome.Blocking);
  }

  void defaultChecksAndCount(const http::Request& r, const RequestEnv& env, const std::string& path,
                             const std::string& referer,
                             const std::function<void(std::function<void()>)>& blocking) const {
    // Static, so the pattern is compiled once and shared by all threads. The word boundaries find
    // the token inside a list such as "keep-alive, Upgrade".
    static const re2::RE2 websocketUpgrade("(?i)\\bupgrade\\b");
    const auto& spec = *env.AppSpec;
    // Streamlit is exempt: the one request that gets this far for it, the root with a worker ID,
    // counts even when the Referer is the content itself.
    if (!referer.empty() && spec.Mode != AppMode::PythonStreamlit) {
      if (auto ref = util::ParseURL(referer)) {
        std::string prefix = getAppPathPrefix(r, spec.Prefix);
        if (util::StripURLPathPrefix(ref->Path, prefix).second) {
          return discard("Discarding %s with Referer: %s", path, referer);
        }
      }
    }
    // Most requests have no Connection header, and the pattern's search
    // of an empty text costs more than all the checks above.
    const std::string connection = r.Header.Get("Connection");
    // Both headers must agree: "Connection: upgrade" with "Upgrade: h2c" is still counted.
    if (!connection.empty() && re2::RE2::PartialMatch(connection, websocketUpgrade) &&
        lower(r.Header.Get("Upgrade")) == "websocket") {
      idebug_->Debugf("Discarding %s as websocket upgrade", path);
      return;
    }
    idebug_->Debugf("Recording %s with Referer: %s", path, referer);
    // A failure is logged and goes no further, because the exchange with the client is already
    // over.
    if (auto st = ri_->HitNoWait(env, r, blocking); !st) {
      logger_->Warnf("Warning: Cannot write out resource hit, %s, continuing, error: %s", spec.ShortName,
                     st.error().Message());
    }
  }

  // The Referer holds the path as the visitor's browser saw it, which can be longer than the
  // content's prefix when the server's address has a path of its own. Falls back to the bare
  // prefix when that address cannot be worked out or parsed.
  static std::string getAppPathPrefix(const http::Request& r, const std::string& prefix) {
    auto addr = locations::NewServerAddressFromRequest(locations::IncomingRequest{r.Target, r.Host, r.TLS, r.Header});
    if (!addr) return prefix;
    auto u = util::ParseURL(addr->AddPath(prefix));
    if (!u) return prefix;
    return u->Path;
  }

  static bool isJSONOrHTML(const proxy::Outcome& outcome) {
    std::string type = lower(outcome.HeaderValue("Content-Type"));
    // Tests the beginning only, so that parameters don't matter: "text/html; charset=utf-8"
    // passes.
    return type.starts_with("application/json") || type.starts_with("text/html");
  }

  // Must stay declared before debug_ and idebug_, whose initializers read it: members are
  // initialized in the order of declaration.
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<zqlog::DebugLogger> debug_;
  std::shared_ptr<zqlog::DebugLogger> idebug_;
  std::shared_ptr<common::CredentialsFactory> credentialsFactory_;
  std::shared_ptr<HTTPWorkerRegistry> registry_;
  std::shared_ptr<const util::crypt::CA> ca_;
  std::string frameOptions_;
  std::string serverAddress_;
  // Picks both the scheme of the worker's URL and the transport to it, which have to agree.
  bool contentSessionTLS_;
  bool userSessionTokens_;
  std::shared_ptr<const cors::CORSHelper> cors_;
  std::shared_ptr<ondisk::ResourceInstrument> ri_;
};

}  // namespace

std::shared_ptr<HTTPWorkerRegistry> RegistryAdapter(std::shared_ptr<worker::Registry> registry) {
  return std::make_shared<registryAdapter>(std::move(registry));
}

std::shared_ptr<RequestHandler> NewHandler(std::shared_ptr<zqlog::Logger> logger,
                                           std::shared_ptr<common::CredentialsFactory> credentialsFactory,
                                           std::shared_ptr<ondisk::ResourceInstrument> instrument,
                                           bool contentSessionTLS, std::shared_ptr<HTTPWorkerRegistry> registry,
                                           std::shared_ptr<const util::crypt::CA> ca, std::string frameOptions,
                                           std::string serverAddress, bool userSessionTokens,
                                           std::shared_ptr<const cors::CORSHelper> cors) {
  return std::make_shared<handler>(std::move(logger), std::move(credentialsFactory), std::move(instrument),
                                   contentSessionTLS, std::move(registry), std::move(ca), std::move(frameOptions),
                                   std::move(serverAddress), userSessionTokens, std::move(cors));
}

}  // namespace halyard::services::content::api
