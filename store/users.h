// The user and principal operations of the store: creation in one
// transaction, updates, locking, lookups, counts, the cached users-exist
// flag and removal with everything that hangs on the user. Listing and
// search are in store/user_search.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/authroles/auth_role.h"
#include "store/executor.h"
#include "store/guid.h"
#include "store/store.h"
#include "store/user_record.h"
#include "util/errors.h"

namespace halyard::store {

// Creates the user's principal and row in a transaction of its own (never
// inside another: "nested transactions are not supported."), filling the
// record from the stored row; with Authentication.InsecureDefaultUserAPIKey
// the user gets a key named "default" in the same transaction. Fails with
// BlankUserKey, DuplicateUserKey, "not a RFC4122v4 GUID: %s" for a given
// GUID that is not version 4, or "Unrecognized auth role." (default key
// only). Afterwards the after-role-set hook sees a user with a role.
[[nodiscard]] Status CreateUserRecord(Store& db, UserRecord& user);
// CreateUserRecord with decide run first in the same transaction, told
// whether the table holds no user. The transaction holds the write lock from
// its start (SQLite's immediate begin, an exclusive lock on the users table
// on PostgreSQL), so two creations deciding on an empty table run one after
// the other and the later one sees the earlier's user. decide may change the
// record or refuse; a refusal stores nothing.
using BeforeUserCreateFn = std::function<Status(bool noUsers, UserRecord& user)>;
[[nodiscard]] Status CreateUserRecordChecked(Store& db, UserRecord& user, const BeforeUserCreateFn& decide);
// The same with then run in that transaction once the row is stored (the
// record carries its id): what must exist together with the user, such as
// its first key, is written there, and a failure of then stores no user.
using AfterUserCreateFn = std::function<Status(Store& tx, const UserRecord& user)>;
[[nodiscard]] Status CreateUserRecordChecked(Store& db, UserRecord& user, const BeforeUserCreateFn& decide,
                                             const AfterUserCreateFn& then);
// Writes the changeable columns (not the provider key, principal, times of
// creation and activity, lock or GUID) and stamps UpdatedTime; API error 18
// for a missing user. The hook runs after the statement.
[[nodiscard]] Status UpdateUserRecord(StatementRunner& db, UserRecord& user);
// API error 18 for a missing user.
[[nodiscard]] Status UpdateUserProviderKeyById(StatementRunner& db, int64_t id, const ProviderKey& key);
// Stamps the activity time; API error 18 for a missing user.
[[nodiscard]] Status MarkUserActivity(StatementRunner& db, int64_t id);
// API error 4 for a missing user (setting the value it holds is a change).
// A lock also adds one to the user's count of locks.
[[nodiscard]] Status ChangeUserLock(StatementRunner& db, int64_t id, bool locked);
// How many times the user was locked (0 for none, or a missing user).
[[nodiscard]] Result<int64_t> CountUserLocks(StatementRunner& db, int64_t id);
[[nodiscard]] Status ConfirmUser(StatementRunner& db, int64_t id);
// Deletes the user with its principal, permissions, memberships, client
// tokens, integration grants and bookmarks (the schema's cascades take the
// rest), in the caller's transaction or one of its own. API error 4 for a
// missing user. Clears the store's users-exist flag.
[[nodiscard]] Status RemoveUserById(Store& db, int64_t id);

// The hook told of each user's role (GUID text, role) after a creation or
// update. Only the first call in the process sets it; it must be safe to
// call from several threads.
using AfterUserRoleSetFn = std::function<void(const std::string& guid, const std::string& role)>;
void SetAfterUserRoleSet(AfterUserRoleSetFn hook);

// Lookups of one user: API error 4 when no row matches.
[[nodiscard]] Result<UserRecord> GetUserRecord(StatementRunner& db, int64_t id);
[[nodiscard]] Result<UserRecord> GetUserRecordByPrincipalId(StatementRunner& db, PrincipalRecordId id);
// Exact, case-sensitive username.
[[nodiscard]] Result<UserRecord> GetUserByName(StatementRunner& db, std::string_view username);
// The database's lower case of the username against the name lower-cased
// in full Unicode (SQLite's LOWER folds ASCII only); the lowest id wins.
[[nodiscard]] Result<UserRecord> GetUserByNameIgnoreCase(StatementRunner& db, std::string_view username);
[[nodiscard]] Result<UserRecord> GetUserByGuid(StatementRunner& db, const GUID& guid);
[[nodiscard]] Result<UserRecord> GetUserByProviderKey(StatementRunner& db, const ProviderKey& key);
// The first user the database returns with exactly this address.
[[nodiscard]] Result<UserRecord> GetUserByEmail(StatementRunner& db, std::string_view email);
// GetUserRecord with Preferences attached when they exist and decode.
[[nodiscard]] Result<UserRecord> GetUserRecordWithPreferences(StatementRunner& db, int64_t id);

// Users by GUID and by address (a shared address keeps the last row read);
// an empty list asks nothing.
[[nodiscard]] Result<std::map<GUID, UserRecord>> GetUsersByGuids(StatementRunner& db, const std::vector<GUID>& guids);
[[nodiscard]] Result<std::map<std::string, UserRecord>> GetUsersByEmails(StatementRunner& db,
                                                                         const std::vector<std::string>& emails);
// Unlocked administrators, in no particular order.
[[nodiscard]] Result<std::vector<UserRecord>> GetAdminUsers(StatementRunner& db);
// Every user by lower-cased first name, last name, then GUID.
[[nodiscard]] Result<std::vector<UserRecord>> ListAllUsers(StatementRunner& db);
// No user holds the name under GetUserByNameIgnoreCase's comparison.
[[nodiscard]] Result<bool> IsUsernameAvailable(StatementRunner& db, std::string_view username);

[[nodiscard]] Result<int64_t> CountUsers(StatementRunner& db);
[[nodiscard]] Result<int64_t> CountUsersWithRole(StatementRunner& db, const auth::authroles::AuthRole& role);
[[nodiscard]] Result<int64_t> CountLockedUsers(StatementRunner& db);
// 0 without a query for no roles.
[[nodiscard]] Result<int64_t> CountUnlockedUsersWithRoles(StatementRunner& db,
                                                          const std::vector<auth::authroles::AuthRole>& roles);
// Whether the table holds no user. Once a count has found one the store
// answers false without asking again, until RemoveUserById.
[[nodiscard]] Result<bool> NoUsers(Store& db);

// Users whose recorded activity lies within the last days days, by role
// (an empty role counts as viewer; locked users count too).
struct ActiveUserCounts {
  int64_t Administrators = 0;
  int64_t Publishers = 0;
  int64_t Viewers = 0;
  friend bool operator==(const ActiveUserCounts&, const ActiveUserCounts&) = default;
};
[[nodiscard]] Result<ActiveUserCounts> CountActiveUsersByRole(StatementRunner& db, int days);

// A principal row with its database id.
[[nodiscard]] Result<PrincipalRecord> AddPrincipal(StatementRunner& db);
// API error 4 when there is none.
[[nodiscard]] Result<PrincipalRecord> GetPrincipalRecord(StatementRunner& db, PrincipalRecordId id);
// Deletes the principal's content permissions, then the principal. Opens
// no transaction: callers that need one call it inside theirs.
[[nodiscard]] Status RemovePrincipal(StatementRunner& db, PrincipalRecordId id);

// The single operation through which user activity is recorded.
class UserActivityStore {
 public:
  virtual ~UserActivityStore() = default;
  [[nodiscard]] virtual Status MarkUserActivity(int64_t userId) = 0;
};
std::shared_ptr<UserActivityStore> NewUserActivityStore(std::shared_ptr<Store> store);

}  // namespace halyard::store
