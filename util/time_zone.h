// Zones of the system's time-zone database (loaded once, on first use) and
// the one rule by which a wall-clock reading of a zone becomes an instant.
// The schedule calendar and the schedule records both convert through it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace date {
class time_zone;
}

namespace halyard::util {

// A zone of the database; the null zone is UTC.
using TimeZone = const date::time_zone*;

// The zone named name; "" and "UTC" are UTC. An unknown name fails with
// "unknown time zone <name>"; names are looked up, never read as paths.
[[nodiscard]] Result<TimeZone> LoadTimeZone(std::string_view name);
// The zone's name ("UTC" for the null zone).
std::string TimeZoneName(TimeZone zone);

// The reading of instant t in zone, as a time since the epoch of that
// reading taken as UTC.
std::chrono::nanoseconds LocalReading(std::chrono::system_clock::time_point t, TimeZone zone);
// The instant of a reading in zone by the rule of RFC 5545: a reading that
// a daylight-saving gap skips takes the offset in force before the gap
// (02:30 in a 02:00-03:00 gap is 03:30 after it), and a reading a fold
// repeats is the first of the two. Readings near the ends of the clock's
// range must be kept away by the caller.
std::chrono::system_clock::time_point InstantOfReading(std::chrono::nanoseconds reading, TimeZone zone);

}  // namespace halyard::util
