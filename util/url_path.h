// URL path helpers for content mounted below a path prefix and for pages
// that link back to the root with relative references.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace halyard::util {

// The rest of path below prefix, always beginning with '/', and whether
// prefix matched on a path-segment boundary: /content/1/x with prefix
// /content/1 gives ("/x", true); /content/12 does not match (path, false).
std::pair<std::string, bool> StripURLPathPrefix(std::string_view path, std::string_view prefix);
// The same as a view into path (or of a literal "/"), for callers that only
// read it.
std::pair<std::string_view, bool> StripURLPathPrefixView(std::string_view path, std::string_view prefix);

// A relative reference from the directory of in back to the root: /a/b/c
// gives "./../../"; an empty or relative in gives "./".
std::string RelativePathToRoot(std::string_view in);

}  // namespace halyard::util
