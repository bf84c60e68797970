// Parameter values for a new rendering of a parameterised notebook: the
// typed entries the report API decodes from loosely typed JSON, validates
// against the bundle's controls and stores, encoded again, as the variant's
// parameter values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/errors.h"

namespace halyard::parameters {

enum class ParameterType : int {
  Integer = 0,
  Number,
  String,
  Date,
  Datetime,
  Boolean,
  IntegerArray,
  NumberArray,
  StringArray,
  DateArray,
  DatetimeArray,
  BooleanArray,
};
std::string_view String(ParameterType t);
// Any letter case; otherwise "invalid Parameter type value '<text>'.
// Allowed values are: [integer number ...]".
[[nodiscard]] Result<ParameterType> ParameterTypeFromText(std::string_view text);

// A calendar date as given: no field is range-checked (2024-13-45 stays).
struct ParameterDate {
  int64_t Year = 0;
  int64_t Month = 0;
  int64_t Day = 0;

  // The JSON string "%04d-%02d-%02d".
  std::string MarshalJSON() const;
  // text is the date itself, without quotes: exactly 10 bytes ("invalid
  // date string '<text>'"), three parts split at "-" ("invalid date
  // string"), each a signed base-10 64-bit integer (the first failing
  // part's parse error).
  [[nodiscard]] static Result<ParameterDate> UnmarshalJSON(std::string_view text);
  friend bool operator==(const ParameterDate&, const ParameterDate&) = default;
};

// A UTC instant to the second.
struct ParameterTime {
  int64_t unixSeconds = 0;

  // The JSON string 2006-01-02T15:04:05Z.
  std::string MarshalJSON() const;
  // Date, T, time of day to the second, optional fraction (dropped) and a
  // literal Z; a numeric offset is refused with the time parser's text.
  [[nodiscard]] static Result<ParameterTime> Parse(std::string_view text);
  friend bool operator==(const ParameterTime&, const ParameterTime&) = default;
};

// The value of each type, in the order of ParameterType.
using ParameterValue =
    std::variant<int64_t, double, std::string, ParameterDate, ParameterTime, bool, std::vector<int64_t>,
                 std::vector<double>, std::vector<std::string>, std::vector<ParameterDate>,
                 std::vector<ParameterTime>, std::vector<bool>>;

// One typed entry: Value holds the alternative of Type (decoding makes
// nothing else).
struct ParameterEntry {
  std::string Identifier;
  ParameterType Type = ParameterType::Integer;
  ParameterValue Value;

  const std::string& GetIdentifier() const { return Identifier; }
  ParameterType GetType() const { return Type; }
  friend bool operator==(const ParameterEntry&, const ParameterEntry&) = default;
};

struct ParameterSet {
  std::vector<ParameterEntry> Items;

  // {"items":[{"identifier":..,"type":..,"value":..},..]}; items is null
  // when there are none.
  std::string MarshalJSON() const;
  // Appends the decoded entries in input order. The first bad item ends
  // decoding with its text; entries before it stay appended, and callers
  // discard the set on failure. Text that is not JSON of the set's shape
  // fails before anything is appended.
  [[nodiscard]] Status UnmarshalJSON(std::string_view text);
};

}  // namespace halyard::parameters
