/*
 * Resolves a host and port and tries the addresses found in their given order. The first address
 * that yields a socket decides the result: it binds and listens and goes to the caller, or its
 * bind error is returned. The address list is freed on each path after a successful lookup.
 */
#include "util/listen_probe.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "util/fmt.h"

namespace halyard::util {

Result<std::unique_ptr<FdCloser>> ProbeListen(std::string_view address) {
  auto fail = [&](std::string_view cause) {
    return Unexpected(Errorf("listen tcp %s: %s", address, cause));
  };
  // The last colon is the separator, so "[::1]:80" splits into host "[::1]" and port "80".
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return fail(Sprintf("lookup %s: %s", host, ::gai_strerror(rc)));
  }
  // Only a family the host lacks (no socket) moves on to the next address.
  std::string lastError = "no usable address";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // The owner is made before the check, so leaving an iteration or the function needs no
    // explicit close.
    auto fd = std::make_unique<FdCloser>(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd->get() < 0) {
      lastError = Sprintf("socket: %s", std::strerror(errno));
      continue;
    }
    int on = 1;
    ::setsockopt(fd->get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // A busy address is the answer: trying the next family could bind
    // beside the server's listener.
    if (::bind(fd->get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd->get(), 1) != 0) {
      // The text is built before freeaddrinfo, which may change errno.
      const std::string cause = Sprintf("bind: %s", std::strerror(errno));
      ::freeaddrinfo(found);
      return fail(cause);
    }
    ::freeaddrinfo(found);
    return fd;
  }
  ::freeaddrinfo(found);
  return fail(lastError);
}

}  // namespace halyard::util
