// Where a git repository's local copy lives: one directory per host and
// repository path under the git cache directory.
#pragma once

#include <string>
#include <string_view>

#include "util/errors.h"

namespace halyard::util {

// <cacheDir>/<host without port>/<path without its leading "/", every "/"
// and every ".." replaced by "-">. A URL that does not parse gives its
// error; a host that is empty, "." or "..", or holds "/" or "\", and any
// result outside cacheDir are refused ("invalid repository host %q").
[[nodiscard]] Result<std::string> GitRepositoryCacheDir(std::string_view cacheDir, std::string_view repositoryURL);

}  // namespace halyard::util
