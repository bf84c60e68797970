// The peers whose identity headers the proxy provider believes: addresses
// and CIDR ranges of the authenticating proxy, and "unix" for the server's
// Unix-socket listener. Only the connection's own peer address counts, never
// a forwarded header.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"

namespace halyard::auth::providers::proxy {

class TrustedPeers {
 public:
  // Whether the peer ("ip:port", "[ipv6]:port", or "@..." from the Unix
  // listener) is listed. An IPv4 address mapped into IPv6 counts as IPv4.
  bool Contains(std::string_view remoteAddr) const;

 private:
  friend Result<TrustedPeers> NewTrustedPeers(const std::vector<std::string>& entries);
  struct Range {
    int family = 0;  // AF_INET or AF_INET6
    std::array<unsigned char, 16> bytes{};
    int prefix = 0;
  };
  std::vector<Range> ranges_;
  bool unix_ = false;
};

// "ProxyAuth.TrustedAddresses lists no address: proxy authentication would
// trust nobody" for an empty list (a bare "TrustedAddresses" line in the
// file); "invalid ProxyAuth.TrustedAddresses entry
// %q" for one that is no address, range or "unix".
[[nodiscard]] Result<TrustedPeers> NewTrustedPeers(const std::vector<std::string>& entries);

}  // namespace halyard::auth::providers::proxy
