/*
 * Resolves a host and tries its addresses in the resolver's order until one accepts a TCP
 * connection. DialTCP checks the port, runs the lookup and hands each address to dialOne, which
 * connects without blocking and polls in short slices. The deadline is a fixed point in time
 * shared by all addresses, so one that hangs can use up the time of those after it. Cancellation
 * and timeout end the loop early; other failures move on, and the last one is returned.
 */
#include "util/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>

#include "util/fd_closer.h"
#include "util/fmt.h"
#include "util/net_error.h"

namespace halyard::util {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

Error dialError(const std::string& addr, std::string call, int err) {
  return errors::Make<netOpError>("dial", addr, std::move(call), err, false);
}

// How often a connect in progress looks at its stop.
constexpr std::chrono::milliseconds kStopCheck{50};

// Connects one resolved address; the socket stays non-blocking until it is
// connected so that the deadline holds.
Result<int> dialOne(const addrinfo* ai, const std::string& addr, SteadyTime deadline, const Context& stop) {
  FdCloser fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (fd.get() < 0) return Unexpected(dialError(addr, "socket", errno));
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
    // An interrupted connect carries on in the kernel, so EINTR is waited for like EINPROGRESS
    // instead of calling connect again.
    if (errno != EINPROGRESS && errno != EINTR) return Unexpected(dialError(addr, "connect", errno));
    for (;;) {
      if (stop.Done()) return Unexpected(errors::Wrap(Sprintf("dial tcp %s: operation was canceled", addr), ErrCanceled));
      // Rounded up so that 0.4 ms left polls for 1 ms; rounded down it would count as expired too
      // early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Unexpected(errors::Make<netOpError>("dial", addr, "", 0, true));
      pollfd p{fd.get(), POLLOUT, 0};
      // With 300 ms left this waits 50 ms at most, then the loop looks at stop and the deadline
      // again.
      int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), kStopCheck.count())));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return Unexpected(dialError(addr, "poll", errno));
      if (rc > 0) break;
    }
    // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) return Unexpected(dialError(addr, "connect", soErr));
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd.Release();
}

}  // namespace

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A colon marks an IPv6 literal: "::1" and "80" give "[::1]:80". The host is expected without
  // brackets.
  if (host.find(':') != std::string_view::npos) return Sprintf("[%s]:%s", host, port);
  return Sprintf("%s:%s", host, port);
}

Result<int> DialTCP(std::string_view host, std::string_view port, SteadyTime deadline) {
  return DialTCP(host, port, deadline, Context::Background());
}

Result<int> DialTCP(std::string_view host, std::string_view port, SteadyTime deadline, const Context& stop) {
  unsigned number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The end check refuses "80x", where parsing stops at the x, and the range check refuses 99999,
  // which fits an unsigned.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number > 65535) {
    return Unexpected(Errorf("dial tcp: address %s: invalid port", port));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string hostText(host);
  const std::string service = std::to_string(number);
  if (int rc = ::getaddrinfo(hostText.c_str(), service.c_str(), &hints, &found); rc != 0) {
    std::string why = rc == EAI_NONAME ? "no such host" : rc == EAI_SYSTEM ? ErrnoText(errno) : ::gai_strerror(rc);
    return Unexpected(Errorf("dial tcp: lookup %s: %s", hostText, why));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  const std::string addr = JoinHostPort(host, port);
  // Stands only if the address list is empty; otherwise each failed attempt replaces it.
  Error last = dialError(addr, "connect", ECONNREFUSED);
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    auto fd = dialOne(ai, addr, deadline, stop);
    if (fd) return fd;
    last = fd.error();
    if (errors::Is(last, ErrCanceled)) break;
    // Out of time: the later addresses would fail the same way.
    if (const auto* op = errors::As<netOpError>(last); op != nullptr && op->Timeout()) break;
  }
  return Unexpected(last);
}

}  // namespace halyard::util
