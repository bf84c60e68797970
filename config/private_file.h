// Reads the small private files start-up takes secrets from (key files, the
// proxy secret). Used inside the config package only.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace halyard::config {

// The text of the file at path, or nullopt when nothing is there. check sees
// the opened file's status and descriptor before anything is read (a file
// swapped after a path check is never read) and its error is returned as it
// stands. The
// open does not wait on a FIFO. A symbolic link to nothing is no missing
// file: it fails with "WHAT PATH is a symbolic link to TARGET, which does
// not exist", what naming the file's role.
[[nodiscard]] Result<std::optional<std::string>> ReadPrivateFile(
    const std::string& path, std::string_view what, const std::function<Status(const struct stat&, int fd)>& check);

}  // namespace halyard::config
