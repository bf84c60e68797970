// The SockJS proxy: runs the multiplex server over an accepted browser
// session and carries each channel to the worker's "/websocket/" endpoint,
// pumping messages both ways until either side ends, then releasing the
// worker once. Started by the content SockJS filter.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "proxy/extractor/extractor.h"
#include "proxy/reverse_proxy.h"
#include "sockjs/on_pool.h"
#include "sockjs/session.h"
#include "tokenmanager/token_manager.h"
#include "util/errors.h"
#include "util/http_header.h"
#include "worker/appspec/app_spec.h"
#include "worker/conntypes/conntypes.h"

namespace halyard::zqlog {
class Logger;
class DebugLogger;
}  // namespace halyard::zqlog

namespace halyard::instrumentation {
class BriscaSessionInstrument;
}  // namespace halyard::instrumentation

namespace halyard::worker {
class Registry;
}  // namespace halyard::worker

namespace halyard::proxy {

// The part of a worker the SockJS proxy uses.
class SockJSWorker {
 public:
  virtual ~SockJSWorker() = default;
  virtual std::string HostPort() const = 0;
  virtual std::string Id() const = 0;
  virtual void IncomingMsg(const std::string& sessionId, std::chrono::system_clock::time_point at) = 0;
  virtual std::string JobKey() const = 0;
  virtual std::string JobSecret() const = 0;
  // Gives back the connection GetWorker counted.
  virtual void Release(worker::conntypes::ConnType connType) = 0;
  virtual std::string SharedSecret() const = 0;
};

class WorkerFactory {
 public:
  virtual ~WorkerFactory() = default;
  // Finds or starts a worker and counts one connection of connType on it;
  // may block.
  [[nodiscard]] virtual Result<std::shared_ptr<SockJSWorker>> GetWorker(const worker::AppSpec& appSpec,
                                                                        worker::conntypes::ConnType connType,
                                                                        const std::string& clientId,
                                                                        const std::string& workerId) = 0;
};

// Workers from the registry.
std::shared_ptr<WorkerFactory> NewWorkerFactory(std::shared_ptr<worker::Registry> registry);

// Runs work, which may block, off the I/O threads, then then on the I/O
// executor.
using RunBlocking = sockjs::RunBlocking;

struct SockJSProxyArgs {
  std::shared_ptr<zqlog::Logger> sessionLogger;
  std::shared_ptr<zqlog::DebugLogger> sessionDebug;
  std::shared_ptr<WorkerFactory> workers;
  // Applications.ContentSessionTLS: workers speak wss with these settings.
  bool contentSessionTLS = false;
  TLSClientConfig tls;
  // BriscaSessionsProxyHeaders: the page request's headers go to the worker.
  bool sessionsProxyHeaders = true;
  std::shared_ptr<sockjs::SockJSSession> session;
  tokenmanager::Payload tokenPayload;
  worker::AppSpec appSpec;
  std::string remoteAddr;
  std::string sockjsPrefix;
  extractor::Parameters params;
  std::string clientGUID;
  std::shared_ptr<instrumentation::BriscaSessionInstrument> instrument;  // may be null
  // The "Orvane-Halyard-User-Session-Token" for a named viewer; empty when
  // the server sends none (engine runner, OAuth integrations off).
  std::function<Result<std::string>(const store::UserRecord& user, const SockJSWorker& w)> userSessionToken;
  // Where the worker lookup and the credentials run; inline when empty.
  RunBlocking blocking;
  boost::asio::any_io_executor executor;
};

// Serves the session in a task of its own on args.executor and returns at
// once.
void ProxySockJS(SockJSProxyArgs args);

// The page request's X-Forwarded-For values, joined with ", ", then the
// host of addr ("host:port"); fails when addr has no port.
[[nodiscard]] Result<std::string> DeriveXForwardedFor(const util::Header& headers, std::string_view addr);

// The worker's websocket path: the effective path without the content's
// prefix (plain text comparison), then "/websocket/".
std::string TargetPath(std::string_view effectivePath, std::string_view prefix);

}  // namespace halyard::proxy
