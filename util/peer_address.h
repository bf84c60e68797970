// A connection's peer address as the listeners give it ("ip:port",
// "[ipv6]:port", or "@" from the Unix listener), read for decisions made per
// client: trusted proxies, login lines.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace halyard::util {

// The address part of a peer: without its port and brackets, "unix" for
// the Unix listener's peer.
std::string PeerHost(std::string_view remoteAddr);

// The family (AF_INET or AF_INET6) and bytes of an IP address's text; an
// IPv4 address mapped into IPv6 is read as IPv4 (its four bytes first).
// False for text that is no address.
bool ParseIP(const std::string& text, int& family, std::array<unsigned char, 16>& bytes);

}  // namespace halyard::util
