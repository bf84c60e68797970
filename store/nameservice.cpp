/*
 * Stores name-service accounts and answers lookups of accounts and groups. The lookups by name and
 * by uid, as well as the full listing, replace the gid read from the row with the value of one
 * process-wide source guarded by a shared mutex. That source has to be installed before the first
 * such lookup; storing an account, reading it by user id and finding a group by gid work without
 * it.
 */
#include "store/nameservice.h"

#include <mutex>
#include <shared_mutex>

#include "store/errors.h"
#include "store/get_one.h"
#include "store/store.h"

namespace halyard::store {

namespace {

// Lookups hold this shared and SetSharedRunAsGroupIdSource holds it exclusively, so the source is
// not replaced while a lookup is calling it.
std::shared_mutex sourceMu;
std::function<uint32_t()> gidSource;

Result<uint32_t> sharedGid() {
  // Held through the call below, so a source must not call SetSharedRunAsGroupIdSource: it would
  // wait for a lock its own thread holds.
  std::shared_lock lock(sourceMu);
  if (!gidSource) return Unexpected(errors::New("no shared run-as group id is available"));
  return gidSource();
}

constexpr std::string_view kAccountColumns = "SELECT user_id, uid, gid, username FROM nss_passwd";

Result<NSSPosixUser> withSharedGid(Result<NSSPosixUser> account) {
  // A failed lookup keeps its own error, so a missing account stays ErrorNotFound even when no
  // source is installed.
  if (!account) return account;
  HY_TRY_ASSIGN(account->Gid, sharedGid());
  return account;
}

}  // namespace

void SetSharedRunAsGroupIdSource(std::function<uint32_t()> source) {
  std::unique_lock lock(sourceMu);
  gidSource = std::move(source);
}

Status CreateNSSPosixUser(StatementRunner& db, NSSPosixUser& account) {
  if (account.Username.empty()) return Unexpected(errors::New("name cannot be empty"));
  // Only a conflict on user_id becomes an update. A uid or username held by another row still
  // fails the statement, and the mapping below translates that failure.
  Status s = InsertReturning(db,
                             "INSERT INTO nss_passwd (user_id, uid, gid, username) "
                             "VALUES (:user_id, :uid, :gid, :username) "
                             "ON CONFLICT (user_id) DO UPDATE SET uid = excluded.uid, gid = excluded.gid, "
                             "username = excluded.username",
                             account);
  if (!s) {
    if (isUniqueConstraintError(s.error())) return Unexpected(ErrorUniqueConstraint);
    if (isForeignKeyConstraintError(s.error())) return Unexpected(ErrorForeignKeyConstraint);
  }
  return s;
}

Result<std::vector<NSSPosixUser>> GetAllNSSPosixUsers(StatementRunner& db) {
  std::vector<NSSPosixUser> all;
  HY_TRY(db.Select(all, std::string(kAccountColumns)));
  // Read once, so the whole list carries one gid even if the source changes meanwhile. Without a
  // source the listing fails even when the table is empty.
  HY_TRY_ASSIGN(uint32_t gid, sharedGid());
  for (auto& a : all) a.Gid = gid;
  return all;
}

Result<NSSPosixUser> GetNSSPosixUserByName(StatementRunner& db, std::string_view name) {
  return withSharedGid(GetOne<NSSPosixUser>(db, std::string(kAccountColumns) + " WHERE username = ?", name));
}

Result<NSSPosixUser> GetNSSPosixUserByUID(StatementRunner& db, uint32_t uid) {
  return withSharedGid(GetOne<NSSPosixUser>(db, std::string(kAccountColumns) + " WHERE uid = ?", uid));
}

Result<NSSPosixUser> GetNSSPosixUserByUserID(StatementRunner& db, int64_t userId) {
  return GetOne<NSSPosixUser>(db, std::string(kAccountColumns) + " WHERE user_id = ?", userId);
}

Result<NSSSupplementaryGroup> GetNSSGroupByGid(StatementRunner& db, uint32_t gid) {
  return GetOne<NSSSupplementaryGroup>(db, "SELECT name, gid FROM groups WHERE gid = ? LIMIT 1", gid);
}

Result<std::vector<NSSSupplementaryGroup>> GetNSSSupplementaryGroups(StatementRunner& db, std::string_view username) {
  // The joined query gives no rows both for an unknown name and for an account without groups;
  // this lookup makes the first an error. It also makes the call depend on the gid source,
  // although the account itself is dropped.
  HY_TRY(GetNSSPosixUserByName(db, username));
  std::vector<NSSSupplementaryGroup> groups;
  HY_TRY(db.Select(groups,
                   db.Rebind("SELECT g.name, g.gid FROM groups g "
                             "JOIN groups_users gu ON gu.group_id = g.id "
                             "JOIN users u ON u.id = gu.user_id "
                             "JOIN nss_passwd n ON n.user_id = u.id "
                             "WHERE n.username = ? AND g.gid IS NOT NULL ORDER BY g.gid"),
                   username));
  return groups;
}

}  // namespace halyard::store
