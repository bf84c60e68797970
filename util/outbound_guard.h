// The check every server-side fetch makes before it connects (bundle URLs,
// and later git sources and proxied content): the host is resolved once and
// refused when any of its addresses reaches this host or an internal network.
// Connect only to the addresses returned; resolving again reopens the hole.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"

namespace halyard::util {

// Why a host was refused; found with errors::As on CheckOutboundHost's error.
class OutboundRefusal final : public ErrorDetail {
 public:
  OutboundRefusal(std::string host, std::string address, std::string kind)
      : Host(std::move(host)), Address(std::move(address)), Kind(std::move(kind)) {}
  // "outbound host H refused: address A is K".
  std::string Message() const override;

  std::string Host;
  std::string Address;  // numeric form, as resolved
  std::string Kind;     // "loopback", "private", "IPv4-mapped loopback", ...
};

// The class that makes a numeric address unfit for outbound use ("loopback",
// "unspecified", "private", "shared", "link-local", "site-local",
// "multicast", "reserved", "broadcast", "benchmarking",
// "protocol-assignment", "Teredo", "local NAT64", or an IPv4 class after
// "IPv4-mapped ", "IPv4-compatible ", "6to4 " or "NAT64 "), or "" when it may
// be reached. Returns "invalid" for a text that is no numeric address.
std::string RefusedAddressKind(std::string_view address);

// Resolves host (a name or a numeric address, brackets allowed around IPv6)
// once and returns its distinct addresses in numeric form, in resolver order.
// Fails with an OutboundRefusal naming the host and the first refused
// address when any address is refused, or with "lookup HOST: ..." when the
// name does not resolve.
[[nodiscard]] Result<std::vector<std::string>> CheckOutboundHost(std::string_view host);
// The same, except that a refused address for which admit (given the
// numeric form) answers true passes: the operator's own allowed networks.
[[nodiscard]] Result<std::vector<std::string>> CheckOutboundHost(
    std::string_view host, const std::function<bool(std::string_view address)>& admit);

// Whether what is sent to url can be read on its way: its scheme (compared
// without case) is not https and its host is neither localhost nor a
// loopback address. A text that is no URL counts as such.
bool ClearTextLeavesHost(std::string_view url);

// Whether address (numeric) lies in one of the CIDR networks; a malformed
// entry matches nothing.
bool InNetworks(const std::vector<std::string>& networks, std::string_view address);

}  // namespace halyard::util
