// JSON text of a Value with the encoding rules clients of the API expect:
// compact, map keys sorted, <, > and & written as \u003c, \u003e, \u0026,
// bytes as standard base64, durations as nanoseconds.
#pragma once

#include <string>
#include <string_view>

#include "util/errors.h"
#include "util/value.h"

namespace halyard::api {

// Fails with "json: unsupported value: NaN" (or +Inf, -Inf) for floats JSON
// cannot hold, and with the parse error for an object whose JSON() is not
// valid JSON.
[[nodiscard]] Result<std::string> EncodeJSON(const Value& v);
// EncodeJSON appended to out; on failure out holds a part of the text.
[[nodiscard]] Status AppendEncodedJSON(std::string& out, const Value& v);

// A value written as the given JSON text, for records whose members have a
// fixed order.
Value RawJSONValue(std::string json);

// s as a JSON string with the same escaping; invalid UTF-8 becomes U+FFFD.
std::string QuoteJSON(std::string_view s);
// QuoteJSON appended to out.
void AppendQuotedJSON(std::string& out, std::string_view s);

}  // namespace halyard::api
