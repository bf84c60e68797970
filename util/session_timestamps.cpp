/*
 * Writes time stamps into a session's values as whole Unix seconds and tells whether one has
 * outlived its lifetime. A stamp that is missing or of another type counts as expired.
 */
#include "util/session_timestamps.h"

#include <cstdint>
#include <string>

#include "util/fmt.h"
#include "util/io_adaptors.h"

namespace halyard::util {
namespace {

int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  // Floor rounds towards the past before the epoch too: -0.5 s becomes -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

void MarkSessionKeyTimestamp(ValueMap& session, std::string_view key, std::chrono::system_clock::time_point t) {
  session[std::string(key)] = Value(UnixSeconds(t));
}

void MarkSessionKeyNow(ValueMap& session, std::string_view key) {
  MarkSessionKeyTimestamp(session, key, std::chrono::system_clock::now());
}

bool IsSessionKeyExpired(const ValueMap& session, std::string_view key, Duration lifetime,
                         std::chrono::system_clock::time_point now) {
  auto it = session.find(std::string(key));
  if (it == session.end()) return true;
  const Value& v = it->second;
  if (v.kind() != Value::Kind::Int || v.Bits() != 64 || v.IsChar()) {
    Warn(Sprintf("Warning: Unable to parse session key '%s' as int64", key));
    return true;
  }
  // Part seconds are dropped: 1.9 s counts as 1.
  int64_t lifetime_seconds = lifetime.ns / 1'000'000'000;
  // The last second still counts: stamp 100 with lifetime 60 is valid at 160 and expired at 161.
  return v.AsInt() + lifetime_seconds < UnixSeconds(now);
}

}  // namespace halyard::util
