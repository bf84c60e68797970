#include "auth/providers/proxy/trusted_peers.h"

#include <sys/socket.h>

#include <charconv>
#include <cstring>

#include "util/fmt.h"
#include "util/peer_address.h"

namespace halyard::auth::providers::proxy {

namespace {

bool samePrefix(const std::array<unsigned char, 16>& a, const std::array<unsigned char, 16>& b, int prefix) {
  const int whole = prefix / 8;
  if (std::memcmp(a.data(), b.data(), static_cast<size_t>(whole)) != 0) return false;
  const int rest = prefix % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[static_cast<size_t>(whole)] & mask) == (b[static_cast<size_t>(whole)] & mask);
}

}  // namespace

bool TrustedPeers::Contains(std::string_view remoteAddr) const {
  const std::string host = util::PeerHost(remoteAddr);
  if (host == "unix") return unix_;
  int family = 0;
  std::array<unsigned char, 16> bytes;
  if (!util::ParseIP(host, family, bytes)) return false;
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
    if (!util::ParseIP(entry.substr(0, slash), r.family, r.bytes)) return invalid();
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
