#include "auth/providers/proxy/trusted_peers.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

#include "util/fmt.h"

namespace halyard::auth::providers::proxy {

namespace {

constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// An address as its family and bytes; a mapped IPv4 address as IPv4.
bool parseAddress(const std::string& text, int& family, std::array<unsigned char, 16>& bytes) {
  bytes.fill(0);
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
    family = AF_INET;
    return true;
  }
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return false;
  family = AF_INET6;
  if (std::memcmp(bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
    std::memmove(bytes.data(), bytes.data() + 12, 4);
    std::memset(bytes.data() + 4, 0, 12);
    family = AF_INET;
  }
  return true;
}

bool samePrefix(const std::array<unsigned char, 16>& a, const std::array<unsigned char, 16>& b, int prefix) {
  const int whole = prefix / 8;
  if (std::memcmp(a.data(), b.data(), static_cast<size_t>(whole)) != 0) return false;
  const int rest = prefix % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[static_cast<size_t>(whole)] & mask) == (b[static_cast<size_t>(whole)] & mask);
}

}  // namespace

std::string PeerHost(std::string_view remoteAddr) {
  if (remoteAddr.starts_with('@')) return "unix";
  if (remoteAddr.starts_with('[')) {
    const size_t end = remoteAddr.find(']');
    return std::string(remoteAddr.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  const size_t colon = remoteAddr.rfind(':');
  // More than one colon without brackets is a bare IPv6 address.
  if (colon == std::string_view::npos || remoteAddr.find(':') != colon) return std::string(remoteAddr);
  return std::string(remoteAddr.substr(0, colon));
}

bool TrustedPeers::Contains(std::string_view remoteAddr) const {
  const std::string host = PeerHost(remoteAddr);
  if (host == "unix") return unix_;
  int family = 0;
  std::array<unsigned char, 16> bytes;
  if (!parseAddress(host, family, bytes)) return false;
  for (const Range& r : ranges_) {
    if (r.family == family && samePrefix(r.bytes, bytes, r.prefix)) return true;
  }
  return false;
}

Result<TrustedPeers> NewTrustedPeers(const std::vector<std::string>& entries) {
  TrustedPeers peers;
  for (const std::string& entry : entries) {
    if (entry == "unix") {
      peers.unix_ = true;
      continue;
    }
    auto invalid = [&] { return Unexpected(Errorf("invalid ProxyAuth.TrustedAddresses entry %q", entry)); };
    const size_t slash = entry.find('/');
    TrustedPeers::Range r;
    if (!parseAddress(entry.substr(0, slash), r.family, r.bytes)) return invalid();
    const bool v6Text = entry.find(':') != std::string::npos;
    const int bits = v6Text ? 128 : 32;
    r.prefix = r.family == AF_INET ? 32 : 128;
    if (slash != std::string::npos) {
      const char* first = entry.data() + slash + 1;
      const char* last = entry.data() + entry.size();
      auto [end, ec] = std::from_chars(first, last, r.prefix);
      if (ec != std::errc() || end != last || first == last || r.prefix < 0 || r.prefix > bits) return invalid();
      // A mapped IPv4 range written in IPv6 form counts its IPv4 bits.
      if (r.family == AF_INET && v6Text) {
        r.prefix -= 96;
        if (r.prefix < 0) return invalid();
      }
    }
    peers.ranges_.push_back(r);
  }
  if (peers.ranges_.empty() && !peers.unix_) {
    return Unexpected(
        errors::New("ProxyAuth.TrustedAddresses lists no address: proxy authentication would trust nobody"));
  }
  return peers;
}

}  // namespace halyard::auth::providers::proxy
