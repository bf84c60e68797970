// The two SockJS filters of the chain: the content filter takes the SockJS
// requests of interactive content below its path, keeps what the first
// request of each session told in a short-lived store, serves the protocol
// and hands each new session, checked and wrapped, to the SockJS proxy; the
// API filter serves the dashboard's metrics stream the same way.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "instrumentation/instruments.h"
#include "metrics/client/session_store.h"
#include "proxy/extractor/extractor.h"
#include "proxy/reverse_proxy.h"
#include "proxy/robust.h"
#include "proxy/sockjs_proxy.h"
#include "services/common/authorizers.h"
#include "services/filter.h"
#include "services/filters/sockjs_options.h"
#include "sockjs/server.h"
#include "tokenmanager/token_manager.h"
#include "util/delayed_table.h"
#include "util/refcounter.h"
#include "util/value.h"
#include "worker/appspec/app_spec.h"

namespace halyard::zqlog {
class Logger;
class DebugLogger;
}  // namespace halyard::zqlog

namespace halyard::metrics::client {
class SockJS;
}  // namespace halyard::metrics::client

namespace halyard::services::sockjsfilter {

// What the first request of a SockJS session told, shared by the session's
// requests and by the session callback.
struct SessionInfo {
  // Held by each request of the session; lifetime after the last release
  // it deletes this entry (and only this one).
  std::unique_ptr<util::DelayRefCounter> Counter;
  std::string RemoteAddr;
  std::string SockJSPrefix;
  proxy::extractor::Parameters Parameters;
  worker::AppSpecPtr AppSpec;
  std::string ClientGUID;
  std::shared_ptr<instrumentation::BriscaSessionInstrument> Instrument;
};

using SessionStore = util::DelayedTable<SessionInfo>;

// Entries outlive their session's last request by 5 seconds.
std::shared_ptr<SessionStore> NewSockJSSessionStore(Duration lifetime = Duration(std::chrono::seconds(5)));

struct FilterDeps {
  std::shared_ptr<zqlog::Logger> logger;
  std::shared_ptr<zqlog::DebugLogger> debug;  // region "proxy"
  std::shared_ptr<proxy::WorkerFactory> workers;
  std::shared_ptr<proxy::RobustServer> robust;  // null: reconnection off
  std::shared_ptr<tokenmanager::TokenManager> tokens;
  std::shared_ptr<SessionStore> store;
  std::shared_ptr<common::AppSpecAuthorizer> authorizer;
  std::shared_ptr<instrumentation::SessionInstrumentFactory> instruments;  // may be null
  bool contentSessionTLS = false;
  std::optional<proxy::TLSClientConfig> tls;
  // The live Applications.BriscaSessionsProxyHeaders.
  std::function<bool()> proxyHeaders;
  // The user session token the worker is told for a named viewer.
  std::function<Result<std::string>(const store::UserRecord&, const worker::AppSpec&, const proxy::SockJSWorker&)>
      userSessionToken;
};

// The SockJS server's settings from the filters' option set.
::halyard::sockjs::Options HandlerOptions(const filters::SockJSOptions& opts);

// The content filter ("sockJS").
Filter NewSockJSFilter(FilterDeps deps, const filters::SockJSOptions& opts);

// The API filter ("sockJsApi") of the metrics stream.
Filter NewSockJsApiFilter(std::shared_ptr<::halyard::metrics::client::SockJS> stream,
                          std::shared_ptr<::halyard::metrics::client::SessionStore> store, const filters::SockJSOptions& opts);
// Whether the API filter can act on r (its path holds the SockJS marker);
// it passes every other request on untouched.
bool MayBeSockJS(const http::Request& r, const RequestEnv& env);

// The content modes the content filter takes: the interactive applications,
// and a report's parameter-configuration application.
bool HandledMode(const worker::AppSpec& spec);

}  // namespace halyard::services::sockjsfilter
