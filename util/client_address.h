// The address of the client a request comes from: the connection's peer,
// or, when that peer is one of the server's front proxies, the address the
// proxies forwarded in X-Forwarded-For. Read for what is decided or
// recorded per client (login lines, the access log, rate limits); never for
// whom to believe as a proxy of identity, which is the peer alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"
#include "util/http_header.h"

namespace halyard::util {

// Installs the process's front proxies (the HTTP.FrontProxy entries; none
// by default). Call at start-up, before requests are served. Fails with
// "invalid HTTP.FrontProxy entry %q".
[[nodiscard]] Status SetFrontProxies(const std::vector<std::string>& entries);

// The entries of a front-proxy list that name this host: a loopback
// address, or a range holding a loopback address or one of hostAddresses
// (numeric). Every process on this host reaches the server from them.
std::vector<std::string> FrontProxiesOnThisHost(const std::vector<std::string>& entries,
                                                const std::vector<std::string>& hostAddresses);

// The numeric addresses of this host's interfaces; none when they cannot be
// read.
std::vector<std::string> HostAddresses();

// Whether any front proxy is installed: a cheap test before IsFrontProxy.
bool AnyFrontProxy();
// Whether the connection's peer (an address, with or without its port) is
// one of the front proxies.
bool IsFrontProxy(std::string_view remoteAddr);

// The believed client address of a request from remoteAddr with header:
// remoteAddr itself unless it is a front proxy; then, reading the
// "X-Forwarded-For" lists from the right, the first address that is no
// front proxy (an address a proxy appended, never one a client wrote
// before it). An entry that is no address ends the walk at the last front
// proxy read. A view of remoteAddr or of one of header's values.
std::string_view ClientAddress(std::string_view remoteAddr, const Header& header);

}  // namespace halyard::util
