// JSON text written with the conventions of the system's wire formats:
// compact, object members in the order the object holds them, Go's string
// escapes (HTML-safe by default) and Go's float and byte-array forms.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/errors.h"
#include "util/value.h"

namespace halyard::util {

// Compact JSON of j. nlohmann::json keeps object members sorted by key,
// ordered_json in insertion order; both are written in that order. Floats
// print as Go does (shortest; exponent form below 1e-6 and from 1e21 on),
// binary values as base64 strings. NaN and infinities, which JSON cannot
// hold, are written as null. With escapeHTML, < > & become \u003c \u003e
// \u0026 (Go's json.Marshal); without, they stay (an encoder with
// SetEscapeHTML(false)).
std::string MarshalJSON(const nlohmann::json& j, bool escapeHTML = true);
std::string MarshalJSON(const nlohmann::ordered_json& j, bool escapeHTML = true);

// How a Value is written.
struct JSONOptions {
  bool escapeHTML = true;
  // NaN and infinities fail with "json: unsupported value: NaN" (or +Inf,
  // -Inf), as Go's encoder does, instead of being written as null.
  bool rejectNonFinite = false;
  // An object's own JSON() text must be valid; it is compacted and its
  // strings escaped like every other string. Otherwise it is copied as is.
  bool checkObjectJSON = false;
};

// Appends the JSON of a Value: nil as null, errors as their message,
// durations as integer nanoseconds, bytes as base64, maps with sorted
// keys, objects by their JSON() when they have one, else their String()
// as a string. Fails only as the options say.
[[nodiscard]] Status AppendValueJSON(std::string& out, const Value& v, const JSONOptions& opts);
// The same with the default options (non-finite floats as null), which
// cannot fail.
std::string ValueToJSON(const Value& v, bool escapeHTML = true);

// Appends s as a JSON string literal: \" \\ \b \f \n \r \t, other control
// bytes as \u00XX, U+2028 and U+2029 escaped, invalid UTF-8 as \ufffd.
void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML = true);
std::string JSONQuote(std::string_view s, bool escapeHTML = true);

// A float as Go's encoder prints it; bits is 32 for a float32.
std::string FormatJSONFloat(double f, int bits = 64);

// The deepest nesting of arrays and objects accepted in JSON from outside
// (request bodies, manifests, cookies, what a child process or a peer
// replies). Deeper text is refused before a value is built: copying,
// comparing and walking a value recurse once a level.
inline constexpr size_t kMaxJSONDepth = 512;

// Cause of the failure of JSON text nested deeper than the bound.
extern const Error ErrJSONTooDeep;

// Fails with ErrJSONTooDeep when an array or object in text lies more than
// maxDepth levels deep ("[]" is one level); brackets inside strings do not
// count. A single pass without recursion that builds nothing; text that is
// otherwise not JSON passes, for the parser to report.
[[nodiscard]] Status CheckJSONDepth(std::string_view text, size_t maxDepth = kMaxJSONDepth);

// The JSON value of text; the parser's message when it is not JSON, and
// ErrJSONTooDeep when it is nested deeper than kMaxJSONDepth. Every parse of
// outside input goes through these two.
[[nodiscard]] Result<nlohmann::json> ParseJSON(std::string_view text);
// The same, keeping the members of objects in the order of the text.
[[nodiscard]] Result<nlohmann::ordered_json> ParseOrderedJSON(std::string_view text);

}  // namespace halyard::util
