// Binds a server's listen address to prove that no server holds it: the
// maintenance tools refuse to open a SQLite database under a running server.
// Binding uses SO_REUSEADDR only; with SO_REUSEPORT a second bind beside a
// live listener would succeed and the probe would prove nothing.
#pragma once

#include <memory>
#include <string_view>

#include "util/errors.h"
#include "util/fd_closer.h"

namespace halyard::util {

// Listens on "host:port" (an empty host means every interface, a bracketed
// host an IPv6 address) and returns the socket, closed when released. The
// error reads "listen tcp <address>: <cause>", for example "listen tcp
// 127.0.0.1:3939: bind: Address already in use".
[[nodiscard]] Result<std::unique_ptr<FdCloser>> ProbeListen(std::string_view address);

}  // namespace halyard::util
