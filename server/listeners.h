// Every listener of the server, each an HTTP server of its own under a fixed
// name: HTTP and HTTPS on TCP and on Unix sockets, and the redirect
// listener. Each serves until the root context is done, then drains for at
// most 30 seconds.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/server.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/sync.h"
#include "util/url.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::config {
class Configuration;
}

namespace halyard::server {

// How long a server may take to finish its requests once the root context
// is done.
inline constexpr std::chrono::seconds kServerDrainTimeout{30};

// Opens every configured listener, then serves each in a task of wg with
// handler (wrapped by the access log) until ctx is done; logs "Startup
// complete (~%v)" once all are bound and returns once ctx is done. Configuration faults and listener
// failures are fatal through lgr, as are access-log faults. handler starts
// on the I/O thread (http::Limits::startOnIOThread, as for RunNamedServer).
// The Prometheus listeners serve prometheusHandler, without the access log,
// when it is given.
void ListenAndServe(const Context& ctx, zqlog::Logger& lgr, const zqlog::DebugLogger& debugLgr, util::WaitGroup& wg,
                    const config::Configuration& cfg, http::Handler handler, std::shared_ptr<http::Runtime> runtime,
                    std::optional<http::Handler> prometheusHandler = std::nullopt);

// Makes the listener of one named server with listen and logs "Starting %s
// server on %s"; a failure is fatal through lgr ("Error: Could not
// initialize the listener for the %s server: %s"), naming setting, the
// setting that places it, and the port when it is taken.
std::unique_ptr<http::Listener> MakeNamedListener(zqlog::Logger& lgr, const std::string& name,
                                                  std::string_view setting,
                                                  const std::function<Result<std::unique_ptr<http::Listener>>()>& listen);

// Runs one named server on listener until ctx is done and it has drained:
// serves (fatal "Error: Could not initialize the %s server: %s" when TLS
// cannot load), and on cancellation drains for up to drain, logging "Error
// shutting down %s server: %s" when that fails. The socket file of a Unix
// listener goes with the server. handler starts on the I/O thread: it must
// never block inside a util::NonBlockingScope.
void RunNamedServer(const Context& ctx, zqlog::Logger& lgr, const std::string& name,
                    std::unique_ptr<http::Listener> listener, http::Handler handler, const http::TLSFiles* tls,
                    std::shared_ptr<http::Runtime> runtime, std::chrono::milliseconds drain = kServerDrainTimeout,
                    size_t maxConnectionsPerAddress = 0, size_t maxConnections = 0);

// HTTP.MaxConnectionsPerAddress, or a quarter of the open-file limit when it
// is 0 or less.
size_t ConnectionsPerAddress(const config::Configuration& cfg);

// Where the reserve of each of listeners capped public listeners begins
// (http::Limits::maxConnections): half the open-file limit shared among
// them, leaving the rest for proxied workers, files and the database; 0
// without a limit.
size_t ConnectionsPerListener(size_t listeners);

// Answers every request with 307 to target's scheme and host, the path
// target's joined with the request's and cleaned, the query kept; logs
// "Redirecting %v to %v" on debugLgr.
http::Handler RedirectHandler(util::URL target, const zqlog::DebugLogger& debugLgr);

}  // namespace halyard::server
