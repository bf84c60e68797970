/*
 * Decides which address a request counts as coming from, using one process-wide set of front-proxy
 * ranges. SetFrontProxies parses a list and publishes it through an atomic pointer; the lookups
 * load that pointer once per call and work on the set they got. FrontProxiesOnThisHost leaves that
 * state alone: it parses entries one by one and tests them against loopback and the addresses its
 * caller passes, which HostAddresses can supply.
 */
#include "util/client_address.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "util/address_ranges.h"
#include "util/outbound_guard.h"
#include "util/peer_address.h"

namespace halyard::util {

namespace {

// Read on every request: a plain load, and the lists are kept for the
// process's life so that a reader never meets a freed one.
std::atomic<const AddressRanges*> gFront{nullptr};

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isAddress(std::string_view entry) {
  int family = 0;
  std::array<unsigned char, 16> bytes;
  // A leading '@' is refused first: the Unix listener's peer is written that way, and a header
  // entry must not pass for it.
  return !entry.empty() && entry.front() != '@' && ParseIP(PeerHost(entry), family, bytes);
}

}  // namespace

Status SetFrontProxies(const std::vector<std::string>& entries) {
  // A bad entry returns here, before the pointer changes, so the set installed earlier stays in
  // force.
  HY_TRY_ASSIGN(AddressRanges ranges, ParseAddressRanges(entries, "HTTP.FrontProxy"));
  static std::mutex mu;
  static std::vector<std::unique_ptr<const AddressRanges>> kept;
  std::lock_guard lock(mu);
  if (ranges.Empty()) {
    gFront.store(nullptr, std::memory_order_release);
    return Ok();
  }
  kept.push_back(std::make_unique<const AddressRanges>(std::move(ranges)));
  // The release store pairs with the readers' acquire loads: whoever sees the pointer sees a fully
  // built set.
  gFront.store(kept.back().get(), std::memory_order_release);
  return Ok();
}

std::vector<std::string> FrontProxiesOnThisHost(const std::vector<std::string>& entries,
                                                const std::vector<std::string>& hostAddresses) {
  std::vector<std::string> out;
  for (const std::string& entry : entries) {
    if (entry == "unix") continue;
    auto ranges = ParseAddressRanges({entry}, "HTTP.FrontProxy");
    if (!ranges) continue;
    bool here = RefusedAddressKind(entry.substr(0, entry.find('/'))).find("loopback") != std::string::npos;
    for (const std::string_view a : {std::string_view("127.0.0.1"), std::string_view("::1")}) {
      here = here || ranges->Contains(a);
    }
    for (const std::string& a : hostAddresses) here = here || ranges->Contains(a);
    if (here) out.push_back(entry);
  }
  return out;
}

std::vector<std::string> HostAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char host[NI_MAXHOST];
    const socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::getnameinfo(i->ifa_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    std::string a(host);
    // A link-local address names its interface: "fe80::1%eth0".
    if (const size_t pct = a.find('%'); pct != std::string::npos) a.resize(pct);
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

bool AnyFrontProxy() { return gFront.load(std::memory_order_acquire) != nullptr; }

bool IsFrontProxy(std::string_view remoteAddr) {
  const AddressRanges* front = gFront.load(std::memory_order_acquire);
  return front != nullptr && front->Contains(remoteAddr);
}

std::string_view ClientAddress(std::string_view remoteAddr, const Header& header) {
  const AddressRanges* front = gFront.load(std::memory_order_acquire);
  if (front == nullptr || !front->Contains(remoteAddr)) return remoteAddr;
  std::string_view believed = remoteAddr;
  const auto lines = header.Values("X-Forwarded-For");
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    std::string_view rest = *line;
    for (;;) {
      const size_t comma = rest.rfind(',');
      const std::string_view entry = trimmed(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      // An empty entry stops here too, so a trailing comma hides whatever stands before it.
      if (!isAddress(entry)) return believed;
      if (!front->Contains(entry)) return entry;
      believed = entry;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  // Reached when the header is absent, giving the peer, or when it lists front proxies alone,
  // giving the leftmost.
  return believed;
}

}  // namespace halyard::util
