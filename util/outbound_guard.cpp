/*
 * Classifies IP addresses by special-purpose range and refuses host names that resolve into one. A
 * kind is a short word such as "private", and an empty string means that no listed range matched.
 * IPv6 forms that carry an IPv4 address are unpacked and judged by the IPv4 rules.
 * CheckOutboundHost applies this to the addresses a lookup returns; the remaining functions work
 * on address text or a URL and do no lookup.
 */
#include "util/outbound_guard.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>

#include "util/fmt.h"
#include "util/text_helpers.h"
#include "util/url.h"

namespace halyard::util {
namespace {

using V4 = std::array<uint8_t, 4>;
using V6 = std::array<uint8_t, 16>;

std::string v4Kind(const V4& a) {
  // Must come before the 240/4 test below, which would call this address "reserved".
  if (a == V4{255, 255, 255, 255}) return "broadcast";
  if (a[0] == 0) return "unspecified";  // 0/8: "this network"
  if (a[0] == 127) return "loopback";
  // The mask covers 172.16 to 172.31: 20 & 0xF0 is 16 and matches, 32 & 0xF0 is 32 and does not.
  if (a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168)) {
    return "private";
  }
  if (a[0] == 100 && (a[1] & 0xC0) == 64) return "shared";
  if (a[0] == 169 && a[1] == 254) return "link-local";
  // 192.0.0.0/24 carries protocol anycast and NAT64 discovery addresses that
  // answer inside the local network.
  if (a[0] == 192 && a[1] == 0 && a[2] == 0) return "protocol-assignment";
  if (a[0] == 198 && (a[1] & 0xFE) == 18) return "benchmarking";
  if ((a[0] & 0xF0) == 224) return "multicast";
  if ((a[0] & 0xF0) == 240) return "reserved";
  return "";
}

V4 v4At(const V6& a, size_t at) { return {a[at], a[at + 1], a[at + 2], a[at + 3]}; }

// Tests the half-open range from "from" up to but not including "to".
bool zeroBytes(const V6& a, size_t from, size_t to) {
  return std::all_of(a.begin() + from, a.begin() + to, [](uint8_t b) { return b == 0; });
}

std::string embedded(std::string_view form, const V4& v4) {
  std::string kind = v4Kind(v4);
  return kind.empty() ? "" : std::string(form) + " " + kind;
}

std::string v6Kind(const V6& a) {
  if (zeroBytes(a, 0, 16)) return "unspecified";
  if (zeroBytes(a, 0, 15) && a[15] == 1) return "loopback";
  if ((a[0] & 0xFE) == 0xFC) return "private";
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return "link-local";
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0) return "site-local";
  if (a[0] == 0xFF) return "multicast";
  if (zeroBytes(a, 0, 10) && a[10] == 0xFF && a[11] == 0xFF) return embedded("IPv4-mapped", v4At(a, 12));
  if (zeroBytes(a, 0, 12)) return embedded("IPv4-compatible", v4At(a, 12));
  // The IPv4 address follows the two prefix bytes: 2002:a00:1:: carries 10.0.0.1.
  if (a[0] == 0x20 && a[1] == 0x02) return embedded("6to4", v4At(a, 2));
  // A Teredo relay delivers to whatever IPv4 host the address names, and the
  // client part is obscured: the whole prefix is refused.
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0 && a[3] == 0) return "Teredo";
  // The eight bytes not listed are zero, so the comparison demands the full 96-bit prefix
  // 64:ff9b::.
  static constexpr uint8_t kNat64[12] = {0x00, 0x64, 0xFF, 0x9B};
  if (std::memcmp(a.data(), kNat64, 12) == 0) return embedded("NAT64", v4At(a, 12));
  // The local-use NAT64 prefix translates as its operator chose, so where
  // the IPv4 address sits cannot be known: the whole prefix is refused.
  static constexpr uint8_t kLocalNat64[6] = {0x00, 0x64, 0xFF, 0x9B, 0x00, 0x01};
  if (std::memcmp(a.data(), kLocalNat64, 6) == 0) return "local NAT64";
  return "";
}

std::string kindOf(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    V4 a;
    // The address is stored in network byte order, so a[0] is the first octet on any machine.
    std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return v4Kind(a);
  }
  if (sa->sa_family == AF_INET6) {
    V6 a;
    std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return v6Kind(a);
  }
  // Not empty, so an address of another family is refused too.
  return "unsupported";
}

