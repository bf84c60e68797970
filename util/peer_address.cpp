/*
 * Reduces a peer's text to its host part, and turns IP text into a family and bytes that can be
 * compared; neither step keeps state.
 */
#include "util/peer_address.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

namespace halyard::util {

namespace {

constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::string PeerHost(std::string_view remoteAddr) {
  if (remoteAddr.starts_with('@')) return "unix";
  if (remoteAddr.starts_with('[')) {
    const size_t end = remoteAddr.find(']');
    // For "[::1]:80" end is 4, so three characters from index 1 give "::1". Without a closing
    // bracket the whole rest is returned.
    return std::string(remoteAddr.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  const size_t colon = remoteAddr.rfind(':');
  // More than one colon without brackets is a bare IPv6 address.
  if (colon == std::string_view::npos || remoteAddr.find(':') != colon) return std::string(remoteAddr);
  return std::string(remoteAddr.substr(0, colon));
}

bool ParseIP(const std::string& text, int& family, std::array<unsigned char, 16>& bytes) {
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

}  // namespace halyard::util
