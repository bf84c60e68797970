// The one TCP dialer: name lookup, each address in turn, a deadline for the
// whole attempt, and failures that keep their system error (netOpError) so
// that callers can retry refused, reset and timed-out connections. The
// readiness probe, the session TLS transport and the HTTP client share it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/errors.h"

namespace halyard::util {

// "host:port", with brackets around an IPv6 host.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Connects to host:port (a decimal port) before deadline and returns the
// connected socket, blocking and close-on-exec; the caller owns it.
// Failures read as "dial tcp: address 99999: invalid port",
// "dial tcp: lookup NAME: no such host", "dial tcp ADDR: connect: connection
// refused" or "dial tcp ADDR: i/o timeout"; the last two hold a netOpError.
[[nodiscard]] Result<int> DialTCP(std::string_view host, std::string_view port,
                                  std::chrono::steady_clock::time_point deadline);
// The same, given up once stop is done: "dial tcp ADDR: operation was
// canceled", wrapping ErrCanceled. The name lookup is not cut short.
[[nodiscard]] Result<int> DialTCP(std::string_view host, std::string_view port,
                                  std::chrono::steady_clock::time_point deadline, const Context& stop);

}  // namespace halyard::util
