// Reading a directory's entry names, shared by the tree walkers and ReadDir.
#pragma once

#include <dirent.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"

namespace halyard::util::internal {

// The names in dir other than "." and "..", in directory order. dir stays
// open (the caller closes it); a failure names `display`.
Result<std::vector<std::string>> ReadNames(DIR* dir, std::string_view display);

}  // namespace halyard::util::internal
