// Converting identifiers such as "XMLParser" or "someValue" into snake case
// for field and setting names.
#pragma once

#include <string>
#include <string_view>

namespace halyard::util {

// delimiterCase(s, '_'): "XMLParser" gives "xml_parser", "getURL" "get_url".
std::string SnakeCase(std::string_view s);

// Lower-cases s and puts delimiter between words: before an upper-case letter
// that follows a lower-case one or that starts a word after an acronym. Runs
// of '_', '-' and white space become one delimiter, except at the very end,
// where the last character is kept as it is. Only ASCII letters change case.
std::string delimiterCase(std::string_view s, char delimiter);

}  // namespace halyard::util