std::string numeric(const sockaddr* sa, socklen_t len) {
  char buf[NI_MAXHOST];
  // NI_NUMERICHOST formats the address without a reverse lookup.
  if (::getnameinfo(sa, len, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) return "?";
  return buf;
}

}  // namespace

std::string OutboundRefusal::Message() const {
  return Sprintf("outbound host %s refused: address %s is %s", Host, Address, Kind);
}

std::string RefusedAddressKind(std::string_view address) {
  std::string text(address);
  V4 v4;
  if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return v4Kind(v4);
  V6 v6;
  if (::inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return v6Kind(v6);
  // Host names end up here as well, as nothing is resolved. The result is not empty, so it reads
  // as a refusal.
  return "invalid";
}

// A null function tests false below, so no address of a special kind is admitted.
Result<std::vector<std::string>> CheckOutboundHost(std::string_view host) { return CheckOutboundHost(host, nullptr); }

Result<std::vector<std::string>> CheckOutboundHost(std::string_view host,
                                                   const std::function<bool(std::string_view address)>& admit) {
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.empty()) return Unexpected(errors::New("lookup: empty host"));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps getaddrinfo from listing an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found); rc != 0) {
    return Unexpected(errors::New(Sprintf("lookup %s: %s", name, ::gai_strerror(rc))));
  }
  std::vector<std::string> out;
  std::optional<Error> refused;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    std::string addr = numeric(ai->ai_addr, ai->ai_addrlen);
    // One refused address refuses the whole host, even after others have passed. admit is asked
    // only about addresses that have a kind.
    if (std::string kind = kindOf(ai->ai_addr); !kind.empty() && !(admit && admit(addr))) {
      refused = errors::Make<OutboundRefusal>(std::string(host), addr, kind);
      // Leaves the loop instead of returning, so that the list is still freed below.
      break;
    }
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(std::move(addr));
  }
  ::freeaddrinfo(found);
  if (refused) return Unexpected(*refused);
  if (out.empty()) return Unexpected(errors::New(Sprintf("lookup %s: no addresses", name)));
  // These are numeric addresses in lookup order. Connecting to them uses the addresses that were
  // checked, whereas a second lookup of the name could give others.
  return out;
}

bool ClearTextLeavesHost(std::string_view url) {
  auto parsed = ParseURL(url);
  // A URL that cannot be parsed counts as leaving the host, the cautious answer.
  if (!parsed) return true;
  if (parsed->Scheme == "https") return false;
  const std::string host = parsed->Hostname();
  return !EqualFoldASCII(host, "localhost") && RefusedAddressKind(host) != "loopback";
}

bool InNetworks(const std::vector<std::string>& networks, std::string_view address) {
  std::array<unsigned char, 16> addr{};
  const std::string a(address);
  int family = ::inet_pton(AF_INET, a.c_str(), addr.data()) == 1    ? AF_INET
               : ::inet_pton(AF_INET6, a.c_str(), addr.data()) == 1 ? AF_INET6
                                                                     : 0;
  if (family == 0) return false;
  for (const std::string& n : networks) {
    size_t slash = n.find('/');
    std::string base = n.substr(0, slash);
    std::array<unsigned char, 16> net{};
    int netFamily = ::inet_pton(AF_INET, base.c_str(), net.data()) == 1    ? AF_INET
                    : ::inet_pton(AF_INET6, base.c_str(), net.data()) == 1 ? AF_INET6
                                                                            : 0;
    // Families are never mixed: an IPv4-mapped IPv6 address does not match an IPv4 network.
    if (netFamily != family) continue;
    const int maxBits = family == AF_INET ? 32 : 128;
    // An entry without a slash keeps the full length and so matches one address.
    int bits = maxBits;
    if (slash != std::string::npos) {
      std::string_view b = std::string_view(n).substr(slash + 1);
      auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
      // A malformed or out-of-range prefix length skips this entry; the others are still tried.
      if (b.empty() || ec != std::errc() || end != b.data() + b.size() || bits < 0 || bits > maxBits) continue;
    }
    bool match = true;
    for (int i = 0; i < bits && match; ++i) {
      const unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
      match = (addr[i / 8] & mask) == (net[i / 8] & mask);
    }
    if (match) return true;
  }
  return false;
}

}  // namespace halyard::util
