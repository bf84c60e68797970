// A list of IP addresses and CIDR ranges read from a setting, with "unix"
// for the Unix-socket listener's peer: the peers the server believes
// something of (an authenticating proxy, a front proxy's forwarded address).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"

namespace halyard::util {

class AddressRanges {
 public:
  // Lists nothing.
  AddressRanges() = default;

  // Whether the peer ("ip:port", "[ipv6]:port", a bare address, or "@..."
  // from the Unix listener) is listed. An IPv4 address mapped into IPv6
  // counts as IPv4; text that is no address is never listed.
  bool Contains(std::string_view remoteAddr) const;
  bool Empty() const { return !nets_ && !unix_; }

 private:
  friend Result<AddressRanges> ParseAddressRanges(const std::vector<std::string>& entries, std::string_view setting);
  struct Nets;
  std::shared_ptr<const Nets> nets_;
  bool unix_ = false;
};

// The list of entries: addresses ("10.0.0.1", "::1"), ranges
// ("10.0.0.0/8", "2001:db8::/32", "::ffff:10.0.0.0/104" for an IPv4 one)
// and "unix". Fails with "invalid <setting> entry %q" for any other entry.
[[nodiscard]] Result<AddressRanges> ParseAddressRanges(const std::vector<std::string>& entries,
                                                       std::string_view setting);

}  // namespace halyard::util
