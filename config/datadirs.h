// Path checks and directory makers of the data-directory hierarchy, also
// used by other resolution steps for the path settings they resolve.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/errors.h"
#include "util/tree_modes.h"

namespace halyard::zqlog {
class Logger;
}

namespace halyard::config {

// Environment references ($NAME, ${NAME}) expanded, unset ones as empty; a
// relative result joined to the installation root. Empty stays empty.
std::string resolvePath(std::string_view in);

// "The %s path cannot be empty." when path is empty.
[[nodiscard]] Status ensurePathSpecified(std::string_view setting, std::string_view path);
// "The %s path does not exist: %s" when path does not exist; any other
// status failure passes.
[[nodiscard]] Status ensurePathExists(std::string_view setting, std::string_view path);
// Opens the file for reading; the open error as it stands.
[[nodiscard]] Status validateFileReadable(std::string_view filename);
// Refuses target when it is root or lies below it, lexically; always passes
// with ALLOW_DEV_PATHS=1.
[[nodiscard]] Status ensurePathOutsideProjectRoot(std::string_view setting, std::string_view target, std::string_view root);

// The lexical path from base to target (both absolute or both relative).
[[nodiscard]] Result<std::string> relativePath(std::string_view base, std::string_view target);

// Creates a missing directory (and its parents).
using DirectoryMaker = std::function<Status(const std::string& path)>;
// A maker of mode perm, ownership left to the process.
DirectoryMaker makeDirs(uint32_t perm);
// A maker of mode perm whose new directories go to owner and group.
DirectoryMaker makeOwnedDirs(uint32_t perm, std::string owner, std::string group);

// Logs "Using ..." for an existing path (of any type), else "Creating ..."
// and runs maker.
[[nodiscard]] Status createDirectory(zqlog::Logger& logger, std::string_view name, const std::string& path,
                                     const DirectoryMaker& maker);
// Adds the bits of mode the directory lacks; never removes any.
[[nodiscard]] Status ensureDirectoryPermissions(zqlog::Logger& logger, std::string_view name, const std::string& path,
                                                uint32_t mode);
// Creates dir (not its parents) for uid:gid with mode, or brings an existing
// one to exactly that owner and mode; "expected a directory" otherwise.
[[nodiscard]] Status ensureOwnedDataDirectory(zqlog::Logger& logger, std::string_view name, const std::string& dir,
                                              uid_t uid, gid_t gid, uint32_t mode);
// Gives the tree below root, down to depth levels, to owner:group with the
// modes permFn asks for; a wrong entry at the depth limit has its whole
// subtree fixed. Links are never followed. Runs as a configuration task,
// after resolution, so it takes the logger rather than the record.
[[nodiscard]] Status ensureVisibility(zqlog::Logger& logger, const Context& ctx, const std::string& root, int depth,
                                      std::string_view owner, const util::PermissionFunc& permFn, std::string_view group);

}  // namespace halyard::config
