// File ownership by Unix user and group: owners by name, owners read from
// status records and group membership. Lookups go through the system's user
// and group database.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "util/errors.h"
#include "util/file_info.h"

namespace halyard::util {

struct FileOwnership {
  uid_t uid = 0;
  gid_t gid = 0;
  friend bool operator==(const FileOwnership&, const FileOwnership&) = default;
};

// The uid of a user name; unknown names fail with "user: unknown user NAME".
[[nodiscard]] Result<int> GetUsernameId(std::string_view username);
// The gid of a group name; unknown names fail with "group: unknown group NAME".
[[nodiscard]] Result<int> GetGroupnameId(std::string_view groupname);

// Gives path itself (a link is not followed) to the named user and group. A
// failed lookup is returned unchanged; a failed change reads
// "lchown PATH: reason".
[[nodiscard]] Status Lchown(std::string_view path, std::string_view owner, std::string_view group);

// The owner of filename itself (not followed when it is a link).
[[nodiscard]] Result<FileOwnership> GetFileOwnership(std::string_view filename);

// The owner recorded in info's status record. Fails when info carries no
// record or one of another type.
[[nodiscard]] Result<FileOwnership> GetInfoOwnership(const FileInfo& info);

// Whether user usr belongs to group grp, its primary group included.
[[nodiscard]] Result<bool> CheckGroupMembership(std::string_view usr, std::string_view grp);

}  // namespace halyard::util
