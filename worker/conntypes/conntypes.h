// Kinds of connection a content worker counts, and the counts by kind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace halyard::worker::conntypes {

using ConnType = std::string_view;
inline constexpr ConnType HTTP = "HTTP";
inline constexpr ConnType SockJS = "SockJS";
inline constexpr ConnType MuxedSockJS = "MuxedSockJS";
inline constexpr ConnType Pending = "Pending";
inline constexpr ConnType Preload = "Preload";

// Muxed channels ride on a SockJS connection and preloads hold no socket;
// every other text, one outside the five included, counts as physical.
inline bool IsPhysical(ConnType t) { return t != MuxedSockJS && t != Preload; }

struct Counter {
  int64_t HTTP = 0;
  int64_t SockJS = 0;
  int64_t MuxedSockJS = 0;
  int64_t Pending = 0;
  int64_t Preload = 0;

  // The count of t, or null for an unknown type.
  int64_t* slot(ConnType t);
  // Adds amount to the count of t, matched exactly (case counts); an unknown
  // type changes nothing and logs the warning "Cannot adjust counter for
  // connection type: %s". Counts are not clamped at zero.
  void add(ConnType t, int64_t amount);
  void Acquire(ConnType t) { add(t, 1); }
  void Release(ConnType t) { add(t, -1); }
  int64_t PhysicalCount() const { return HTTP + SockJS + Pending; }
  int64_t Count() const { return HTTP + SockJS + MuxedSockJS + Pending + Preload; }
  // {"http":..,"sockJS":..,"muxedSockJS":..,"pending":..,"preload":..}
  std::string JSON() const;
  friend bool operator==(const Counter&, const Counter&) = default;
};

}  // namespace halyard::worker::conntypes
