// File ownership by Unix user and group: owners by name, owners read from
// status records and group membership. Lookups go through the system's user
// and group database.
#pragma once

#include <sys/types.h>

#include <string_view>
#include <vector>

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

// An account's ids as its processes get them.
struct AccountIds {
  uid_t uid = 0;
  gid_t gid = 0;               // primary group
  std::vector<gid_t> groups;  // every group, the primary one included
};

// The ids of user; "user: unknown user NAME" when there is none, "user: list
// groups for NAME: reason" when its groups cannot be listed.
[[nodiscard]] Result<AccountIds> LookupAccountIds(std::string_view user);

// Whether a process of account may read a file of status st by its mode
// bits: the owner's bits for its owner, else a group's for a member, else
// the others' (ACLs are not read).
bool ModeLetsRead(const struct stat& st, const AccountIds& account);

// Whether user usr belongs to group grp, its primary group included.
[[nodiscard]] Result<bool> CheckGroupMembership(std::string_view usr, std::string_view grp);

}  // namespace halyard::util
