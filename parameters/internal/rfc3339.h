// The package's own RFC 3339 reader: four-digit years (0000 to 9999) and
// the instants they name, beyond the range of the clock's time points.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halyard::parameters::internal {

struct ZonedSeconds {
  int64_t unixSeconds = 0;
  int offsetSeconds = 0;
};

// 2006-01-02T15:04:05, optional fraction (dropped), then Z or, unless
// literalZOnly, a numeric offset +hh:mm. Nothing else is accepted (no
// lower-case t or z, no out-of-range field).
std::optional<ZonedSeconds> ParseRFC3339(std::string_view s, bool literalZOnly);

// The JSON string of t to the second, Z for a zero offset; none when the
// year where t is lies outside 0 to 9999.
std::optional<std::string> FormatRFC3339(const ZonedSeconds& t);

}  // namespace halyard::parameters::internal
