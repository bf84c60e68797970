#include "util/time_zone.h"

#include <date/tz.h>

#include <exception>

#include "util/fmt.h"

namespace halyard::util {

Result<TimeZone> LoadTimeZone(std::string_view name) {
  if (name.empty() || name == "UTC") return TimeZone(nullptr);
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return Unexpected(Errorf("unknown time zone %s", std::string(name)));
  }
}

std::string TimeZoneName(TimeZone zone) { return zone == nullptr ? std::string("UTC") : std::string(zone->name()); }

std::chrono::nanoseconds LocalReading(std::chrono::system_clock::time_point t, TimeZone zone) {
  if (zone == nullptr) return t.time_since_epoch();
  return zone->to_local(date::sys_time<std::chrono::nanoseconds>(t.time_since_epoch())).time_since_epoch();
}

std::chrono::system_clock::time_point InstantOfReading(std::chrono::nanoseconds reading, TimeZone zone) {
  using std::chrono::system_clock;
  if (zone == nullptr) return system_clock::time_point(reading);
  // The first offset the zone reports for the reading: the one before a
  // gap, the earlier of a fold, the only one elsewhere.
  auto info = zone->get_info(date::local_seconds(std::chrono::floor<std::chrono::seconds>(reading)));
  return system_clock::time_point(reading - info.first.offset);
}

}  // namespace halyard::util
