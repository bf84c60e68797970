/*
 * Runs the user and principal functions of the store against a database, then checks what a
 * UserRecord works out for itself without one. The database tests share the UsersTest fixture:
 * they make users with helpers such as MakeUser, change them through store functions or raw SQL
 * through store_, and read rows back or count them. The clock, the settings source and the role
 * hook belong to the process, not to a test. TearDown resets the first two, while the hook stays
 * installed, so a test that counts its calls must empty the list first.
 */
#include "store/users.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "store/apikeys.h"
#include "store/client_tokens.h"
#include "store/cookies.h"
#include "store/errors.h"
#include "store/groups.h"
#include "store/identity_config.h"
#include "store/temp_passwords.h"
#include "store/testing/identity_test_fixture.h"
#include "store/user_preferences.h"
#include "util/fmt.h"

namespace halyard::store {
namespace {

using testing::ApiCode;
using testing::ValueOf;

// The hook can be set once per process; it records into this list.
std::mutex hookMu;
// Pairs of GUID text and role, in the order the hook was called. Once the hook is installed, users
// made by later tests land here too. Hold hookMu for each access.
std::vector<std::pair<std::string, std::string>> hookCalls;

// The recorder captures nothing and touches just the namespace variables above, so it stays valid
// after the test that installed it has ended.
void InstallHook() {
  SetAfterUserRoleSet([](const std::string& guid, const std::string& role) {
    std::lock_guard lock(hookMu);
    hookCalls.emplace_back(guid, role);
  });
}

// Hands over the calls made since the last take and leaves an empty list, both under one lock, so
// that no call falls between reading and clearing.
std::vector<std::pair<std::string, std::string>> TakeHookCalls() {
  std::lock_guard lock(hookMu);
  return std::exchange(hookCalls, {});
}

// Meant for text known to parse, since the Result is unwrapped on the spot. It does not look at
// the GUID's version: version 1 text passes here and is refused later by CreateUserRecord.
GUID ParseGuid(std::string_view text) { return ValueOf(GUIDFromString(text)); }

class UsersTest : public testing::IdentityTest {
 protected:
  // The settings source and the clock outlive the fixture, so a fixed time or a changed setting
  // would reach the next test if they were not put back.
  void TearDown() override {
    SetIdentitySettingsSource(nullptr);
    SetIdentityClockForTesting(nullptr);
    IdentityTest::TearDown();
  }
  int64_t Principals() { return Count("SELECT COUNT(*) FROM principals"); }
  // An integration row for grants to name.
  Result<GUID> InsertIntegration() {
    // The GUID's text doubles as the name, which gives each call a name of its own without the
    // caller passing one.
    GUID g = NewGUID();
    SqlValue now = SqlValue::Time(IdentityNow());
    HY_TRY(store_->Exec(store_->Rebind("INSERT INTO oauth_integrations (guid, created_time, updated_time, name, "
                                       "template) VALUES (?, ?, ?, ?, 'custom')"),
                        g, now, now, g.String()));
    return g;
  }
};

// CreateUserRecord takes the record by reference and completes it in place: the id, the principal,
// the GUID and the times are checked on u itself before a row is read back.
TEST_P(UsersTest, CreationFillsTheRecordFromTheStoredRow) {
  UserRecord u;
  u.ProviderKey = ProviderKey("pk-ann");
  u.Username = "ann";
  u.FirstName = "Ann";
  u.Email = "ann@example.com";
  u.PasswordHash = "$2a$10$hash";
  u.UserRole = "publisher";
  u.DN = NullString{"uid=ann,dc=example", true};
  ASSERT_TRUE(CreateUserRecord(*store_, u));
  EXPECT_GT(u.Id, 0);
  EXPECT_GT(u.PrincipalId.Int64(), 0);
  // The database made a random version-4 GUID.
  EXPECT_FALSE(IsEmptyGuid(u.Guid));
  // The version sits in the high four bits of byte 6. In 6f1c2d3e-4a5b-4c6d-... that byte is 0x4c,
  // and 0x4c >> 4 is 4.
  EXPECT_EQ(u.Guid.Bytes()[6] >> 4, 4);
  EXPECT_EQ(u.CreatedTime, u.UpdatedTime);
  EXPECT_FALSE(u.Locked);
  // A new user has no activity time at all, which differs from an old one; MarkUserActivity sets
  // it.
  EXPECT_FALSE(u.ActiveTime.Valid);

  // The second read shows that the values in u are the stored ones. The lookups by id, GUID and
  // principal must then agree on the same user.
  UserRecord back = ValueOf(GetUserRecord(*store_, u.Id));
  EXPECT_EQ(back.Guid, u.Guid);
  EXPECT_EQ(back.PrincipalId, u.PrincipalId);
  EXPECT_EQ(back.PasswordHash, "$2a$10$hash");
  EXPECT_EQ(back.CreatedTime, u.CreatedTime);
  EXPECT_EQ(back.DN, u.DN);
  EXPECT_EQ(ValueOf(GetUserByGuid(*store_, u.Guid)).Id, u.Id);
  EXPECT_EQ(ValueOf(GetUserRecordByPrincipalId(*store_, u.PrincipalId)).Id, u.Id);
  EXPECT_EQ(ValueOf(GetPrincipalRecord(*store_, u.PrincipalId)).Id, u.PrincipalId);
}

TEST_P(UsersTest, AGivenVersion4GuidIsKept) {
  UserRecord u;
  u.ProviderKey = ProviderKey("pk");
  // The third group starts with 4, which marks version 4. The same text with 1 in that place is
  // refused in the next test.
  u.Guid = ParseGuid("6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab");
  ASSERT_TRUE(CreateUserRecord(*store_, u));
  EXPECT_EQ(ValueOf(GetUserRecord(*store_, u.Id)).Guid.String(), "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab");
}

// Creating a user also makes a principal, so a half-finished creation could leave a principal that
// no user count would show. That is why principals are counted around each attempt.
TEST_P(UsersTest, FailedCreationLeavesNothingBehind) {
  MakeUser("taken");
  // An empty guid leaves the record's GUID unset for the database to fill. Code 0 is what ApiCode
  // gives for the version 1 refusal, which is told apart by its message instead.
  struct Case {
    std::string name;
    std::string key;
    std::string guid;
    int code;
    std::string message;
  } cases[] = {
      {"blank key", "", "", 129, "The user unique ID cannot be blank."},
      {"duplicate key", "taken", "", 76, "A user using the same Unique ID already exists"},
      {"version 1 GUID", "v1", "6f1c2d3e-4a5b-1c6d-8e7f-0123456789ab", 0,
       "not a RFC4122v4 GUID: 6f1c2d3e-4a5b-1c6d-8e7f-0123456789ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t principals = Principals();
    UserRecord u;
    u.ProviderKey = ProviderKey(c.key);
    if (!c.guid.empty()) u.Guid = ParseGuid(c.guid);
    Status s = CreateUserRecord(*store_, u);
    ASSERT_FALSE(s);
    EXPECT_EQ(ApiCode(s.error()), c.code);
    EXPECT_EQ(s.error().Message(), c.message);
    EXPECT_EQ(Principals(), principals);
  }
  // Callers can recognise a blank key by comparing with BlankUserKey, as well as by API code 129.
  UserRecord blank;
  EXPECT_TRUE(errors::Is(CreateUserRecord(*store_, blank).error(), BlankUserKey));
  // The one user left is "taken", made before the loop.
  EXPECT_EQ(ValueOf(CountUsers(*store_)), 1);
}

// CreateUserRecord opens a transaction of its own, so it cannot be handed the store of an open
// one. Code that must do more in the same transaction uses CreateUserRecordChecked.
TEST_P(UsersTest, CreationRefusesToNestInACallersTransaction) {
  auto tx = ValueOf(store_->BeginTransaction());
  UserRecord u;
  u.ProviderKey = ProviderKey("pk");
  Status s = CreateUserRecord(*tx, u);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "nested transactions are not supported.");
  // An Ok status lets the transaction commit, so the count of 0 below shows that the refused call
  // wrote nothing, not that a rollback removed it.
  Status done = Ok();
  tx->CompleteTransaction(&done);
  EXPECT_EQ(ValueOf(CountUsers(*store_)), 0);
}

// CreateUserRecordChecked takes two callbacks: a check that is told whether the store has no users
// yet, and a step that runs after the user exists. An error from either one fails the whole
// creation.
TEST_P(UsersTest, TheStepAfterACheckedCreationSharesItsTransaction) {
  // Lets through the first user and no later one.
  auto firstOnly = [](bool noUsers, UserRecord&) -> Status {
    if (!noUsers) return Unexpected(errors::New("users exist"));
    return Ok();
  };
  // Needs the id the insert gave to u, and must write through tx: the user's row is not committed
  // yet, so the key has to be made in the transaction that can see it.
  auto keyFor = [](Store& tx, const UserRecord& u) -> Status {
    APIKeyRecord key;
    key.Name = "first";
    key.UserId = u.Id;
    key.UserRole = "administrator";
    return CreateKey(tx, key);
  };
  // A failing step rolls the user and its principal back.
  UserRecord failed;
  failed.ProviderKey = ProviderKey("pk-failed");
  Status s = CreateUserRecordChecked(*store_, failed, firstOnly,
                                     [](Store&, const UserRecord&) -> Status { return Unexpected(errors::New("no key")); });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "no key");
  // Both counts are needed, since the user and the principal are separate rows and the failed step
  // has to undo the two together.
  EXPECT_EQ(ValueOf(CountUsers(*store_)), 0);
  EXPECT_EQ(Principals(), 0);

