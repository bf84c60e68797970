// Time stamps written and read with Go's reference-time layouts
// ("2006-01-02 15:04:05.000 -0700 MST"), as the system's texts give them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace halyard::util {

using TimePoint = std::chrono::system_clock::time_point;

inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view kRFC1123 = "Mon, 02 Jan 2006 15:04:05 MST";
inline constexpr std::string_view kRFC1123Z = "Mon, 02 Jan 2006 15:04:05 -0700";

// Formats t with a Go layout: 2006 06 01 1 Jan January 02 2 _2 __2 002 Mon
// Monday 15 03 3 04 4 05 5 PM pm, the zones MST -0700 -07:00 -07 -070000
// -07:00:00 and their Z forms (Z07:00 prints "Z" in UTC), and fractions
// .000 (fixed digits) or .999 (trailing zeros dropped), with ',' as well.
// Fractions are truncated, never rounded. With utc false the local zone
// comes from the C library (TZ is respected; call tzset after changing it).
std::string FormatTime(TimePoint t, std::string_view layout, bool utc);

// RFC 3339 in UTC with exactly three fraction digits: "2024-03-05T14:07:09.042Z".
std::string FormatRFC3339Millis(TimePoint t);

// Why ParseTime failed; the message is Go's time.ParseError text.
class TimeParseError final : public ErrorDetail {
 public:
  TimeParseError(std::string layout, std::string value, std::string layoutElem,
                 std::string valueElem, std::string message);
  std::string Message() const override;

  std::string layout, value, layoutElem, valueElem, message;
};

// Parses text written with layout (the same elements as FormatTime). A
// numeric zone or Z gives the instant it names; a zone abbreviation is
// used when it is the local zone's at that time, and otherwise the wall
// clock is read as UTC; no zone at all means UTC. Errors carry a
// TimeParseError ("parsing time "x" as "layout": cannot parse ...").
[[nodiscard]] Result<TimePoint> ParseTime(std::string_view layout, std::string_view text);

// An HTTP date: the preferred form ("Sun, 06 Nov 1994 08:49:37 GMT"), the
// RFC 850 form or the asctime form.
[[nodiscard]] Result<TimePoint> ParseHTTPTime(std::string_view text);

}  // namespace halyard::util
