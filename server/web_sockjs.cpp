// The two SockJS rows: interactive content's sessions and the dashboard's
// metrics stream.
#include "auth/jwt/tokens.h"
#include "logger/debug/regions.h"
#include "metrics/client/session_store.h"
#include "metrics/client/sockjs.h"
#include "project/project.h"
#include "proxy/sockjs_proxy.h"
#include "server/web_content.h"
#include "server/web_filters.h"
#include "server/web_services.h"
#include "services/content/api/worker_target.h"
#include "services/filters/sockjs_options.h"
#include "services/sockjs/filter.h"

namespace halyard::server {

// Collects everything the filter needs into d, then tests the required parts together before
// handing d over. Parts that may be absent, such as userSessionToken, are simply left unset.
Result<services::Filter> MakeSockJSFilter(WebBuild& b) {
  const config::Configuration& cfg = *b.cfg;
  services::sockjsfilter::FilterDeps d;
  d.logger = b.lgr;
  d.debug = zqlog::NewDebugLogger(logger::debug::Proxy);
  // Without a registry the worker factory stays null, which the test further down reports as an
  // error.
  if (b.in.registry) d.workers = proxy::NewWorkerFactory(b.in.registry);
  d.robust = b.robust;
  d.tokens = SharedTokenManager(b);
  d.store = services::sockjsfilter::NewSockJSSessionStore();
  d.authorizer = SharedContentAuthorizer(b);
  d.instruments = b.sessionInstruments;
  d.contentSessionTLS = cfg.Applications.ContentSessionTLS;
  d.tls = services::content::api::WorkerTLS(b.in.ca.get(), cfg.Applications.ContentSessionTLS);
  // Captures the configuration pointer and not the value, so the setting is read at each call.
  d.proxyHeaders = [cfg = b.cfg] { return cfg->Applications.BriscaSessionsProxyHeaders; };
  if (cfg.Applications.OAuthIntegrationsEnabled && !project::EngineEdition()) {
    // Set only with OAuth integrations on and outside the engine runner. The address is copied
    // into the callback, and the token is made from the user, the content and the job of the
    // worker serving the session, so it has to wait until a worker is known.
    d.userSessionToken = [address = cfg.Server.Address](const store::UserRecord& user, const worker::AppSpec& spec,
                                                         const proxy::SockJSWorker& w) -> Result<std::string> {
      return auth::jwt::NewUserSessionToken(address, user.Guid.String(), spec.Id, w.JobKey(), w.JobSecret());
    };
  }
  // Must come before d is moved into the filter.
  if (!d.workers || !d.tokens || !d.authorizer) {
    return Unexpected(errors::New("the SockJS filter needs the worker registry, the tokens and the authoriser"));
  }
  // The first argument is true when b.robust is set, so the options agree with the d.robust given
  // to the filter.
  auto opts = services::filters::NewSockJSOptions(b.robust != nullptr, cfg.Applications.DisconnectDelay.chrono(),
                                                  cfg.Applications.HeartbeatDelay.chrono(), cfg.Server.Address,
                                                  cfg.CORS.EnforceWebsocketOrigin);
  return services::sockjsfilter::NewSockJSFilter(std::move(d), opts);
}

Result<services::Filter> MakeSockJsApiFilter(WebBuild& b) {
  const config::Configuration& cfg = *b.cfg;
  auto tokens = SharedTokenManager(b);
  if (!b.metrics || !tokens) return Unexpected(errors::New("the metrics stream needs the metrics bus and the tokens"));
  // One session store goes to both the stream and the filter, so the two work on the same
  // sessions. It is created with a duration of five seconds.
  auto store = metrics::client::NewSessionStore(Duration(std::chrono::seconds(5)));
  auto stream = std::make_shared<metrics::client::SockJS>(b.lgr, b.metrics, tokens, store);
  // The API form of the options takes no robust flag, unlike the one for content sessions.
  auto opts = services::filters::NewSockJSOptionsAPI(cfg.Applications.DisconnectDelay.chrono(),
                                                     cfg.Applications.HeartbeatDelay.chrono(), cfg.Server.Address,
                                                     cfg.CORS.EnforceWebsocketOrigin);
  return services::sockjsfilter::NewSockJsApiFilter(std::move(stream), std::move(store), opts);
}

}  // namespace halyard::server