  UserRecord made;
  made.ProviderKey = ProviderKey("pk-made");
  // firstOnly passes here because the failed attempt left no user behind, so this creation still
  // counts as the first.
  ASSERT_TRUE(CreateUserRecordChecked(*store_, made, firstOnly, keyFor));
  ASSERT_EQ(ValueOf(ListKeysByOwner(*store_, made.Id)).size(), 1u);
  UserRecord later;
  later.ProviderKey = ProviderKey("pk-later");
  // With pk-made stored, the check gets noUsers as false and refuses. The count stays at 1.
  EXPECT_EQ(CreateUserRecordChecked(*store_, later, firstOnly, keyFor).error().Message(), "users exist");
  EXPECT_EQ(ValueOf(CountUsers(*store_)), 1);
}

// The hook should hear of a role once it is stored: after a creation with a role and after a
// successful update, but not after a blank role or a failed write.
TEST_P(UsersTest, HookLearnsRolesAfterCreationAndUpdateOnly) {
  InstallHook();
  // A second registration changes nothing.
  SetAfterUserRoleSet([](const std::string&, const std::string&) { FAIL() << "second hook called"; });
  // Drops what users of earlier tests have left in the list, for instance when this test has
  // already run on another backend and the hook is still in place.
  TakeHookCalls();

  UserRecord u = MakeUser("pk", "ann", "publisher");
  // Has no role, so its creation succeeds without a call.
  UserRecord norole;
  norole.ProviderKey = ProviderKey("norole");
  ASSERT_TRUE(CreateUserRecord(*store_, norole));
  UserRecord dup;
  // Reuses the key "pk". The creation fails, so "viewer" must not be reported.
  dup.ProviderKey = ProviderKey("pk");
  dup.UserRole = "viewer";
  ASSERT_FALSE(CreateUserRecord(*store_, dup));
  u.UserRole = "administrator";
  ASSERT_TRUE(UpdateUserRecord(*store_, u));
  // Has a role and a valid GUID, but no row with its id. The update fails with 18 and must stay
  // silent as well.
  UserRecord missing = u;
  missing.Id = 9999;
  EXPECT_EQ(ApiCode(UpdateUserRecord(*store_, missing).error()), 18);

  auto calls = TakeHookCalls();
  // Five writes were tried: publisher, no role, duplicate, administrator, missing. Two of them
  // stored a role, and they are reported in the order they happened.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::make_pair(u.Guid.String(), std::string("publisher")));
  EXPECT_EQ(calls[1], std::make_pair(u.Guid.String(), std::string("administrator")));
}

// UpdateUserRecord ignores the fields that have functions of their own, such as the provider key
// and the lock, and it ignores the GUID. Setting them on the record has no effect on the row.
TEST_P(UsersTest, UpdateWritesOnlyTheChangeableColumns) {
  // Two fixed times 100 seconds apart make the change of UpdatedTime exact and let CreatedTime be
  // seen to stay as it was.
  SetIdentityClockForTesting([] { return TimePoint(std::chrono::seconds(1'700'000'000)); });
  UserRecord u = MakeUser("pk", "ann");
  SetIdentityClockForTesting([] { return TimePoint(std::chrono::seconds(1'700'000'100)); });
  // The copy alters both kinds of field: email, confirmation and password hash should be stored,
  // while key, lock and GUID should not.
  UserRecord changed = u;
  changed.Email = "new@example.com";
  changed.Confirmed = true;
  changed.PasswordHash = "h2";
  changed.ProviderKey = ProviderKey("other");
  changed.Locked = true;
  changed.Guid = NewGUID();
  ASSERT_TRUE(UpdateUserRecord(*store_, changed));
  // The new time is also written back into the caller's record, so the record agrees with the row
  // without another read.
  EXPECT_EQ(changed.UpdatedTime, TimePoint(std::chrono::seconds(1'700'000'100)));

  UserRecord back = ValueOf(GetUserRecord(*store_, u.Id));
  EXPECT_EQ(back.Email, "new@example.com");
  EXPECT_TRUE(back.Confirmed);
  EXPECT_EQ(back.PasswordHash, "h2");
  EXPECT_EQ(back.UpdatedTime, changed.UpdatedTime);
  EXPECT_EQ(back.CreatedTime, u.CreatedTime);
  // From here on the three ignored fields are compared with the values u was created with.
  EXPECT_EQ(back.ProviderKey.String(), "pk");
  EXPECT_FALSE(back.Locked);
  EXPECT_EQ(back.Guid, u.Guid);

  // The provider key changes through this call, and the user is then found under the new key.
  ASSERT_TRUE(UpdateUserProviderKeyById(*store_, u.Id, ProviderKey("pk2")));
  EXPECT_EQ(ValueOf(GetUserByProviderKey(*store_, ProviderKey("pk2"))).Id, u.Id);
  // Goes through the activity store rather than the free function, which the missing-row and
  // active-user tests call directly.
  ASSERT_TRUE(NewUserActivityStore(store_)->MarkUserActivity(u.Id));
  UserRecord active = ValueOf(GetUserRecord(*store_, u.Id));
  EXPECT_TRUE(active.ActiveTime.Valid);
  EXPECT_EQ(active.ActiveTime.Time, TimePoint(std::chrono::seconds(1'700'000'100)));
  // Setting the value a row holds still counts as a change; each lock is
  // counted, an unlock not.
  EXPECT_EQ(ValueOf(CountUserLocks(*store_, u.Id)), 0);
  ASSERT_TRUE(ChangeUserLock(*store_, u.Id, false));
  ASSERT_TRUE(ChangeUserLock(*store_, u.Id, true));
  EXPECT_TRUE(ValueOf(GetUserRecord(*store_, u.Id)).Locked);
  ASSERT_TRUE(ChangeUserLock(*store_, u.Id, false));
  ASSERT_TRUE(ChangeUserLock(*store_, u.Id, true));
  // The four calls so far were unlock, lock, unlock, lock, which makes two locks. The unlock that
  // follows must leave the number at 2.
  EXPECT_EQ(ValueOf(CountUserLocks(*store_, u.Id)), 2);
  ASSERT_TRUE(ChangeUserLock(*store_, u.Id, false));
  EXPECT_EQ(ValueOf(CountUserLocks(*store_, u.Id)), 2);
  ASSERT_TRUE(ConfirmUser(*store_, u.Id));
  ASSERT_TRUE(ConfirmUser(*store_, u.Id));
}

// An absent row is reported with 18 by the key change and the activity mark, but with 4 by lock,
// confirm, remove and the lookups. Callers that branch on the code depend on this split.
TEST_P(UsersTest, MissingRowsGiveTheirApiErrors) {
  MakeUser("pk");
  constexpr int64_t kMissing = 4242;
  // The calls run while the array is being built, so the loop below just inspects results that are
  // already there.
  struct Case {
    std::string name;
    Status result;
    int code;
  } cases[] = {
      {"update key", UpdateUserProviderKeyById(*store_, kMissing, ProviderKey("x")), 18},
      {"mark activity", MarkUserActivity(*store_, kMissing), 18},
      {"lock", ChangeUserLock(*store_, kMissing, true), 4},
      {"confirm", ConfirmUser(*store_, kMissing), 4},
      {"remove", RemoveUserById(*store_, kMissing), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(ApiCode(c.result.error()), c.code);
  }
  EXPECT_EQ(ApiCode(GetUserRecord(*store_, kMissing)), 4);
  EXPECT_EQ(ApiCode(GetUserRecordByPrincipalId(*store_, PrincipalRecordId(kMissing))), 4);
  EXPECT_EQ(ApiCode(GetUserByName(*store_, "nobody")), 4);
  EXPECT_EQ(ApiCode(GetUserByGuid(*store_, NewGUID())), 4);
  EXPECT_EQ(ApiCode(GetUserByProviderKey(*store_, ProviderKey("nobody"))), 4);
  EXPECT_EQ(ApiCode(GetUserByEmail(*store_, "nobody@example.com")), 4);
  EXPECT_EQ(ApiCode(GetPrincipalRecord(*store_, PrincipalRecordId(kMissing))), 4);
  // The text that goes with code 4, checked once.
  EXPECT_EQ(GetUserRecord(*store_, kMissing).error().Message(), "The requested object does not exist.");
}

TEST_P(UsersTest, NamesDifferingInCaseAreOneNameForAvailability) {
  // Made first on purpose: the lookup that ignores case matches both "Alice" and "alice" below,
  // and the earlier user is the one expected back.
  UserRecord upper = MakeUser("pk1", "Alice");
  MakeUser("pk2", "alice");
  // Stored in lower case already, so finding it by "ÉMILE" rests on lowering the argument and not
  // on how a database folds letters outside ASCII.
  MakeUser("pk3", "émile");
  EXPECT_EQ(ValueOf(GetUserByName(*store_, "alice")).ProviderKey.String(), "pk2");
  // The plain lookup compares case: neither "Alice" nor "alice" is spelled like this, so it finds
  // nobody.
  EXPECT_EQ(ApiCode(GetUserByName(*store_, "ALICE")), 4);
  EXPECT_EQ(ValueOf(GetUserByNameIgnoreCase(*store_, "ALICE")).Id, upper.Id);
  // The argument is lowered in full Unicode before the comparison.
  EXPECT_EQ(ValueOf(GetUserByNameIgnoreCase(*store_, "ÉMILE")).ProviderKey.String(), "pk3");
  // Spelled like neither stored name and still taken, because availability ignores case.
  EXPECT_FALSE(ValueOf(IsUsernameAvailable(*store_, "aLiCe")));
  EXPECT_FALSE(ValueOf(IsUsernameAvailable(*store_, "alice")));
  EXPECT_TRUE(ValueOf(IsUsernameAvailable(*store_, "bob")));
}

TEST_P(UsersTest, SetLookupsAndCounts) {
  UserRecord a = MakeUser("a", "a", "administrator");
  UserRecord b = MakeUser("b", "b", "administrator");
  UserRecord c = MakeUser("c", "c", "publisher");
  // Locks one of the two administrators, so that lookups and counts that skip locked users give
  // other numbers than those that include them.
  ASSERT_TRUE(ChangeUserLock(*store_, b.Id, true));
  c.Email = "shared@example.com";
  ASSERT_TRUE(UpdateUserRecord(*store_, c));
  a.Email = "a@example.com";
  ASSERT_TRUE(UpdateUserRecord(*store_, a));

  // An empty set of keys gives an empty map and no error.
  EXPECT_TRUE(ValueOf(GetUsersByGuids(*store_, {})).empty());
  EXPECT_TRUE(ValueOf(GetUsersByEmails(*store_, {})).empty());
  auto byGuid = ValueOf(GetUsersByGuids(*store_, {a.Guid, c.Guid, NewGUID()}));
  ASSERT_EQ(byGuid.size(), 2u);
  EXPECT_EQ(byGuid.at(c.Guid).Id, c.Id);
  auto byEmail = ValueOf(GetUsersByEmails(*store_, {"shared@example.com", "a@example.com", "x@example.com"}));
  ASSERT_EQ(byEmail.size(), 2u);
  EXPECT_EQ(byEmail.at("a@example.com").Id, a.Id);
  EXPECT_EQ(ValueOf(GetUserByEmail(*store_, "shared@example.com")).Id, c.Id);

  auto admins = ValueOf(GetAdminUsers(*store_));
  // b is an administrator too but is locked, so just a is returned. CountUsersWithRole below does
  // include b and gives 2.
  ASSERT_EQ(admins.size(), 1u);
  EXPECT_EQ(admins[0].Id, a.Id);
  EXPECT_EQ(ValueOf(CountUsers(*store_)), 3);
  EXPECT_EQ(ValueOf(CountUsersWithRole(*store_, auth::authroles::AuthRoleAdministrator)), 2);
  EXPECT_EQ(ValueOf(CountLockedUsers(*store_)), 1);
  // An empty role list means no roles, not all of them, so nobody is counted.
  EXPECT_EQ(ValueOf(CountUnlockedUsersWithRoles(*store_, {})), 0);
  // Of a, b and c, b is locked, which leaves one administrator and one publisher.
  EXPECT_EQ(ValueOf(CountUnlockedUsersWithRoles(
                *store_, {auth::authroles::AuthRoleAdministrator, auth::authroles::AuthRolePublisher})),
            2);
}

TEST_P(UsersTest, ListAllUsersOrdersByFoldedNamesThenGuid) {
  // Uses EXPECT_TRUE because a fatal gtest assertion returns without a value and would not compile
  // in a lambda that returns a record.
  auto make = [&](const std::string& key, const std::string& first, const std::string& last) {
    UserRecord u;
    u.ProviderKey = ProviderKey(key);
    u.FirstName = first;
    u.LastName = last;
    EXPECT_TRUE(CreateUserRecord(*store_, u));
    return u;
  };
  // The case of the letters is what makes these names useful. Compared by bytes, "Zed" would come
  // before "young" and "Ann" before "ann"; folded, the last names run xu, young, zed, which gives
  // k3, k2, k1.
  make("k1", "bob", "Zed");
  make("k2", "Ann", "young");
  make("k3", "ann", "Xu");
  std::vector<std::string> keys;
  for (const auto& u : ValueOf(ListAllUsers(*store_))) keys.push_back(u.ProviderKey.String());
  EXPECT_THAT(keys, ::testing::ElementsAre("k3", "k2", "k1"));
}

// NoUsers remembers that users exist, so that it need not count again, but it must not remember
// that there are none, since the next creation would make that answer stale.
TEST_P(UsersTest, NoUsersCachesOnceUsersAreKnown) {
  EXPECT_TRUE(ValueOf(NoUsers(*store_)));
  EXPECT_TRUE(ValueOf(NoUsers(*store_)));
  UserRecord a = MakeUser("a");
  MakeUser("b");
  // This call sees the users and sets the flag that the deletions below go around.
  EXPECT_FALSE(ValueOf(NoUsers(*store_)));
  // Deleted behind the store's back: the flag still says users exist.
  ASSERT_TRUE(store_->Exec(store_->Rebind("DELETE FROM users WHERE id = ?"), a.Id));
  // Raw SQL empties the table without going through RemoveUserById, the call that would clear the
  // flag.
  ASSERT_TRUE(store_->Exec("DELETE FROM users"));
  EXPECT_FALSE(ValueOf(NoUsers(*store_)));
  // A transaction's store has a flag of its own and counts.
  auto tx = ValueOf(store_->BeginTransaction());
  EXPECT_TRUE(ValueOf(NoUsers(*tx)));
  Status done = Ok();
  tx->CompleteTransaction(&done);
  // Removal clears the flag, even when the user is missing.
  EXPECT_EQ(ApiCode(RemoveUserById(*store_, a.Id).error()), 4);
  // With the flag cleared, the table is looked at again and found empty.
  EXPECT_TRUE(ValueOf(NoUsers(*store_)));
}

// Both users get the same set of dependent rows, so each table can show two things at once: the
// removed user's rows are gone and the other user's are untouched.
TEST_P(UsersTest, RemovalTakesEverythingThatHangsOnTheUser) {
  UserRecord gone = MakeUser("gone");
  UserRecord kept = MakeUser("kept");
  // The group and the item serve both users. The item belongs to kept, so removing gone takes away
  // a permission on it but not the item itself.
  GroupRecord group;
  group.ProviderKey = ProviderKey("g");
  group.Name = "g";
  ASSERT_TRUE(CreateGroupRecord(*store_, group));
  AppRecord app = MakeApp(kept.PrincipalId, "app");

  for (const UserRecord* u : {&gone, &kept}) {
    APIKeyRecord key;
    key.Name = "k";
    key.UserId = u->Id;
    key.UserRole = "viewer";
    ASSERT_TRUE(CreateKey(*store_, key));
    ASSERT_TRUE(SetKeyScopes(*store_, key.Id, {"read"}));
    CookieRecord cookie;
    cookie.CookieKey = "cookie-" + u->ProviderKey.String();
    cookie.UserId = u->Id;
    cookie.ExpiresTime = IdentityNow() + std::chrono::hours(1);
    ASSERT_TRUE(CreateCookieRecord(*store_, cookie));
    ASSERT_TRUE(AddTempPassword(*store_, u->Id, "tmp", std::chrono::hours(1)));
    ASSERT_TRUE(AddResetPasswordToken(*store_, u->Id, "tmp", std::chrono::hours(1)));
    ASSERT_TRUE(UpsertUserPreferences(*store_, u->Id, std::make_shared<UserPreferencesRecord>()));
    ASSERT_TRUE(SetRefreshToken(*store_, u->Id, "refresh"));
    ASSERT_TRUE(AddGroupMember(*store_, group.Id, u->Id));
    // A token starts without a user and gets one when it is claimed, so it has to be created
    // before ClaimToken can tie it to u.
    TokenRecord token;
    token.Token = "token-" + u->ProviderKey.String();
    ASSERT_TRUE(CreateToken(*store_, token));
    ASSERT_TRUE(ClaimToken(*store_, u->Id, token.Token));
    Permit(u->PrincipalId, app.Id, "viewer");
    ASSERT_TRUE(store_->Exec(store_->Rebind("INSERT INTO bookmarks (content_guid, user_id) VALUES (?, ?)"), app.Guid,
                             u->Id));
    ASSERT_TRUE(store_->Exec(store_->Rebind("INSERT INTO oauth_integration_permissions (oauth_integration_guid, "
                                            "user_guid) VALUES (?, ?)"),
                             ValueOf(InsertIntegration()), u->Guid));
  }

  ASSERT_TRUE(RemoveUserById(*store_, gone.Id));
  EXPECT_EQ(ApiCode(GetUserRecord(*store_, gone.Id)), 4);
  // The user's principal has its own row and must go with the user.
  EXPECT_EQ(ApiCode(GetPrincipalRecord(*store_, gone.PrincipalId)), 4);
  // The tables that name the user by id. One row per user went into each, so 0 and 1 are the exact
  // numbers expected.
  for (const char* table : {"api_keys", "cookies", "temp_passwords", "reset_password_tokens", "user_preferences",
                            "refresh_tokens", "groups_users", "tokens", "bookmarks"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(Count(Sprintf("SELECT COUNT(*) FROM %s WHERE user_id = %d", table, gone.Id)), 0);
    EXPECT_EQ(Count(Sprintf("SELECT COUNT(*) FROM %s WHERE user_id = %d", table, kept.Id)), 1);
  }
  // These three tables do not name the user by id but by key, principal or GUID, so the total is
  // counted: two rows went in, and one should be left.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM api_key_scopes"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM permissions"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_integration_permissions"), 1);
}

// Principals can exist without a user. Removing one takes its own permissions and leaves those of
// another principal on the same item.
TEST_P(UsersTest, APrincipalGoesWithItsPermissionsOnly) {
  UserRecord owner = MakeUser("owner");
  AppRecord app = MakeApp(owner.PrincipalId, "app");
  PrincipalRecord a = ValueOf(AddPrincipal(*store_));
  PrincipalRecord b = ValueOf(AddPrincipal(*store_));
  EXPECT_NE(a.Id, b.Id);
  EXPECT_EQ(ValueOf(GetPrincipalRecord(*store_, a.Id)).Id, a.Id);
  Permit(a.Id, app.Id, "viewer");
  // A second permission on the same item, so that a removal by item instead of by principal would
  // show up in the counts.
  Permit(b.Id, app.Id, "editor");
  ASSERT_TRUE(RemovePrincipal(*store_, a.Id));
  EXPECT_EQ(ApiCode(GetPrincipalRecord(*store_, a.Id)), 4);
  EXPECT_EQ(Count(Sprintf("SELECT COUNT(*) FROM permissions WHERE principal_id = %d", a.Id.Int64())), 0);
  EXPECT_EQ(Count(Sprintf("SELECT COUNT(*) FROM permissions WHERE principal_id = %d", b.Id.Int64())), 1);
  // A permission needs a principal that exists.
  EXPECT_FALSE(store_->Exec(store_->Rebind("INSERT INTO permissions (principal_id, app_id, app_role) VALUES (?, ?, ?)"),
                            a.Id, app.Id, "viewer"));
}

// The item is deleted with plain SQL, so it is the database schema, not store code, that has to
// clear the permissions and bookmarks.
TEST_P(UsersTest, PermissionsAndBookmarksGoWithTheirContentItem) {
  UserRecord u = MakeUser("u");
  AppRecord gone = MakeApp(u.PrincipalId, "gone");
  AppRecord kept = MakeApp(u.PrincipalId, "kept");
  for (const AppRecord* a : {&gone, &kept}) {
    Permit(u.PrincipalId, a->Id, "owner");
    ASSERT_TRUE(store_->Exec(store_->Rebind("INSERT INTO bookmarks (content_guid, user_id) VALUES (?, ?)"), a->Guid,
                             u.Id));
  }
  // A bookmark of an item that does not exist, or a second one, is refused.
  EXPECT_FALSE(store_->Exec(store_->Rebind("INSERT INTO bookmarks (content_guid, user_id) VALUES (?, ?)"), NewGUID(),
                            u.Id));
  EXPECT_FALSE(store_->Exec(store_->Rebind("INSERT INTO bookmarks (content_guid, user_id) VALUES (?, ?)"), kept.Guid,
                            u.Id));
  ASSERT_TRUE(store_->Exec(store_->Rebind("DELETE FROM apps WHERE id = ?"), gone.Id));
  // Each table held two rows, one per item. The last check confirms that the permission still
  // there is the one for kept.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM permissions"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bookmarks"), 1);
  EXPECT_EQ(Count(Sprintf("SELECT COUNT(*) FROM permissions WHERE app_id = %d", kept.Id)), 1);
}

// Unlike CreateUserRecord, RemoveUserById accepts the store of an open transaction. Its deletions
// then last only if the caller commits.
TEST_P(UsersTest, RemovalInsideACallersTransactionIsTheCallersToUndo) {
  UserRecord u = MakeUser("pk");
  auto tx = ValueOf(store_->BeginTransaction());
  ASSERT_TRUE(RemoveUserById(*tx, u.Id));
  // CompleteTransaction rolls back when the status it is given holds an error, which brings the
  // user back.
  Status rollback = Unexpected(errors::New("changed my mind"));
  tx->CompleteTransaction(&rollback);
  EXPECT_EQ(ValueOf(GetUserRecord(*store_, u.Id)).Id, u.Id);
}

// With this setting on, creating a user also makes an API key. The two belong together: if the
// creation fails, neither user nor principal may remain.
TEST_P(UsersTest, InsecureDefaultKeyIsMadeInTheSameTransaction) {
  SetIdentitySettingsSource([] {
    IdentitySettings s;
    // Cost 4 is the lowest that bcrypt accepts, which keeps hashing quick.
    s.APIKeyBcryptCost = 4;
    s.InsecureDefaultUserAPIKey = true;
    return s;
  });
  // The role is left blank on purpose; the key made for the user still gets "viewer".
  UserRecord u = MakeUser("pk", "ann", "");
  // The key is the MD5 digest of the username in hex.
  APIKeyRecord key = ValueOf(GetKeyByKey(*store_, "7ebcec8c714fde3f566ef9cbb11964f6"));
  EXPECT_EQ(key.UserId, u.Id);
  EXPECT_EQ(key.Name, "default");
  EXPECT_EQ(key.UserRole, "viewer");

  int64_t principals = Principals();
  UserRecord bad;
  bad.ProviderKey = ProviderKey("bad");
  // A name that is no known role makes the creation fail. The principal count, taken just before,
  // shows that the rollback was complete.
  bad.UserRole = "superuser";
  Status s = CreateUserRecord(*store_, bad);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "Unrecognized auth role.");
  EXPECT_EQ(ApiCode(GetUserByProviderKey(*store_, ProviderKey("bad"))), 4);
  EXPECT_EQ(Principals(), principals);
}

// Preferences that are missing or cannot be read leave the pointer null and the user is still
// returned. Just a missing user is an error.
TEST_P(UsersTest, PreferencesAreAttachedOnlyWhenReadable) {
  UserRecord u = MakeUser("pk");
  EXPECT_EQ(ValueOf(GetUserRecordWithPreferences(*store_, u.Id)).Preferences, nullptr);
  auto prefs = std::make_shared<UserPreferencesRecord>();
  prefs->HideJumpStart = NullBool{true, true};
  ASSERT_TRUE(UpsertUserPreferences(*store_, u.Id, prefs));
  auto with = ValueOf(GetUserRecordWithPreferences(*store_, u.Id));
  ASSERT_NE(with.Preferences, nullptr);
  EXPECT_EQ(with.Preferences->HideJumpStart, (NullBool{true, true}));
  // Writes JSON that parses but holds text where a boolean belongs, so the record cannot be read
  // from it. The lookup must still succeed.
  ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE user_preferences SET preferences = ? WHERE user_id = ?"),
                           std::string("{\"hide_jump_start\":\"yes\"}"), u.Id));
  EXPECT_EQ(ValueOf(GetUserRecordWithPreferences(*store_, u.Id)).Preferences, nullptr);
  EXPECT_EQ(ApiCode(GetUserRecordWithPreferences(*store_, 999)), 4);
}

TEST_P(UsersTest, ActiveUsersAreCountedByRoleWithinTheWindow) {
  TimePoint now = TimePoint(std::chrono::seconds(1'800'000'000));
  // Makes a user and marks it active the given time before now. The clock is moved just for the
  // mark and then reset, so the user's own creation runs on the normal clock.
  auto activeAt = [&](const std::string& key, const std::string& role, std::chrono::hours ago) {
    UserRecord u = MakeUser(key, key, role);
    SetIdentityClockForTesting([t = now - ago] { return t; });
    EXPECT_TRUE(MarkUserActivity(*store_, u.Id));
    SetIdentityClockForTesting(nullptr);
  };
  activeAt("admin", "administrator", std::chrono::hours(1));
  activeAt("pub", "publisher", std::chrono::hours(24 * 3));
  activeAt("old", "publisher", std::chrono::hours(24 * 40));
  // Has no role, yet is counted in the third number below. The "never" user does have the viewer
  // role but no activity, so it appears in none of the windows.
  activeAt("view", "", std::chrono::hours(2));
  MakeUser("never", "never", "viewer");
  // The windows are measured back from the current time, so the clock is fixed at the moment the
  // activity ages were subtracted from.
  SetIdentityClockForTesting([now] { return now; });
  // One day covers admin (1 hour) and view (2 hours). Seven days add pub at 3 days, and 90 days
  // add old at 40 days, so the middle number goes 0, 1, 2.
  EXPECT_EQ(ValueOf(CountActiveUsersByRole(*store_, 1)), (ActiveUserCounts{1, 0, 1}));
  EXPECT_EQ(ValueOf(CountActiveUsersByRole(*store_, 7)), (ActiveUserCounts{1, 1, 1}));
  EXPECT_EQ(ValueOf(CountActiveUsersByRole(*store_, 90)), (ActiveUserCounts{1, 2, 1}));
}

// gtest runs no TEST_P case without an instantiation, so this line is what makes the UsersTest
// cases above run.
HALYARD_INSTANTIATE_BACKENDS(UsersTest);

TEST(UserRecordValues, NamesForPagesAndTheAuditLog) {
  GUID guid = ValueOf(GUIDFromString("6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab"));
  GUID reserved = ValueOf(GUIDFromString("ffffffff-ffff-ffff-ffff-ffffffffffff"));
  // The display name uses the name parts that are set, then the username, then nothing. The audit
  // name joins both parts with a space even if they are blank, so "" and "Lee" give " Lee (alee)".
  // Without a username it shows the GUID, and a nil or all-ones GUID gives "Unknown User".
  struct Case {
    std::string first, last, username;
    GUID guid;
    std::string display, audit;
  } cases[] = {
      {"Ann", "Lee", "alee", guid, "Ann Lee", "Ann Lee (alee)"},
      {"", "Lee", "alee", guid, "Lee", " Lee (alee)"},
      {"Ann", "", "alee", guid, "Ann", "Ann  (alee)"},
      {"", "", "alee", guid, "alee", "  (alee)"},
      {"Ann", "Lee", "", NilGUID, "Ann Lee", "Unknown User"},
      {"Ann", "Lee", "", reserved, "Ann Lee", "Unknown User"},
      {"", "", "", guid, "", "  (guid: 6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.audit);
    UserRecord u;
    u.FirstName = c.first;
    u.LastName = c.last;
    u.Username = c.username;
    u.Guid = c.guid;
    EXPECT_EQ(u.DisplayName(), c.display);
    EXPECT_EQ(u.AuditDisplayName(), c.audit);
  }
}

TEST(UserRecordValues, AuditIdentityAndActor) {
  UserRecord u;
  u.Id = 7;
  u.Username = "ann";
  u.UserRole = "publisher";
  AuditActionObject o = u.AsAuditObject();
  EXPECT_EQ(o.ObjectId, 7);
  EXPECT_EQ(o.ObjectType, "user");
  // The GUID is nil here, but a username is present and is used first, so the result is not
  // "Unknown User". The two blanks are the joining space and the one before the bracket.
  EXPECT_EQ(o.ObjectDesc, "  (ann)");
  auto fields = u.AuditLogFields();
  // The log fields print a nil GUID as zeros, whereas the actor below carries it as a null value.
  EXPECT_EQ(fields.at("user_guid").String(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(fields.at("user_role").String(), "publisher");
  AuditLogActor actor = UserToAuditLogActor(u);
  EXPECT_EQ(actor.Id, 7);
  EXPECT_FALSE(actor.Guid.Valid);
  EXPECT_EQ(actor.Description, "  (ann)");
  u.Guid = NewGUID();
  EXPECT_TRUE(UserToAuditLogActor(u).Guid.Valid);
}

TEST(UserRecordValues, PrivilegesFollowTheExactRoleText) {
  // Roles are matched letter by letter: "Administrator" grants nothing. Of the two privileges, a
  // publisher has PublishApps but not ViewApps.
  struct Case {
    std::string role;
    bool viewApps;
    bool publishApps;
  } cases[] = {
      {"administrator", true, true},
      {"Administrator", false, false},
      {"publisher", false, true},
      {"", false, false},
      {"superuser", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    UserRecord u;
    u.UserRole = c.role;
    // Every case is locked, and the administrator still gets both privileges: HasPrivilege answers
    // from the role and does not take the lock into account.
    u.Locked = true;
    EXPECT_EQ(u.HasPrivilege(auth::AuthPrivilege::ViewApps), c.viewApps);
    EXPECT_EQ(u.HasPrivilege(auth::AuthPrivilege::PublishApps), c.publishApps);
  }
}

// ImmutableFieldsChanged reports a difference in Confirmed, while email, role and lock may differ
// without being reported.
TEST(UserRecordValues, OnlyConfirmationIsImmutable) {
  UserRecord a;
  UserRecord b;
  b.Email = "x";
  b.UserRole = "administrator";
  b.Locked = true;
  EXPECT_FALSE(a.ImmutableFieldsChanged(b));
  b.Confirmed = true;
  EXPECT_TRUE(a.ImmutableFieldsChanged(b));
}

}  // namespace
}  // namespace halyard::store
