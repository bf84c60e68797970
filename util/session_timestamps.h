// Time stamps kept in the values of a web session (when a key was issued,
// when the user last authenticated), stored as Unix seconds.
#pragma once

#include <chrono>
#include <string_view>

#include "util/value.h"

namespace halyard::util {

// Stores t under key as whole seconds since the Unix epoch (a 64-bit int).
void MarkSessionKeyTimestamp(ValueMap& session, std::string_view key, std::chrono::system_clock::time_point t);
// The same with the current time.
void MarkSessionKeyNow(ValueMap& session, std::string_view key);

// Whether the stamp under key plus the whole seconds of lifetime lies
// before now. A missing stamp is expired; so is a value that is not a
// 64-bit integer, which also warns "Warning: Unable to parse session key
// '%s' as int64".
bool IsSessionKeyExpired(const ValueMap& session, std::string_view key, Duration lifetime,
                         std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace halyard::util
