// Where a git repository's local copy lives: one directory per repository
// URL, grouped by host, under the git cache directory.
#pragma once

#include <string>
#include <string_view>

#include "util/errors.h"

namespace halyard::util {

// <cacheDir>/<host without port>/<hex SHA-256 of the URL with its host in
// small letters>, so URLs differing in scheme, port or any path byte never
// share a clone. A URL that does not parse gives its error; a host that is
// empty, "." or "..", or holds "/" or "\", and any result outside cacheDir
// are refused ("invalid repository host %q").
[[nodiscard]] Result<std::string> GitRepositoryCacheDir(std::string_view cacheDir, std::string_view repositoryURL);

}  // namespace halyard::util
