// Lexical path operations on slash-separated paths: cleaning, joining and
// splitting without touching the file system. Archive containment checks and
// the tree helpers depend on Clean resolving every "." and ".." exactly.
#pragma once

#include <string>
#include <string_view>

#include "util/errors.h"

namespace halyard::util {

// The shortest lexically equivalent path: repeated '/' collapsed, "." removed,
// ".." resolved against the preceding element (and dropped at the root).
// The empty path cleans to ".".
std::string CleanPath(std::string_view path);

// The non-empty elements joined by '/' and cleaned; "" when all are empty.
std::string JoinPath(std::string_view a, std::string_view b);

// The last element, trailing slashes ignored: "" gives ".", "///" gives "/".
std::string BasePath(std::string_view path);

// Everything but the last element, cleaned: "a" gives ".", "/a" gives "/".
std::string DirPath(std::string_view path);

// path made absolute against the working directory, then cleaned.
[[nodiscard]] Result<std::string> AbsPath(std::string_view path);

}  // namespace halyard::util
