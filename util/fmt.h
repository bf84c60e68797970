// Go-verb formatting: the system's messages are written with printf verbs as
// Go prints them (%s %d %v %+v %#v %q %x %X %o %b %e %f %g %t %c %T %p %w %%, widths,
// precision, flags - + # 0 and blank). Every message goes through these so a
// text is copied once from its source and never re-typed.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "util/errors.h"
#include "util/value.h"

namespace halyard {

// Formats with Go's rules. Bad verbs and argument mismatches print as Go does
// ("%!d(string=x)", "%!s(MISSING)", "%!(EXTRA int=1)").
std::string VSprintf(std::string_view format, std::span<const Value> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return VSprintf(format, {});
  } else {
    const Value values[] = {Value(args)...};
    return VSprintf(format, values);
  }
}

// Go's fmt.Sprint: operands printed with %v, a blank between two operands
// when neither is a string.
std::string VSprint(std::span<const Value> args);
template <class... Args>
std::string Sprint(const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return std::string();
  } else {
    const Value values[] = {Value(args)...};
    return VSprint(values);
  }
}

// Go's fmt.Errorf: formats the message; every %w operand that is an Error
// becomes a wrapped cause, findable with errors::Is and errors::As.
Error VErrorf(std::string_view format, std::span<const Value> args);
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return VErrorf(format, {});
  } else {
    const Value values[] = {Value(args)...};
    return VErrorf(format, values);
  }
}

// Go's strconv.Quote: double quotes, backslash escapes, \u and \U forms for
// non-printable runes, \x for invalid UTF-8 bytes.
std::string GoQuote(std::string_view s);
// Go's strconv.QuoteToASCII: as GoQuote, non-ASCII runes escaped too.
std::string GoQuoteASCII(std::string_view s);
// Go's strconv.Unquote for double-quoted and back-quoted texts.
Result<std::string> GoUnquote(std::string_view s);

// Go's time.Duration.String: "1h30m0s", "500ms", "1.5µs", "0s".
std::string DurationString(Duration d);
// Go's time.ParseDuration: "1h30m", "-1.5s", "300ms", units ns us µs ms s m h.
Result<Duration> ParseDuration(std::string_view s);

// Go's strconv.FormatFloat (verb e E f g G, precision -1 for shortest);
// %v of a float is FormatFloat(f, 'g', -1).
std::string FormatFloat(double f, char verb = 'g', int precision = -1, int bits = 64);

}  // namespace halyard
