// The controls a parameterised notebook offers: one per parameter, with the
// kind of input that edits it, as extraction stores them in a bundle's
// .controls.json and the controls endpoints return them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"

namespace halyard::parameters {

enum class ControlType : int {
  Checkbox = 0,
  Number,
  Slider,
  Datepicker,
  Datetimepicker,
  Textinput,
  Radioinput,
  Select,
  Error,
};
// The value itself ("checkbox", ...).
std::string_view String(ControlType t);
// Any letter case; otherwise "invalid Control Type value '<text>'. Allowed
// values are [checkbox number ...]".
[[nodiscard]] Result<ControlType> ControlTypeFromText(std::string_view text);

enum class ErrorType : int {
  InputTypeNotSupported = 0,
  InvalidDatetimeFormat,
  InvalidDateFormat,
  ValueTypeDoesNotMatch,
};
std::string_view String(ErrorType t);
// Any letter case; otherwise "invalid Error Type value '<text>'. Allowed
// values are [...]".
[[nodiscard]] Result<ErrorType> ErrorTypeFromText(std::string_view text);

// A point in time with its zone offset, kept to the second (fractions are
// read and dropped). The default value is the zero time,
// 0001-01-01T00:00:00Z.
struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t unixSeconds = kZeroUnix;
  int offsetSeconds = 0;

  bool IsZero() const { return unixSeconds == kZeroUnix; }
  // The JSON string in RFC 3339 to the second, Z for UTC; "Time.MarshalJSON:
  // year outside of range [0,9999]" for a local year out of that range.
  [[nodiscard]] Result<std::string> MarshalJSON() const;
  // raw is the JSON text; double quotes at both ends are stripped, and an
  // empty result or null leaves the value as it is. Otherwise RFC 3339
  // with a zone designator (fractions accepted); the parser's failure as it
  // is.
  [[nodiscard]] Status UnmarshalJSON(std::string_view raw);
  friend bool operator==(const Time&, const Time&) = default;
};

struct ErrorDetails {
  ErrorType errorType = ErrorType::InputTypeNotSupported;
  std::string message;
  friend bool operator==(const ErrorDetails&, const ErrorDetails&) = default;
};

struct Parameter {
  std::string Name;
  ControlType Type = ControlType::Checkbox;
  std::string Label;  // left out when empty
  int64_t Min = 0;    // min, max and step each left out when 0
  int64_t Max = 0;
  int64_t Step = 0;
  bool Multiple = false;  // left out when false
  // Compact JSON of the script's value, passed through; absent (or null on
  // reading) is left out.
  std::optional<std::string> Value;
  std::optional<ErrorDetails> Details;  // "errorDetails"
  friend bool operator==(const Parameter&, const Parameter&) = default;
};

struct Controls {
  int64_t Version = 0;
  std::vector<Parameter> Parameters;
  Time Generated;
  friend bool operator==(const Controls&, const Controls&) = default;
};

// {"version":..,"parameters":[..],"generated":".."} in that order; a list
// without parameters is null. Fails only on a year out of range.
[[nodiscard]] Result<std::string> MarshalControls(const Controls& c);
// The decoded file: bad JSON, a member of the wrong kind, an unknown control
// or error type, or a bad generated time fail with their reason. Unknown
// members are ignored.
[[nodiscard]] Result<Controls> UnmarshalControls(std::string_view text);

}  // namespace halyard::parameters
