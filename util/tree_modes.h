// Permission, owner and time changes applied to every entry of a tree, and
// the permission functions that only ever add bits. Used by the data-directory
// checks and by the job and build runners.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "util/errors.h"
#include "util/file_info.h"

namespace halyard::util {

// The mode an entry should have, given its path and current mode.
using PermissionFunc = std::function<FileMode(const std::string& path, FileMode mode)>;

// A permission function that ORs dirmask into directory modes and filemask
// into every other mode.
PermissionFunc AddPermissionsFunc(uint32_t dirmask, uint32_t filemask);

extern const PermissionFunc GroupReadable;                // dirs 0050, others 0040
extern const PermissionFunc GroupWritable;                // dirs 0070, others 0060
extern const PermissionFunc OpenToOwner;                  // dirs 0700, others 0600
extern const PermissionFunc OpenToOwnerAndGroupReadable;  // dirs 0750, others 0640

// Walks root (lexical order, parents first, links not followed) and sets the
// nine permission bits fn asks for wherever they differ; a change drops
// set-id and sticky bits, an unchanged entry keeps them. Symbolic links are
// never changed, so a change can never reach outside the tree. Stops at the
// first error.
[[nodiscard]] Status ChmodTree(std::string_view root, const PermissionFunc& fn);

// Gives every entry of root, links themselves included, to uid and gid.
[[nodiscard]] Status ChownR(std::string_view root, uid_t uid, gid_t gid);

// Sets access and modification times of every entry of root, links
// themselves included, with nanosecond precision.
[[nodiscard]] Status TouchTree(std::string_view root, std::chrono::system_clock::time_point atime,
                               std::chrono::system_clock::time_point mtime);

}  // namespace halyard::util
