// Splitting a command text into words the way a shell would, without any
// expansion: nothing is substituted and nothing is run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"

namespace halyard::util {

// Blanks (space, tab, line break) separate words; single quotes keep
// everything; double quotes group, a backslash inside them escapes only
// $ ` " \ and a line break; outside quotes a backslash escapes the next
// character (a backslash before a line break joins the lines). "$", "`" and
// "~" are kept as they are. An unquoted ; & | < or > ends the word list.
// Unterminated quotes and a trailing backslash fail.
[[nodiscard]] Result<std::vector<std::string>> SplitShellWords(std::string_view text);

}  // namespace halyard::util
