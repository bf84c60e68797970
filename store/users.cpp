/*
 * Reads and writes the users, principals and lock counts in SQL, on a store or on a transaction
 * the caller holds. Lookups of one user go through getUser, which reports a missing row as API
 * error 4, and updates by id go through requireChanged, which judges by the changed-row count.
 * Both ways of creating a user run createUserIn inside a new transaction and call the role hook
 * only after it succeeds. Two things are shared between threads: the process-wide hook, set once,
 * and the store's users-exist flag, which is guarded by its mutex, set by NoUsers and cleared by
 * RemoveUserById.
 */
#include "store/users.h"

#include <openssl/evp.h>

#include <atomic>
#include <mutex>

#include "api/api_error.h"
#include "store/apikeys.h"
#include "store/bind.h"
#include "store/errors.h"
#include "store/identity_config.h"
#include "store/user_search.h"
#include "util/encoding.h"
#include "util/fmt.h"

namespace halyard::store {

namespace {

std::once_flag hookOnce;
// Null until SetAfterUserRoleSet runs; roles set before then are reported to nobody.
std::atomic<const AfterUserRoleSetFn*> afterUserRoleSet{nullptr};

// The acquire load pairs with the release store in SetAfterUserRoleSet, so a non-null pointer
// leads to a fully built function. A user with an empty role is not reported.
void runAfterUserRoleSet(const UserRecord& user) {
  const AfterUserRoleSetFn* hook = afterUserRoleSet.load(std::memory_order_acquire);
  if (hook != nullptr && !user.UserRole.empty()) (*hook)(user.Guid.String(), user.UserRole);
}

// Callers write the query with question marks and Rebind adapts them to the driver. Only the
// absence of a row becomes code 4; IsUsernameAvailable and createUserIn rely on telling that apart
// from a failed query.
Result<UserRecord> getUser(StatementRunner& db, std::string_view query, std::vector<SqlValue> args) {
  UserRecord user;
  HY_TRY(NoRowsAs(db.GetArgs(user, db.Rebind(query), std::move(args)), 4));
  return user;
}

// SelectIn takes the query as written, and an argument that is a list fills an IN (?). No match
// gives an empty vector, not an error as in getUser.
Result<std::vector<UserRecord>> selectUsers(StatementRunner& db, std::string_view query, std::vector<SqlValue> args) {
  std::vector<UserRecord> users;
  HY_TRY(db.SelectIn(users, query, std::move(args)));
  return users;
}

Result<int64_t> count(StatementRunner& db, std::string_view query, std::vector<SqlValue> args) {
  int64_t n = 0;
  HY_TRY(db.GetIn(n, query, std::move(args)));
  return n;
}

// Updates by id decide on the changed-row count alone.
Status requireChanged(const Result<ExecResult>& r, int missingCode) {
  // A statement that failed keeps its own error; missingCode is for one that ran and found no row
  // with the id.
  if (!r) return Unexpected(r.error());
  if (r->RowsAffected == 0) return Unexpected(api::NewApiUserError(missingCode));
  return Ok();
}

std::string md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  return util::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Must run inside a transaction: the principal, the user and the default key are separate inserts,
// and an error at any step has to undo the earlier ones. The caller's record is changed along the
// way, so after a failure it may hold new times and the id of a principal that was rolled back.
Status createUserIn(Store& tx, UserRecord& user) {
  user.CreatedTime = IdentityNow();
  // Copied from CreatedTime, not read from the clock again, so a new user has two equal times.
  user.UpdatedTime = user.CreatedTime;
  if (user.ProviderKey.empty()) return Unexpected(BlankUserKey);
  auto existing = GetUserByProviderKey(tx, user.ProviderKey);
  if (existing) return Unexpected(DuplicateUserKey);
  // Code 4 is the one good outcome here: the key is free. Any other error means the question was
  // not answered, and creation stops.
  if (!api::IsApiErrorCode(existing.error(), 4)) return Unexpected(existing.error());

  // The principal comes first because the user row stores its id.
  HY_TRY_ASSIGN(PrincipalRecord principal, AddPrincipal(tx));
  user.PrincipalId = principal.Id;

  // A GUID is optional. When it is empty the column is left out of the INSERT, so the table's own
  // default applies instead of an empty value.
  bool withGuid = !IsEmptyGuid(user.Guid);
  if (withGuid && !user.Guid.IsRFC4122v4()) return Unexpected(Errorf("not a RFC4122v4 GUID: %s", user.Guid.String()));
  std::string columns =
      "principal_id, provider_key, email, username, first_name, last_name, user_role, created_time, updated_time, "
      "password, confirmed, dn";
  std::string values =
      ":principal_id, :provider_key, :email, :username, :first_name, :last_name, :user_role, :created_time, "
      ":updated_time, :password, :confirmed, :dn";
  if (withGuid) {
    columns += ", guid";
    values += ", :guid";
  }
  // The record supplies the named parameters and also receives the stored row, so user.Id is valid
  // from here on.
  HY_TRY(InsertReturning(tx, "INSERT INTO users (" + columns + ") VALUES (" + values + ")", user));

  if (CurrentIdentitySettings().InsecureDefaultUserAPIKey) {
    // A role that does not parse fails only here, after the insert, and the surrounding
    // transaction takes the new user back out.
    HY_TRY_ASSIGN(auth::authroles::AuthRole role, auth::authroles::AuthRoleFromString(user.UserRole));
    APIKeyRecord key;
    key.Name = "default";
    key.UserId = user.Id;
    key.UserRole = role.String();
    key.Key = md5Hex(user.Username);
    HY_TRY(CreateKey(tx, key));
  }
  return Ok();
}

// Takes the whole record because the tables are keyed differently: permissions by principal id,
// integration grants by GUID, the others by user id. It opens no transaction; RemoveUserById
// supplies one, so a failure halfway leaves the user complete.
Status removeUserRecord(StatementRunner& db, const UserRecord& user) {
  HY_TRY(RemovePrincipal(db, user.PrincipalId));
  HY_TRY(db.Exec(db.Rebind("DELETE FROM groups_users WHERE user_id = ?"), user.Id));
  HY_TRY(db.Exec(db.Rebind("DELETE FROM tokens WHERE user_id = ?"), user.Id));
  HY_TRY(db.Exec(db.Rebind("DELETE FROM oauth_integration_permissions WHERE user_guid = ?"), user.Guid));
  HY_TRY(db.Exec(db.Rebind("DELETE FROM bookmarks WHERE user_id = ?"), user.Id));
  HY_TRY(db.Exec(db.Rebind("DELETE FROM users WHERE id = ?"), user.Id));
  return Ok();
}

std::vector<SqlValue> roleNames(const std::vector<auth::authroles::AuthRole>& roles) {
  std::vector<SqlValue> names;
  for (const auto& r : roles) names.push_back(SqlValue::Text(r.String()));
  return names;
}

class userActivityStore final : public UserActivityStore {
 public:
  explicit userActivityStore(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  // The store:: qualifier is needed: inside the class the plain name finds this one-argument
  // member and hides the free function.
  Status MarkUserActivity(int64_t userId) override { return store::MarkUserActivity(*store_, userId); }

 private:
  // A share in the ownership, so the store lives at least as long as this object.
  std::shared_ptr<Store> store_;
};

// One row of the grouped query in CountActiveUsersByRole; the column names must match user_role
// and the alias n there.
struct roleCount {
  std::string Role;
  int64_t Count = 0;
  static constexpr auto Fields() {
    return std::tuple{util::Column("Role", &roleCount::Role, "user_role"),
                      util::Column("Count", &roleCount::Count, "n")};
  }
};

}  // namespace

Status CreateUserRecord(Store& db, UserRecord& user) {
  HY_TRY(InNewTransaction(db, [&](Store& tx) { return createUserIn(tx, user); }));
  // Outside the transaction, so the hook hears of no user whose creation failed.
  runAfterUserRoleSet(user);
  return Ok();
}

Status CreateUserRecordChecked(Store& db, UserRecord& user, const BeforeUserCreateFn& decide) {
  // The nullptr becomes an empty std::function, which the longer overload takes to mean that
  // nothing more is to be done.
  return CreateUserRecordChecked(db, user, decide, nullptr);
}

Status CreateUserRecordChecked(Store& db, UserRecord& user, const BeforeUserCreateFn& decide,
                               const AfterUserCreateFn& then) {
  HY_TRY(InNewTransaction(db, [&](Store& tx) -> Status {
    // PostgreSQL's EXCLUSIVE mode holds off other writers while plain reads go on. The lock has to
    // come before the count: otherwise two first creations could both read 0 and both be told that
    // the table is empty.
    if (tx.DriverName() == kPostgresDriverName) HY_TRY(tx.Exec("LOCK TABLE users IN EXCLUSIVE MODE"));
    HY_TRY_ASSIGN(int64_t n, CountUsers(tx));
    // Runs before createUserIn, so a role or key that decide puts into the record is what gets
    // checked and stored.
    HY_TRY(decide(n == 0, user));
    HY_TRY(createUserIn(tx, user));
    return then ? then(tx, user) : Ok();
  }));
  runAfterUserRoleSet(user);
  return Ok();
}

Status UpdateUserRecord(StatementRunner& db, UserRecord& user) {
  // Stamped on the caller's record before the statement runs, so it stays changed even when the
  // update fails.
  user.UpdatedTime = IdentityNow();
  // Each listed column is written from the record, changed or not. Start from a freshly read user:
  // a field left at its default overwrites the stored value, and an old copy undoes later edits.
  HY_TRY(requireChanged(db.NamedExec("UPDATE users SET email = :email, username = :username, first_name = "
                                     ":first_name, last_name = :last_name, user_role = :user_role, password = "
                                     ":password, updated_time = :updated_time, confirmed = :confirmed, dn = :dn "
                                     "WHERE id = :id",
                                     user),
                        18));
  // Reached only when a row was changed; the hook is told of the role even if it is the same as
  // before.
  runAfterUserRoleSet(user);
  return Ok();
}

Status UpdateUserProviderKeyById(StatementRunner& db, int64_t id, const ProviderKey& key) {
  return requireChanged(db.Exec(db.Rebind("UPDATE users SET provider_key = ? WHERE id = ?"), key, id), 18);
}

Status MarkUserActivity(StatementRunner& db, int64_t id) {
  // Sets active_time alone and leaves updated_time as it was, so activity does not look like an
  // edit.
  return requireChanged(
      db.Exec(db.Rebind("UPDATE users SET active_time = ? WHERE id = ?"), SqlValue::Time(IdentityNow()), id), 18);
}

Status ChangeUserLock(StatementRunner& db, int64_t id, bool locked) {
  // Runs first so that a missing user ends with code 4 before anything is written to user_locks.
  // Unlocking stops after this step and keeps the count.
  HY_TRY(requireChanged(db.Exec(db.Rebind("UPDATE users SET locked = ? WHERE id = ?"), locked, id), 4));
  if (!locked) return Ok();
  // Counted after the lock itself: should the count fail, the user is
  // locked all the same and holds no token while locked.
  HY_TRY(db.Exec(db.Rebind("INSERT INTO user_locks (user_id, locks) VALUES (?, 1) ON CONFLICT (user_id) DO UPDATE SET "
                           "locks = user_locks.locks + 1"),
                 id));
  return Ok();
}

Result<int64_t> CountUserLocks(StatementRunner& db, int64_t id) {
  int64_t locks = 0;
  Status s = db.Get(locks, db.Rebind("SELECT locks FROM user_locks WHERE user_id = ?"), id);
  // Without a row, locks keeps its initial 0. The first lock inserts 1 and a second raises it to
  // 2; any error other than ErrNoRows is passed on.
  if (!s && !s.error().SameAs(ErrNoRows)) return Unexpected(s.error());
  return locks;
}

Status ConfirmUser(StatementRunner& db, int64_t id) {
  return requireChanged(db.Exec(db.Rebind("UPDATE users SET confirmed = ? WHERE id = ?"), true, id), 4);
}

Status RemoveUserById(Store& db, int64_t id) {
  {
    std::lock_guard lock(db.haveUsers().mu);
    db.haveUsers().hasUsers = false;
  }
  // The deletes need the principal id and GUID as well as the id, so the record is read first; a
  // missing user ends here with code 4 and nothing deleted.
  HY_TRY_ASSIGN(UserRecord user, GetUserRecord(db, id));
  return InTransaction(db, [&](Store& tx) { return removeUserRecord(tx, user); });
}

void SetAfterUserRoleSet(AfterUserRoleSetFn hook) {
  // A later call drops its hook without a sign. Since the stored function is not replaced or
  // freed, runAfterUserRoleSet can call it without a lock.
  std::call_once(hookOnce, [&] {
    // Kept for the life of the process.
    afterUserRoleSet.store(new AfterUserRoleSetFn(std::move(hook)), std::memory_order_release);
  });
}

Result<UserRecord> GetUserRecord(StatementRunner& db, int64_t id) {
  return getUser(db, "SELECT * FROM users WHERE id = ?", {SqlValue::Int(id)});
}

Result<UserRecord> GetUserRecordByPrincipalId(StatementRunner& db, PrincipalRecordId id) {
  return getUser(db, "SELECT * FROM users WHERE principal_id = ?", {SqlValue::Int(id.Int64())});
}

Result<UserRecord> GetUserByName(StatementRunner& db, std::string_view username) {
  return getUser(db, "SELECT * FROM users WHERE username = ?", {SqlValue::Text(std::string(username))});
}

Result<UserRecord> GetUserByNameIgnoreCase(StatementRunner& db, std::string_view username) {
  // Several usernames may differ only in case: with Ann and ann both stored, ANN matches both, and
  // ordering by id makes the answer the same each time.
  return getUser(db, "SELECT * FROM users WHERE LOWER(username) = ? ORDER BY id ASC LIMIT 1",
                 {SqlValue::Text(LowerUnicode(username))});
}

Result<UserRecord> GetUserByGuid(StatementRunner& db, const GUID& guid) {
  // The conversion can fail, and then its error is returned without a query.
  HY_TRY_ASSIGN(SqlValue g, guid.Value());
  return getUser(db, "SELECT * FROM users WHERE guid = ?", {g});
}

Result<UserRecord> GetUserByProviderKey(StatementRunner& db, const ProviderKey& key) {
  return getUser(db, "SELECT * FROM users WHERE provider_key = ?", {SqlValue::Text(key.String())});
}

Result<UserRecord> GetUserByEmail(StatementRunner& db, std::string_view email) {
  return getUser(db, "SELECT * FROM users WHERE email = ? LIMIT 1", {SqlValue::Text(std::string(email))});
}

Result<UserRecord> GetUserRecordWithPreferences(StatementRunner& db, int64_t id) {
  HY_TRY_ASSIGN(UserRecord user, GetUserRecord(db, id));
  // Missing or unreadable preferences leave the user without them.
  if (auto prefs = GetUserPreferences(db, id)) user.Preferences = *prefs;
  return user;
}

Result<std::map<GUID, UserRecord>> GetUsersByGuids(StatementRunner& db, const std::vector<GUID>& guids) {
  std::map<GUID, UserRecord> out;
  // An empty list has nothing to put into IN (?), so the query is skipped. GUIDs without a user
  // are simply absent from the result; callers must not expect an entry for each.
  if (guids.empty()) return out;
  HY_TRY_ASSIGN(SqlValue list, ToSql(guids));
  HY_TRY_ASSIGN(auto users, selectUsers(db, "SELECT * FROM users WHERE guid IN (?)", {list}));
  for (auto& u : users) {
    // The key is copied before u is moved from, so the map does not take its key from an emptied
    // record.
    GUID g = u.Guid;
    out.insert_or_assign(g, std::move(u));
  }
  return out;
}

Result<std::map<std::string, UserRecord>> GetUsersByEmails(StatementRunner& db, const std::vector<std::string>& emails) {
  std::map<std::string, UserRecord> out;
  if (emails.empty()) return out;
  HY_TRY_ASSIGN(SqlValue list, ToSql(emails));
  HY_TRY_ASSIGN(auto users, selectUsers(db, "SELECT * FROM users WHERE email IN (?)", {list}));
  for (auto& u : users) {
    std::string email = u.Email;
    // Keys are the addresses as stored, and for a shared address the later row replaces the
    // earlier one.
    out.insert_or_assign(email, std::move(u));
  }
  return out;
}

Result<std::vector<UserRecord>> GetAdminUsers(StatementRunner& db) {
  return selectUsers(db, "SELECT * FROM users WHERE user_role = ? AND NOT locked",
                     {SqlValue::Text(auth::authroles::AuthRoleAdministrator.String())});
}

Result<std::vector<UserRecord>> ListAllUsers(StatementRunner& db) {
  // The database does the sorting, with guid settling equal names so that the order is repeatable.
  // Ties therefore fall differently than under CompareUserRecords, which goes on to username and
  // e-mail.
  return selectUsers(db, "SELECT * FROM users ORDER BY LOWER(first_name), LOWER(last_name), guid", {});
}

Result<bool> IsUsernameAvailable(StatementRunner& db, std::string_view username) {
  auto user = GetUserByNameIgnoreCase(db, username);
  if (user) return false;
  // Only code 4 means the name is free. Any other error is returned, so a failed query is not
  // taken for an available name.
  if (api::IsApiErrorCode(user.error(), 4)) return true;
  return Unexpected(user.error());
}

Result<int64_t> CountUsers(StatementRunner& db) { return count(db, "SELECT COUNT(*) FROM users", {}); }

Result<int64_t> CountUsersWithRole(StatementRunner& db, const auth::authroles::AuthRole& role) {
  return count(db, "SELECT COUNT(*) FROM users WHERE user_role = ?", {SqlValue::Text(role.String())});
}

Result<int64_t> CountLockedUsers(StatementRunner& db) {
  return count(db, "SELECT COUNT(*) FROM users WHERE locked", {});
}

Result<int64_t> CountUnlockedUsersWithRoles(StatementRunner& db, const std::vector<auth::authroles::AuthRole>& roles) {
  // No role can match an empty list, so the answer is known without asking.
  if (roles.empty()) return int64_t{0};
  return count(db, "SELECT COUNT(*) FROM users WHERE NOT locked AND user_role IN (?)",
               {SqlValue::List(roleNames(roles))});
}

Result<bool> NoUsers(Store& db) {
  HaveUsers& flag = db.haveUsers();
  // Held during the count as well, so callers arriving together wait for one answer and do not
  // each ask the database.
  std::lock_guard lock(flag.mu);
  if (!flag.hasUsers) {
    HY_TRY_ASSIGN(int64_t n, CountUsers(db));
    // Only the answer that users exist is kept. While the count is 0 the flag stays false and each
    // call counts again, so a first user is noticed without the creation code touching the flag.
    flag.hasUsers = n > 0;
  }
  return !flag.hasUsers;
}

Result<ActiveUserCounts> CountActiveUsersByRole(StatementRunner& db, int days) {
  // Counts back in spans of 24 hours, not calendar days: 30 days is 720 hours before now. The
  // comparison in the query is strict, so activity at exactly that moment is left out.
  TimePoint since = IdentityNow() - std::chrono::hours(24) * days;
  std::vector<roleCount> rows;
  HY_TRY(db.Select(rows,
                   db.Rebind("SELECT user_role, COUNT(*) AS n FROM users WHERE active_time > ? GROUP BY user_role"),
                   SqlValue::Time(since)));
  ActiveUserCounts counts;
  // The empty role and viewer come back as separate groups, hence the adding: 2 users without a
  // role and 3 viewers make 5. A role that matches none of the branches is not counted.
  for (const auto& r : rows) {
    if (r.Role == auth::authroles::AuthRoleAdministrator.String()) {
      counts.Administrators += r.Count;
    } else if (r.Role == auth::authroles::AuthRolePublisher.String()) {
      counts.Publishers += r.Count;
    } else if (r.Role.empty() || r.Role == auth::authroles::AuthRoleViewer.String()) {
      counts.Viewers += r.Count;
    }
  }
  return counts;
}

Result<PrincipalRecord> AddPrincipal(StatementRunner& db) {
  PrincipalRecord p;
  // The row has no values of its own to supply; the insert exists to obtain an id, which
  // InsertReturning reads back into p.
  HY_TRY(InsertReturning(db, "INSERT INTO principals DEFAULT VALUES", p));
  return p;
}

Result<PrincipalRecord> GetPrincipalRecord(StatementRunner& db, PrincipalRecordId id) {
  PrincipalRecord p;
  HY_TRY(NoRowsAs(db.Get(p, db.Rebind("SELECT * FROM principals WHERE id = ?"), id), 4));
  return p;
}

Status RemovePrincipal(StatementRunner& db, PrincipalRecordId id) {
  // Permissions refer to the principal, so they go first. Neither count is checked: removing a
  // principal that does not exist succeeds.
  HY_TRY(db.Exec(db.Rebind("DELETE FROM permissions WHERE principal_id = ?"), id));
  HY_TRY(db.Exec(db.Rebind("DELETE FROM principals WHERE id = ?"), id));
  return Ok();
}

std::shared_ptr<UserActivityStore> NewUserActivityStore(std::shared_ptr<Store> store) {
  return std::make_shared<userActivityStore>(std::move(store));
}

}  // namespace halyard::store
