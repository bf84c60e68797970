// POSIX name-service accounts (one per user: a Unix uid and user name) and
// the POSIX groups (the system's groups that have a gid), as the name
// service stores them and its lookups read them. Lookups by name, by uid
// and the full listing report the shared run-as group's gid, whatever the
// row holds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "store/executor.h"
#include "util/errors.h"
#include "util/record_fields.h"

namespace halyard::store {

struct NSSPosixUser {
  int64_t UserID = 0;
  uint32_t Uid = 0;
  uint32_t Gid = 0;
  std::string Username;

  static constexpr auto Fields() {
    return std::tuple{util::Column("UserID", &NSSPosixUser::UserID, "user_id"),
                      util::Column("Uid", &NSSPosixUser::Uid, "uid"), util::Column("Gid", &NSSPosixUser::Gid, "gid"),
                      util::Column("Username", &NSSPosixUser::Username, "username")};
  }
  friend bool operator==(const NSSPosixUser&, const NSSPosixUser&) = default;
};

struct NSSSupplementaryGroup {
  std::string Name;
  uint32_t Gid = 0;

  static constexpr auto Fields() {
    return std::tuple{util::Column("Name", &NSSSupplementaryGroup::Name, "name"),
                      util::Column("Gid", &NSSSupplementaryGroup::Gid, "gid")};
  }
  friend bool operator==(const NSSSupplementaryGroup&, const NSSSupplementaryGroup&) = default;
};

// Where the lookups get the gid of Applications.SharedRunAsUnixGroup: the
// server's entry point installs a source reading the current configuration,
// so a reload applies to the next lookup. Without a source those lookups
// fail with "no shared run-as group id is available".
void SetSharedRunAsGroupIdSource(std::function<uint32_t()> source);

// Stores the user's account, replacing the uid, gid and name of the
// account it already has, and fills account from the stored row. "name
// cannot be empty" for an empty user name; ErrorUniqueConstraint when the
// uid or name belongs to another user; ErrorForeignKeyConstraint when the
// user does not exist.
[[nodiscard]] Status CreateNSSPosixUser(StatementRunner& db, NSSPosixUser& account);
// In the database's order, with the shared gid.
[[nodiscard]] Result<std::vector<NSSPosixUser>> GetAllNSSPosixUsers(StatementRunner& db);
// Exact name or uid, with the shared gid; ErrorNotFound when none.
[[nodiscard]] Result<NSSPosixUser> GetNSSPosixUserByName(StatementRunner& db, std::string_view name);
[[nodiscard]] Result<NSSPosixUser> GetNSSPosixUserByUID(StatementRunner& db, uint32_t uid);
// The stored row as it is (its own gid); ErrorNotFound when none.
[[nodiscard]] Result<NSSPosixUser> GetNSSPosixUserByUserID(StatementRunner& db, int64_t userId);

// A group with the gid; ErrorNotFound when none.
[[nodiscard]] Result<NSSSupplementaryGroup> GetNSSGroupByGid(StatementRunner& db, uint32_t gid);
// The groups with a gid that the account's user belongs to, by gid;
// ErrorNotFound for an unknown account name.
[[nodiscard]] Result<std::vector<NSSSupplementaryGroup>> GetNSSSupplementaryGroups(StatementRunner& db,
                                                                                   std::string_view username);

}  // namespace halyard::store
