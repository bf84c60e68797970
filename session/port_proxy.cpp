/*
 * Waits for the content service to answer over HTTP, then opens the proxy listener and serves on
 * it. Proxy runs these steps in order, so its listener does not exist before a health check has
 * succeeded. PollProxyHealth repeats the check, where false means try again and an error means
 * give up. If the start fails while ctx is still live, Proxy logs the reason and calls cancel.
 */
#include "session/port_proxy.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "session/endpoint.h"
#include "session/relay.h"
#include "util/fmt.h"

namespace halyard::session {

// Both places in PollProxyHealth that find the deadline passed return this one value, which sets
// them apart from an error of the check or of ctx.
const Error ErrProxyHealthCheckTimeout =
    errors::New("Proxy health check attempts were not successful before timeout was reached.");

namespace {

// Closes a blocking connection of the health checker.
struct closer {
  // Owns the descriptor: a copy of this struct would close it a second time.
  int fd;
  ~closer() { ::close(fd); }
};

// send may take just a part of the data, so the loop goes on with the rest. MSG_NOSIGNAL makes a
// connection closed by the peer show up as an error instead of SIGPIPE.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Borrows both loggers, which must outlive it. Failures that may pass with time go to debug, so
// that repeated checks do not fill the main log.
class healthChecker final : public ProxyHealthChecker {
 public:
  healthChecker(SessionLogger& logger, SessionLogger& debug, std::chrono::milliseconds limit)
      : logger_(logger), debug_(debug), limit_(limit) {}

  Result<bool> Check(const std::string& target) override {
    const std::string url = "http://" + target;
    // Trying again cannot cure a missing port, so this is an error, which ends the polling, and
    // not false.
    if (target.rfind(':') == std::string::npos) {
      logger_.Printf("Health check request creation failed for proxied target %s: %s", url, "missing port");
      return Unexpected(Errorf("parse %q: missing port in address", url));
    }
    debug_.Printf("Performing health check for proxied target %s", url);
    const auto until = std::chrono::steady_clock::now() + limit_;
    const int fd = DialTcp(target, limit_);
    if (fd < 0) {
      debug_.Printf("Proxied target %s not available: %s", url, std::strerror(errno));
      return false;
    }
    closer conn{fd};
    const std::string req = "GET / HTTP/1.1\r\nHost: " + target + "\r\nUser-Agent: halyard-session\r\nConnection: close\r\n\r\n";
    // Any answer counts, whatever its status: the first bytes of one.
    char buf[16];
    bool answered = false;
    if (sendAll(fd, req)) {
      while (std::chrono::steady_clock::now() < until) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
          answered = true;
          break;
        }
        // Only an interrupted call is repeated; a connection that ends or fails before its first
        // byte counts as no answer.
        if (n == 0 || errno != EINTR) break;
      }
    }
    if (!answered) {
      debug_.Printf("Proxied target %s not available: %s", url, "no answer");
      return false;
    }
    debug_.Printf("Health check succeeded for proxied target %s", url);
    return true;
  }

 private:
  SessionLogger& logger_;
  SessionLogger& debug_;
  std::chrono::milliseconds limit_;
};

}  // namespace

std::unique_ptr<ProxyHealthChecker> NewProxyHealthChecker(SessionLogger& logger, SessionLogger& debug,
                                                          std::chrono::milliseconds limit) {
  return std::make_unique<healthChecker>(logger, debug, limit);
}

// Checks before it waits, so a service that is already up is found without delay, and one check is
// made even if the deadline has passed.
Status PollProxyHealth(const Context& ctx, ProxyHealthChecker& checker, const std::string& target,
                       std::chrono::milliseconds interval, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    HY_TRY_ASSIGN(bool healthy, checker.Check(target));
    if (healthy) return Ok();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Unexpected(ErrProxyHealthCheckTimeout);
    // With an interval of 500 ms and 200 ms left it waits 200 ms, and the test after the wait then
    // ends the loop without another check.
    const auto wait = std::min<std::chrono::steady_clock::duration>(interval, deadline - now);
    if (ctx.Wait(Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(wait)))) {
      return Unexpected(ctx.Err().value_or(errors::New("context canceled")));
    }
    if (std::chrono::steady_clock::now() >= deadline) return Unexpected(ErrProxyHealthCheckTimeout);
  }
}

void Proxy(const Context& ctx, SessionLogger& logger, SessionLogger& debug, const CancelFunc& cancel,
           const ProxyTask& task) {
  const auto deadline = std::chrono::steady_clock::now() + task.wait;
  auto checker = NewProxyHealthChecker(logger, debug, task.checkLimit);
  if (Status st = PollProxyHealth(ctx, *checker, task.contentAddress, task.interval, deadline); !st) {
    // Once ctx is done the session is already ending, so the failed wait is neither logged nor
    // followed by a cancel.
    if (ctx.Done()) return;
    logger.Printf("Content service at %s is not available: %s", task.contentAddress, st.error());
    cancel();
    return;
  }
  auto listener = Listener::New(task.tls, task.proxyAddress);
  if (!listener) {
    logger.Printf("Unable to listen at proxy address %s: %s", task.proxyAddress, listener.error());
    cancel();
    return;
  }
  logger.Printf("Content proxy started on %s forwarding to %s", task.proxyAddress, task.contentAddress);
  // The listener is moved into the relay server and must not be used after this.
  Server(ctx, logger, debug, cancel, std::make_shared<RelayServer>(std::move(*listener), task.contentAddress, debug, 0, &logger));
}

}  // namespace halyard::session
