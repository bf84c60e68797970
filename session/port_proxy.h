// The port proxy: once the child's own HTTP service answers, the helper
// listens on the proxy address (with TLS when the session has a
// certificate) and relays every request to the child (session/relay.h),
// streaming bodies and passing protocol upgrades through.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "session/http_server.h"
#include "session/logger.h"
#include "util/context.h"
#include "util/errors.h"

namespace halyard::session {

// "Proxy health check attempts were not successful before timeout was
// reached."
extern const Error ErrProxyHealthCheckTimeout;

class ProxyHealthChecker {
 public:
  virtual ~ProxyHealthChecker() = default;
  // Healthy when the target (host:port) answers a GET with any status
  // within the checker's limit; not reaching it is no error.
  [[nodiscard]] virtual Result<bool> Check(const std::string& target) = 0;
};

std::unique_ptr<ProxyHealthChecker> NewProxyHealthChecker(SessionLogger& logger, SessionLogger& debug,
                                                          std::chrono::milliseconds limit);

// Checks every interval until healthy, the deadline (looked at between
// checks: ErrProxyHealthCheckTimeout) or the end of ctx.
[[nodiscard]] Status PollProxyHealth(const Context& ctx, ProxyHealthChecker& checker, const std::string& target,
                                     std::chrono::milliseconds interval, std::chrono::steady_clock::time_point deadline);

struct ProxyTask {
  std::string proxyAddress;
  std::string contentAddress;
  std::shared_ptr<TlsConfig> tls;  // null: plain HTTP
  std::chrono::milliseconds interval{250};
  std::chrono::milliseconds wait{60000};
  std::chrono::milliseconds checkLimit{1000};
};

// The proxy task of a session: polls, listens, serves until ctx ends. A
// failure cancels the session.
void Proxy(const Context& ctx, SessionLogger& logger, SessionLogger& debug, const CancelFunc& cancel,
           const ProxyTask& task);

}  // namespace halyard::session
