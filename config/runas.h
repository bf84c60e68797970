// Operating-system account lookups shared by the run-as, launcher, metrics
// and data-directory steps, and the kernel-setting seam of the sandbox step.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace halyard::zqlog {
class Logger;
}

namespace halyard::config {

// A user as the account database has it; ids in decimal text.
struct UserRecord {
  std::string Username;
  std::string Uid;
  std::string Gid;  // primary group
  std::string Name;
  std::string HomeDir;
};

struct GroupRecord {
  std::string Name;
  std::string Gid;
};

// The user of the process's real user id; "user: unknown userid N" when the
// database has none.
[[nodiscard]] Result<UserRecord> LookupCurrentUser();
// The account the process runs as: the user of the real user id and that
// user's primary group. Resolution looks it up once and hands it to every
// step that compares settings with it.
struct CurrentAccount {
  UserRecord User;
  GroupRecord Group;
};

// LookupCurrentUser, then the primary group by id (LookupGroupId's errors).
[[nodiscard]] Result<CurrentAccount> LookupCurrentAccount();
// "user: unknown user NAME" when there is none.
[[nodiscard]] Result<UserRecord> LookupUser(std::string_view name);
// "group: unknown group NAME" when there is none.
[[nodiscard]] Result<GroupRecord> LookupGroup(std::string_view name);
// By decimal id: "group: unknown groupid N" when there is none.
[[nodiscard]] Result<GroupRecord> LookupGroupId(std::string_view gid);

// Whether u is the administrative account.
bool isRoot(const UserRecord& u);
// "Running as: NAME" at info level for root, else a warning that Halyard
// must mostly run as root.
void logCurrentUser(zqlog::Logger& logger, const UserRecord& u);

// Reads a whole file; replaced in tests to feed the kernel setting.
extern std::function<Result<std::string>(const std::string& path)> osReadFile;

}  // namespace halyard::config
