#include "util/client_address.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "util/address_ranges.h"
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
  return !entry.empty() && entry.front() != '@' && ParseIP(PeerHost(entry), family, bytes);
}

}  // namespace

Status SetFrontProxies(const std::vector<std::string>& entries) {
  HY_TRY_ASSIGN(AddressRanges ranges, ParseAddressRanges(entries, "HTTP.FrontProxy"));
  static std::mutex mu;
  static std::vector<std::unique_ptr<const AddressRanges>> kept;
  std::lock_guard lock(mu);
  if (ranges.Empty()) {
    gFront.store(nullptr, std::memory_order_release);
    return Ok();
  }
  kept.push_back(std::make_unique<const AddressRanges>(std::move(ranges)));
  gFront.store(kept.back().get(), std::memory_order_release);
  return Ok();
}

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
      if (!isAddress(entry)) return believed;
      if (!front->Contains(entry)) return entry;
      believed = entry;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  return believed;
}

}  // namespace halyard::util
