/*
 * Parses a setting's entries into IPv4 and IPv6 networks and tests peers against them. IPv4
 * addresses mapped into IPv6 become plain IPv4 on both sides, so either spelling matches. Parsing
 * stops at the first invalid entry, and copies of the finished result share one read-only set of
 * networks.
 */
#include "util/address_ranges.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "util/fmt.h"
#include "util/peer_address.h"

namespace halyard::util {

namespace ip = boost::asio::ip;

struct AddressRanges::Nets {
  std::vector<ip::network_v4> v4;
  std::vector<ip::network_v6> v6;
};

namespace {

// An IPv4 address mapped into IPv6 is the IPv4 address.
ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

bool inNet(const ip::network_v4& n, const ip::address_v4& a) {
  return (a.to_uint() & n.netmask().to_uint()) == n.network().to_uint();
}

bool inNet(const ip::network_v6& n, const ip::address_v6& a) {
  // Gives the peer the range's prefix length, so both sides are cut to the same bits.
  return ip::network_v6(a, n.prefix_length()).network() == n.network();
}

}  // namespace

bool AddressRanges::Contains(std::string_view remoteAddr) const {
  const std::string host = PeerHost(remoteAddr);
  if (host == "unix") return unix_;
  if (!nets_) return false;
  boost::system::error_code ec;
  const ip::address a = unmapped(ip::make_address(host, ec));
  if (ec) return false;
  if (a.is_v4()) {
    for (const ip::network_v4& n : nets_->v4) {
      if (inNet(n, a.to_v4())) return true;
    }
    return false;
  }
  for (const ip::network_v6& n : nets_->v6) {
    if (inNet(n, a.to_v6())) return true;
  }
  return false;
}

Result<AddressRanges> ParseAddressRanges(const std::vector<std::string>& entries, std::string_view setting) {
  AddressRanges out;
  auto nets = std::make_shared<AddressRanges::Nets>();
  for (const std::string& entry : entries) {
    if (entry == "unix") {
      out.unix_ = true;
      continue;
    }
    auto invalid = [&] { return Unexpected(Errorf("invalid %s entry %q", setting, entry)); };
    // With its slash, the longest valid prefix text is /128, 4 characters.
    const size_t slash = entry.find('/');
    // A longer prefix text would overflow Asio's conversion of it.
    if (slash != std::string::npos && entry.size() - slash > 4) return invalid();
    boost::system::error_code ec;
    const std::string address = entry.substr(0, slash);
    // A colon marks IPv6 text, mapped forms included; anything else must parse as IPv4.
    const bool v6Text = address.find(':') != std::string::npos;
    if (!v6Text) {
      const ip::network_v4 n = slash == std::string::npos ? ip::network_v4(ip::make_address_v4(address, ec), 32)
                                                          : ip::make_network_v4(entry, ec);
      if (ec) return invalid();
      nets->v4.push_back(n);
      continue;
    }
    const ip::network_v6 n = slash == std::string::npos ? ip::network_v6(ip::make_address_v6(address, ec), 128)
                                                        : ip::make_network_v6(entry, ec);
    if (ec || n.address().scope_id() != 0) return invalid();
    if (n.address().is_v4_mapped()) {
      // A mapped IPv4 range counts its IPv4 bits.
      if (n.prefix_length() < 96) return invalid();
      nets->v4.emplace_back(ip::make_address_v4(ip::v4_mapped, n.address()),
                            static_cast<unsigned short>(n.prefix_length() - 96));
      continue;
    }
    nets->v6.push_back(n);
  }
  // Left null when no network was read, which is what Empty() and Contains() test.
  if (!nets->v4.empty() || !nets->v6.empty()) out.nets_ = std::move(nets);
  return out;
}

}  // namespace halyard::util
