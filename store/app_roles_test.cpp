/*
 * Checks the role queries and changes of the store against real rows: who may do what with an
 * item, which users and groups hold roles on it, and what transfer and removal leave behind. A
 * test builds users, groups and items through fixture helpers, writes permission rows, calls the
 * function under test and then reads the stored state back, so a wrong write shows even when the
 * call reports success. Failures are told apart by API error code or by message. The removal
 * fixture extends the role fixture with one row in each table that names an item and finds those
 * tables in the database's own catalog. The suites are parameterized and instantiated over the
 * store's backends at the end.
 */
#include "store/app_roles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <map>
#include <set>
#include <thread>

#include "store/groups.h"
#include "store/testing/content_test_fixture.h"
#include "store/testing/identity_rows_for_test.h"

namespace halyard::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Adds short builders to the content fixture, which supplies the store, the default owner owner_
// and helpers such as NewApp, MakeUser and Permit. Items from NewApp count as "acl" items here:
// several tests rely on them granting a stranger nothing.
class AppRolesTest : public testing::ContentTest {
 protected:
  // A stored group with the given members; its principal for permissions.
  GroupRecord Group(const std::string& name, std::initializer_list<const UserRecord*> members) {
    // The insert yields only a key, so the record is read back at the end to get the PrincipalId
    // that permission rows need and the ProviderKey that callbacks receive. Members are added
    // before that read.
    auto key = testing::InsertGroup(*store_, name);
    for (const UserRecord* u : members) testing::AddMember(*store_, key, testing::RowKey{u->Id, u->Guid});
    return testing::ValueOf(GetGroupRecord(*store_, GroupRecordId(key.Id)));
  }
  // Leaves the role and AuthUserId unset, so a role seen after FillAppRolesForUser was put there
  // by that call.
  AuthAppRecord Auth(const AppRecord& app) {
    AuthAppRecord a;
    a.App = app;
    return a;
  }
  // NewApp stores the item first; the access type takes effect for queries only through the update
  // that follows. The returned copy matches the stored row in that field.
  AppRecord Open(const std::string& name, const std::string& access) {
    AppRecord app = NewApp(name);
    app.AccessType = access;
    EXPECT_TRUE(UpdateAppRecord(*store_, app));
    return app;
  }
  // Keeps the order of the input, so callers can check order with ElementsAre or ignore it with
  // UnorderedElementsAre.
  static std::vector<std::string> Usernames(const std::vector<UserRecord>& users) {
    std::vector<std::string> out;
    for (const auto& u : users) out.push_back(u.Username);
    return out;
  }
};

// Runs on records built in memory, since UserHasRole reads no rows. The cases follow the order of
// the decision: owner first, then a recognized role, then the access type. "none" is a recognized
// role and so refuses even on an "all" item, whereas "boss" is not and falls through to the access
// type, which grants viewing on "all" and refuses on "acl".
TEST_P(AppRolesTest, AccessDecisionFollowsOwnerRowThenAccessType) {
  UserRecord alice = MakeUser("alice");
  struct Case {
    std::string name;
    bool owner;
    std::string access;
    std::string role;  // read for alice; "" for none
    AppRole asked;
    bool want;
  } cases[] = {
      {"owner without a row", true, "acl", "", AppRole::Owner, true},
      {"viewer row asked editor", false, "acl", "viewer", AppRole::Editor, false},
      {"viewer row asked viewer", false, "acl", "viewer", AppRole::Viewer, true},
      {"editor row asked viewer", false, "acl", "editor", AppRole::Viewer, true},
      {"no row on logged_in asked viewer", false, "logged_in", "", AppRole::Viewer, true},
      {"no row on logged_in asked editor", false, "logged_in", "", AppRole::Editor, false},
      {"no row on acl", false, "acl", "", AppRole::Viewer, false},
      {"stored none on all", false, "all", "none", AppRole::Viewer, false},
      {"unknown name falls through", false, "all", "boss", AppRole::Viewer, true},
      {"unknown name on acl", false, "acl", "boss", AppRole::Viewer, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthAppRecord a;
    // Ownership is a matter of the item's principal, not of the role field: the owner case passes
    // with an empty role.
    a.App.PrincipalId = c.owner ? alice.PrincipalId : owner_.PrincipalId;
    a.App.AccessType = c.access;
    a.Role.Role = c.role;
    // Marks the role as read for alice. Without a matching id the role would be ignored, which the
    // block after the loop checks with owner_'s id.
    a.AuthUserId = alice.Id;
    EXPECT_EQ(UserHasRole(a, alice, c.asked), c.want);
  }
  // A role read for someone else is not alice's.
  AuthAppRecord other;
  other.App.PrincipalId = owner_.PrincipalId;
  other.App.AccessType = "acl";
  other.Role.Role = "owner";
  // The role says "owner" but belongs to another user's lookup, so for alice only the "acl" access
  // type is left, and that refuses.
  other.AuthUserId = owner_.Id;
  EXPECT_FALSE(UserHasRole(other, alice, AppRole::Viewer));
}

// Covers each source of a role. For both, the group's editor beats alice's own viewer; open has no
// row and gets viewer by default; on openViewer her owner row beats that default; closed has
// neither and gives "none"; mine gives owner although her row there says viewer.
TEST_P(AppRolesTest, EffectiveRoleIsTheStrongestOfRowsAndDefault) {
  UserRecord alice = MakeUser("alice");
  GroupRecord editors = Group("editors", {&alice});
  AppRecord both = NewApp("both");
  Permit(alice.PrincipalId, both.Id, "viewer");
  Permit(editors.PrincipalId, both.Id, "editor");
  AppRecord open = Open("open", "logged_in");
  AppRecord openViewer = Open("open-viewer", "all");
  Permit(alice.PrincipalId, openViewer.Id, "owner");
  AppRecord closed = NewApp("closed");
  AppRecord mine = NewApp("mine");
  // Ownership changes only in the local copy until UpdateAppRecord stores it.
  mine.PrincipalId = alice.PrincipalId;
  ASSERT_TRUE(UpdateAppRecord(*store_, mine));
  Permit(alice.PrincipalId, mine.Id, "viewer");

  // One call resolves a mixed list, and the roles must land on the records in the order given, as
  // the ElementsAre below compares by position.
  std::vector<AuthAppRecord> list{Auth(both), Auth(open), Auth(openViewer), Auth(closed), Auth(mine)};
  ASSERT_TRUE(FillAppRolesForUser(*store_, list, alice));
  std::vector<std::string> roles;
  for (const auto& a : list) roles.push_back(a.Role.Role);
  EXPECT_THAT(roles, ElementsAre("editor", "viewer", "owner", "none", "owner"));

  // The same item gave "none" above, so the error comes from this row alone: an unknown stored
  // name fails the call instead of counting as no role.
  Permit(alice.PrincipalId, closed.Id, "boss");
  std::vector<AuthAppRecord> bad{Auth(closed)};
  Status s = FillAppRolesForUser(*store_, bad, alice);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "Unrecognized app role.");

  // Only others' items are looked up: an owner's is the owner's whatever its rows hold.
  Permit(editors.PrincipalId, mine.Id, "boss");
  // Alice is a member of editors, so the "boss" row would fail the call if her own item's rows
  // were read. Success shows that they are not.
  std::vector<AuthAppRecord> own{Auth(mine)};
  ASSERT_TRUE(FillAppRolesForUser(*store_, own, alice));
  EXPECT_EQ(own[0].Role.Role, "owner");
}

// Bob holds a row of his own and is also in team, while carol reaches app through team alone.
// Carol's owner row is on the other item. Only direct rows on app may show up among its users, so
// the expected list is alice and bob.
TEST_P(AppRolesTest, UsersAndGroupsOfAnItemCarryTheirRowsRoles) {
  UserRecord alice = MakeUser("alice"), bob = MakeUser("bob"), carol = MakeUser("carol");
  GroupRecord team = Group("team", {&bob, &carol});
  AppRecord app = NewApp("app");
  AppRecord other = NewApp("other");
  Permit(alice.PrincipalId, app.Id, "owner");
  Permit(bob.PrincipalId, app.Id, "viewer");
  Permit(team.PrincipalId, app.Id, "editor");
  Permit(carol.PrincipalId, other.Id, "owner");

  std::map<std::string, std::string> users;
  for (const auto& u : testing::ValueOf(GetAppUsers(*store_, app.Id))) users[u.User.Username] = u.Role.Role;
  EXPECT_EQ(users, (std::map<std::string, std::string>{{"alice", "owner"}, {"bob", "viewer"}}));
  // Counts only a user's own row that names "owner". Bob's viewer row and the team's editor row do
  // not qualify, unlike in ListAppCollaborators, which takes editors and groups too.
  EXPECT_THAT(Usernames(testing::ValueOf(GetAppCollaborators(*store_, app.Id))), ElementsAre("alice"));

  auto groups = testing::ValueOf(GetAppGroups(*store_, app.Id));
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].Role.Role, "editor");
  // An absent member list means "not loaded", which differs from a loaded group with no members.
  // FillGroupMembers turns the one into the other.
  EXPECT_FALSE(groups[0].Group.Users.has_value());
  ASSERT_TRUE(FillGroupMembers(*store_, groups));
  EXPECT_THAT(Usernames(*groups[0].Group.Users), UnorderedElementsAre("bob", "carol"));

  EXPECT_EQ(testing::ValueOf(GetAppOwner(*store_, app.Id)).Id, owner_.Id);
  // Ids this far past the last one created have no row; the other tests use the same offset for an
  // unknown item.
  EXPECT_EQ(testing::ApiCode(GetAppOwner(*store_, app.Id + 100)), 4);
  EXPECT_THAT(testing::ValueOf(GetOwnedAppGuids(*store_, owner_.Id)), UnorderedElementsAre(app.Guid, other.Guid));
  // Alice has a row naming "owner" on app, yet owns nothing: ownership here means the item's owner
  // principal, not a permissions row.
  EXPECT_THAT(testing::ValueOf(GetOwnedAppGuids(*store_, alice.Id)), IsEmpty());
}

// Alice qualifies twice as collaborator, by her own editor row and through team, and dave twice as
// viewer, by his own row and through readers. Each must be listed once.
TEST_P(AppRolesTest, UsersByRoleCountEachUserOnceThroughTheCallback) {
  UserRecord alice = MakeUser("alice"), bob = MakeUser("bob"), carol = MakeUser("carol"), dave = MakeUser("dave");
  // Both groups are stored without members, so any member in a result can have come only from the
  // callback.
  GroupRecord team = Group("team", {});
  GroupRecord readers = Group("readers", {});
  AppRecord app = NewApp("app");
  Permit(team.PrincipalId, app.Id, "editor");
  Permit(readers.PrincipalId, app.Id, "viewer");
  Permit(alice.PrincipalId, app.Id, "editor");
  Permit(dave.PrincipalId, app.Id, "viewer");
  // Records the groups the callback is asked about, to check that groups whose role does not match
  // are not expanded.
  std::vector<std::string> asked;
  ListAppUsersCallback members = [&](const ProviderKey& key) -> Result<std::vector<UserRecord>> {
    asked.push_back(key.String());
    if (key == team.ProviderKey) return std::vector<UserRecord>{alice, bob, carol};
    return std::vector<UserRecord>{dave};
  };
  EXPECT_THAT(Usernames(testing::ValueOf(ListAppCollaborators(*store_, app.Id, members))),
              UnorderedElementsAre("alice", "bob", "carol"));
  // Only team holds editor; expanding readers as well would cost a needless lookup and add its key
  // here. This check has to come before the viewers call, which appends to the same list.
  EXPECT_THAT(asked, ElementsAre(team.ProviderKey.String()));
  // Viewers are those whose row names exactly "viewer". Alice, bob and carol could view as editors
  // too, but are not listed.
  EXPECT_THAT(Usernames(testing::ValueOf(ListAppACLViewers(*store_, app.Id, members))), ElementsAre("dave"));

  ListAppUsersCallback failing = [](const ProviderKey&) -> Result<std::vector<UserRecord>> {
    return Unexpected(errors::New("directory down"));
  };
  // A failing callback fails the whole call with its own error, so a caller never takes a partial
  // list for a complete one.
  auto r = ListAppCollaborators(*store_, app.Id, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "directory down");
  EXPECT_EQ(testing::ApiCode(ListAppCollaborators(*store_, app.Id + 100, members)), 4);
}

// Keys that share their first bytes, end early or hold bytes past ASCII
// still sort as their bytes do, and of one key the last met is listed.
TEST_P(AppRolesTest, UsersByRoleComeInKeyOrderWithTheLastOfAKey) {
  GroupRecord team = Group("team", {});
  AppRecord app = NewApp("app");
  Permit(team.PrincipalId, app.Id, "editor");
  // The users exist only in memory. Sorting goes by key, and the name serves to tell two users
  // with the same key apart.
  auto user = [](const std::string& key, const std::string& name) {
    UserRecord u;
    u.ProviderKey = ProviderKey(key);
    u.Username = name;
    return u;
  };
  ListAppUsersCallback members = [&](const ProviderKey&) -> Result<std::vector<UserRecord>> {
    // Given out of order on purpose. "groupmember" is a prefix of three other keys and must
    // precede them; '-' (0x2d) sorts before 's' (0x73), so "groupmember-b" precedes
    // "groupmembers". Byte 0xc3 is above 'o' (0x6f) only when compared as unsigned; as a signed
    // char it would be negative and put "accented" right after "g".
    return std::vector<UserRecord>{user("h", "h"),
                                   user("groupmember-a", "first a"),
                                   user("gr\xc3\xb3up", "accented"),
                                   user("groupmembers", "members"),
                                   user("groupmember-b", "b"),
                                   user("groupmember", "member"),
                                   user("groupmember-a", "last a"),
                                   user("g", "g")};
  };
  // Of the two entries with key "groupmember-a" the later one, "last a", is kept, at the place its
  // key sorts to.
  EXPECT_THAT(Usernames(testing::ValueOf(ListAppCollaborators(*store_, app.Id, members))),
              ElementsAre("g", "member", "last a", "b", "members", "accented", "h"));
}

// Takes one row through its life: inserted, changed in place, emptied, given an unknown name,
// removed, and then staged in a transaction that is rolled back.
TEST_P(AppRolesTest, PermissionRowsAreUpsertedChangedAndRemoved) {
  UserRecord alice = MakeUser("alice");
  AppRecord app = NewApp("app");
  auto first = testing::ValueOf(UpsertPermission(*store_, app.Id, alice.PrincipalId, "viewer"));
  EXPECT_TRUE(first.WasCreated);
  EXPECT_GT(first.Id, 0);
  auto second = testing::ValueOf(UpsertPermission(*store_, app.Id, alice.PrincipalId, "editor"));
  EXPECT_FALSE(second.WasCreated);
  // The same id shows that the second call changed the existing row rather than replacing it, so
  // references to the id stay good.
  EXPECT_EQ(second.Id, first.Id);
  EXPECT_EQ(second.AppRole, "editor");
  EXPECT_EQ(testing::ValueOf(GetAppPrincipalRole(*store_, app.Id, alice.PrincipalId)), AppRole::Editor);

  // An empty name is stored and reads back as None. The row still exists, which is why this is no
  // error 4.
  ASSERT_TRUE(UpdateAppPrincipal(*store_, app.Id, alice.PrincipalId, ""));
  EXPECT_EQ(testing::ValueOf(GetAppPrincipalRole(*store_, app.Id, alice.PrincipalId)), AppRole::None);
  // The write accepts any name; an unknown one comes to light only when the role is read.
  ASSERT_TRUE(UpdateAppPrincipal(*store_, app.Id, alice.PrincipalId, "boss"));
  auto bad = GetAppPrincipalRole(*store_, app.Id, alice.PrincipalId);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Unrecognized app role.");

  ASSERT_TRUE(RemovePermission(*store_, app.Id, alice.PrincipalId));
  // With the row gone, each operation reports it under its own code: 4 for reading, 17 for
  // removing, 18 for updating.
  EXPECT_EQ(testing::ApiCode(GetAppPrincipalRole(*store_, app.Id, alice.PrincipalId)), 4);
  EXPECT_EQ(testing::ApiCode(RemovePermission(*store_, app.Id, alice.PrincipalId)), 17);
  EXPECT_EQ(testing::ApiCode(UpdateAppPrincipal(*store_, app.Id, alice.PrincipalId, "viewer")), 18);

  // UpsertPermission opens its own transaction and so must refuse inside this one. The refusal
  // leaves the transaction usable, as the staged upserts below go on in it.
  auto tx = testing::ValueOf(store_->BeginTransaction());
  auto nested = UpsertPermission(*tx, app.Id, alice.PrincipalId, "viewer");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().Message(), "nested transactions are not supported.");
  // Staged in the open transaction instead: a new row, then a changed one,
  // both gone with the rollback.
  auto staged = testing::ValueOf(UpsertPermissionInTransaction(*tx, app.Id, alice.PrincipalId, "viewer"));
  EXPECT_TRUE(staged.WasCreated);
  // The second upsert sees the row staged by the first, though nothing is committed yet, and so
  // reports a change rather than an insert.
  staged = testing::ValueOf(UpsertPermissionInTransaction(*tx, app.Id, alice.PrincipalId, "editor"));
  EXPECT_FALSE(staged.WasCreated);
  EXPECT_EQ(staged.AppRole, "editor");
  // CompleteTransaction goes by the status it is handed: an error makes it roll back. The read
  // through store_ afterwards finds no row, so neither staged write survived.
  Status rollback = Unexpected(errors::New("rolled back"));
  tx->CompleteTransaction(&rollback);
  EXPECT_EQ(testing::ApiCode(GetAppPrincipalRole(*store_, app.Id, alice.PrincipalId)), 4);
  // store_ has no open transaction, and without one there would be nothing to decide the fate of
  // the write.
  EXPECT_FALSE(UpsertPermissionInTransaction(*store_, app.Id, alice.PrincipalId, "viewer"));
}

// Callers racing on a new row: every one succeeds on the same row, exactly
// one inserted it, and one row stays with one of the roles asked for.
TEST_P(AppRolesTest, ConcurrentUpsertsShareOneRow) {
  // The barrier counts on exactly this many arrivals; with fewer threads than that, those waiting
  // would never be released.
  constexpr int kThreads = 8;
  AppRecord app = NewApp("app");
  for (int round = 0; round < 5; round++) {
    // A new user for each round means that the row does not exist yet, so every round races on an
    // insert and not just on updates.
    UserRecord u = MakeUser("racer" + std::to_string(round));
    // Starts each slot as a failure, so a thread that never stored its result fails the check
    // below. The vector has its full size before the threads start and each writes only its own
    // slot, so no lock is needed.
    std::vector<Result<PermissionRecord>> got(kThreads, Unexpected(errors::New("not run")));
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
      // The index is copied because the loop goes on changing it while threads run. The rest is
      // captured by reference and outlives the threads, which are joined within the round.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        got[i] = UpsertPermission(*store_, app.Id, u.PrincipalId, i % 2 == 0 ? "viewer" : "editor");
      });
    }
    for (auto& t : threads) t.join();
    int created = 0;
    for (const auto& r : got) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Id, got[0]->Id);
      created += r->WasCreated ? 1 : 0;
    }
    // If two callers took themselves for the creator, or none did, the sum would be 2 or more, or
    // 0.
    EXPECT_EQ(created, 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM permissions WHERE principal_id = " + u.PrincipalId.String()), 1);
    // Which write comes last is not fixed: even threads ask for viewer and odd ones for editor, so
    // either role is right.
    auto role = testing::ValueOf(GetAppPrincipalRole(*store_, app.Id, u.PrincipalId));
    EXPECT_TRUE(role == AppRole::Viewer || role == AppRole::Editor);
  }
}

// An item is found by owner and name together: the name is matched by case, so "Report" misses
// "report", and the right name under another owner misses as well.
TEST_P(AppRolesTest, ItemsAreFoundByOwnerAndNameAndSchedule) {
  AppRecord app = NewApp("report");
  EXPECT_EQ(testing::ValueOf(GetAppByPrincipalAndName(*store_, owner_.PrincipalId, "report")).Id, app.Id);
  EXPECT_EQ(testing::ApiCode(GetAppByPrincipalAndName(*store_, owner_.PrincipalId, "Report")), 4);
  UserRecord alice = MakeUser("alice");
  EXPECT_EQ(testing::ApiCode(GetAppByPrincipalAndName(*store_, alice.PrincipalId, "report")), 4);
  EXPECT_FALSE(testing::ValueOf(AppIsScheduled(*store_, app.Id)));
}

// Rows are written in a different order from the one expected, so the order must come from the
// query: group a was created before b, and x before y.
TEST_P(AppRolesTest, GroupKeysOfAclItemsAtOrAboveARole) {
  GroupRecord a = Group("a", {}), b = Group("b", {});
  AppRecord x = NewApp("x"), y = NewApp("y");
  AppRecord open = Open("open", "all");
  Permit(b.PrincipalId, x.Id, "viewer");
  Permit(a.PrincipalId, y.Id, "owner");
  Permit(a.PrincipalId, x.Id, "editor");
  Permit(b.PrincipalId, y.Id, "none");
  Permit(a.PrincipalId, open.Id, "owner");
  // Gives a on x, a on y, then b on x. The row of b on y says "none", which is below viewer, and
  // the owner row on open is left out because that item is not an "acl" item.
  EXPECT_THAT(testing::ValueOf(GetAppsGroupsKeys(*store_, AppRole::Viewer)),
              ElementsAre(AppGroupPair{x.Id, a.ProviderKey}, AppGroupPair{y.Id, a.ProviderKey},
                          AppGroupPair{x.Id, b.ProviderKey}));
  EXPECT_THAT(testing::ValueOf(GetAppsGroupsKeys(*store_, AppRole::Owner)),
              ElementsAre(AppGroupPair{y.Id, a.ProviderKey}));
}

// Reads the item twice, first without vanity or git rows and then with them, so that both the
// empty and the filled form are covered.
TEST_P(AppRolesTest, FullRecordHoldsUsersGroupsVanitiesAndGit) {
  UserRecord alice = MakeUser("alice");
  GroupRecord team = Group("team", {&alice});
  AppRecord app = NewApp("app");
  Permit(alice.PrincipalId, app.Id, "editor");
  Permit(team.PrincipalId, app.Id, "viewer");
  FullAppRecord bare = testing::ValueOf(GetFullAppRecord(*store_, app.Id));
  // No git row is a null pointer, not an error, so callers must test it before use.
  EXPECT_EQ(bare.Auth.GitRecord, nullptr);
  EXPECT_THAT(bare.Vanities, IsEmpty());

  ASSERT_TRUE(store_->Exec(store_->Rebind("INSERT INTO vanities (app_id, path_prefix) VALUES (?, '/sales/')"), app.Id));
  ASSERT_TRUE(store_->Exec(store_->Rebind("INSERT INTO git (app_id, repository_url, branch, last_known_commit, "
                                          "last_fetched_time, content_path, enabled, last_error) VALUES (?, "
                                          "'https://example.com/r.git', 'main', 'abc', ?, 'sub', ?, '')"),
                           app.Id, IdentityNow(), true));
  FullAppRecord full = testing::ValueOf(GetFullAppRecord(*store_, app.Id));
  EXPECT_EQ(full.Auth.App.Id, app.Id);
  EXPECT_EQ(full.Auth.OwnerUsername.String, "owner");
  ASSERT_EQ(full.Users.size(), 1u);
  EXPECT_EQ(full.Users[0].Role.Role, "editor");
  ASSERT_EQ(full.Groups.size(), 1u);
  ASSERT_TRUE(full.Groups[0].Group.Users.has_value());
  EXPECT_THAT(Usernames(*full.Groups[0].Group.Users), ElementsAre("alice"));
  ASSERT_EQ(full.Vanities.size(), 1u);
  EXPECT_EQ(full.Vanities[0].PathPrefix, "/sales/");
  // The vanity row was inserted with only the item's id and a path, so the GUID here is taken from
  // the item itself.
  EXPECT_EQ(full.Vanities[0].AppGuid, app.Guid);
  ASSERT_NE(full.Auth.GitRecord, nullptr);
  EXPECT_EQ(full.Auth.GitRecord->Branch, "main");
  EXPECT_EQ(full.Auth.GitRecord->ContentPath, "sub");
  EXPECT_TRUE(full.Auth.GitRecord->Enabled);

  EXPECT_EQ(testing::ApiCode(GetFullAppRecord(*store_, app.Id + 100)), 4);
}

// Alice starts with an owner row on the item. Once she owns it that row must go, or she would be
// listed both as owner and as a user with a role.
TEST_P(AppRolesTest, TransferMovesOwnerCollaboratorRowAndOwnVariantsOnly) {
  UserRecord alice = MakeUser("alice"), third = MakeUser("third");
  AppRecord app = NewApp("app");
  Permit(alice.PrincipalId, app.Id, "owner");
  auto variant = [&](const std::string& key, int64_t owner) {
    auto r = store_->Exec(store_->Rebind("INSERT INTO variants (app_id, key, name, created_time, owner_id) VALUES "
                                         "(?, ?, ?, ?, ?)"),
                          app.Id, key, key, IdentityNow(), owner);
    EXPECT_TRUE(r) << r.error().Message();
  };
  // One variant belongs to the previous owner and one to a third user. Only the first may change
  // hands and be returned.
  variant("mine", owner_.Id);
  variant("theirs", third.Id);

  auto changed = testing::ValueOf(TransferApp(*store_, app, alice));
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].Key.String(), "mine");
  // The caller's record is updated along with the stored row, so app can be passed straight to the
  // next transfer.
  EXPECT_EQ(app.PrincipalId, alice.PrincipalId);
  EXPECT_EQ(testing::ValueOf(GetAppOwner(*store_, app.Id)).Id, alice.Id);
  EXPECT_THAT(testing::ValueOf(GetAppUsers(*store_, app.Id)), IsEmpty());
  std::map<std::string, int64_t> owners;
  for (const auto& v : testing::ValueOf(ListAppVariants(*store_, app.Id))) owners[v.Key.String()] = v.OwnerId;
  EXPECT_EQ(owners, (std::map<std::string, int64_t>{{"mine", alice.Id}, {"theirs", third.Id}}));

  // Back again: the former owner had no row, which is no failure.
  ASSERT_TRUE(TransferApp(*store_, app, owner_));
  EXPECT_EQ(testing::ValueOf(GetAppOwner(*store_, app.Id)).Id, owner_.Id);
}

// The failing calls work on copies, so app still describes the stored item for the checks at the
// end.
TEST_P(AppRolesTest, FailedTransferChangesNothing) {
  UserRecord alice = MakeUser("alice");
  AppRecord app = NewApp("app");
  Permit(alice.PrincipalId, app.Id, "owner");
  AppRecord gone = app;
  gone.Id = app.Id + 100;
  EXPECT_EQ(testing::ApiCode(TransferApp(*store_, gone, alice)), 18);
  // An owner without a user row fails before anything is written.
  AppRecord orphan = app;
  // A principal with no user behind it. It is set only in memory; the stored item still has owner_
  // as its owner.
  orphan.PrincipalId = PrincipalRecordId(testing::InsertPrincipal(*store_));
  ASSERT_FALSE(TransferApp(*store_, orphan, alice));
  // The stored owner is unchanged and alice still has her row, although a completed transfer would
  // have removed it.
  EXPECT_EQ(testing::ValueOf(GetAppOwner(*store_, app.Id)).Id, owner_.Id);
  EXPECT_EQ(testing::ValueOf(GetAppUsers(*store_, app.Id)).size(), 1u);
}

// Rows in every table that names a content item, for one item.
class AppRemovalTest : public AppRolesTest {
 protected:
  struct Key {
    std::string Name;
    static constexpr auto Fields() { return std::tuple{util::Column("Name", &Key::Name, "table_name")}; }
  };
  // Receives one catalog row. The Fields names must match the result columns, which is why the
  // SQLite query renames both of its columns to table_name and column_name. Inside this struct
  // util::Column has to be qualified, as plain Column means the struct.
  struct Column {
    std::string Table;
    std::string Name;
    static constexpr auto Fields() {
      return std::tuple{util::Column("Table", &Column::Table, "table_name"),
                        util::Column("Name", &Column::Name, "column_name")};
    }
  };

  void SetUp() override {
    // The base comes first: it sets up the store that the following inserts use. The user,
    // integration and tag are shared by all items a test fills, so removing one item must not take
    // them along.
    AppRolesTest::SetUp();
    alice_ = MakeUser("alice");
    integration_ = testing::InsertIntegration(*store_, "integration");
    int64_t tag = 0;
    ASSERT_TRUE(store_->Get(tag, "INSERT INTO tags (name) VALUES ('t') RETURNING id"));
    tag_ = tag;
  }

  void Run(const std::string& query, std::vector<SqlValue> args) {
    auto r = store_->ExecArgs(store_->Rebind(query), std::move(args));
    // A failed ASSERT returns from this helper only. Fill then goes on with its next insert, so
    // the message includes the query to show which one broke.
    ASSERT_TRUE(r) << query << ": " << r.error().Message();
  }

  // One row of the item in every table that can hold one.
  void Fill(const AppRecord& app, const std::string& tag) {
    // Wrap plain values for the argument lists of Run. The caller's tag goes into tokens, keys and
    // paths to keep two filled items apart: "a" gives "toka", "keya" and "/a/".
    auto I = [](int64_t v) { return SqlValue::Int(v); };
    auto T = [](std::string v) { return SqlValue::Text(std::move(v)); };
    auto G = [](const GUID& g) { return *ToSql(g); };
    auto Now = [] { return *ToSql(IdentityNow()); };
    // Packages and metadata are tied to the item only through this bundle, so the bundle must
    // exist first, and counts by item column cannot see them.
    BundleRecord bundle = NewBundle(app.Id);
    Run("INSERT INTO packages (bundle_id, language, name, version) VALUES (?, 'python', 'numpy', '1')",
        {I(bundle.Id.Int64())});
    Run("INSERT INTO bundle_metadata (bundle_id, name, value) VALUES (?, 'BundleSource', 'git')",
        {I(bundle.Id.Int64())});
    Run("INSERT INTO app_environment (app_id) VALUES (?)", {I(app.Id)});
    Run("INSERT INTO app_environment_variables (app_id, name, value) VALUES (?, 'A', 'sealed')", {I(app.Id)});
    Run("INSERT INTO git (app_id, repository_url, branch, last_known_commit, last_fetched_time, content_path, "
        "enabled, last_error) VALUES (?, 'https://example.com/r', 'main', 'abc', ?, '', ?, '')",
        {I(app.Id), Now(), SqlValue::Bool(true)});
    Permit(alice_.PrincipalId, app.Id, "viewer");
    Run("INSERT INTO permission_requests (app_id, requester_id, app_role, token) VALUES (?, ?, 'viewer', ?)",
        {I(app.Id), I(alice_.Id), T("tok" + tag)});
    int64_t variant = 0;
    // The id is read back because the rendering, schedule and subscription rows below refer to
    // this variant.
    ASSERT_TRUE(store_->Get(variant,
                            store_->Rebind("INSERT INTO variants (app_id, key, name, created_time, owner_id) VALUES "
                                           "(?, ?, 'v', ?, ?) RETURNING id"),
                            app.Id, "key" + tag, IdentityNow(), owner_.Id));
    int64_t rendering = 0;
    ASSERT_TRUE(store_->Get(rendering,
                            store_->Rebind("INSERT INTO renderings (app_id, variant_id, render_time) VALUES (?, ?, ?) "
                                           "RETURNING id"),
                            app.Id, variant, IdentityNow()));
    // Mail sends name the item only through their rendering.
    GUID send;
    ASSERT_TRUE(store_->Get(send,
                            store_->Rebind("INSERT INTO email_sends (rendering_id, sent_at, send_source, success) "
                                           "VALUES (?, ?, 'scheduled', ?) RETURNING guid"),
                            rendering, IdentityNow(), true));
    // Two steps removed from the item: recipient to send, send to rendering. A removal must follow
    // that chain while the rendering rows still exist to lead to it.
    Run("INSERT INTO email_send_recipients (email_send_guid, recipient_user_guid) VALUES (?, ?)",
        {G(send), G(alice_.Guid)});
    Run("INSERT INTO schedule (app_id, variant_id, type, schedule) VALUES (?, ?, 'day', '{}')",
        {I(app.Id), I(variant)});
    // This row and the shares, bookmarks and integration rows name the item by GUID, not by id, so
    // a removal going by app_id alone would leave them behind.
    Run("INSERT INTO schedule_history (schedule_id, app_guid, variant_key, user_guid, change_type, change_time) "
        "VALUES (1, ?, ?, ?, 'create', ?)",
        {G(app.Guid), T("key" + tag), G(alice_.Guid), Now()});
    Run("INSERT INTO subscription (app_id, variant_id, principal_id, include) VALUES (?, ?, ?, ?)",
        {I(app.Id), I(variant), I(alice_.PrincipalId.Int64()), SqlValue::Bool(true)});
    Run("INSERT INTO shares (token, content_guid) VALUES (?, ?)", {T("share" + tag), G(app.Guid)});
    Run("INSERT INTO bookmarks (user_id, content_guid) VALUES (?, ?)", {I(alice_.Id), G(app.Guid)});
    Run("INSERT INTO oauth_associations (oauth_integration_guid, app_guid, created_time) VALUES (?, ?, ?)",
        {G(integration_.Guid), G(app.Guid), Now()});
    Run("INSERT INTO tagmap (app_id, tag_id) VALUES (?, ?)", {I(app.Id), I(tag_)});
    Run("INSERT INTO vanities (app_id, path_prefix) VALUES (?, ?)", {I(app.Id), T("/" + tag + "/")});
    // The job row is the one that outlives the item. Its secret, under the same job key, also
    // names the item but must be removed.
    Run("INSERT INTO jobs (key, app_id) VALUES (?, ?)", {T("job" + tag), I(app.Id)});
    Run("INSERT INTO job_secrets (app_id, job_key, secret, created_time) VALUES (?, ?, 'sealed', ?)",
        {I(app.Id), T("job" + tag), Now()});
  }

  // Every column that names a content item, by table.
  std::vector<Column> ItemColumns() {
    std::vector<Column> cols;
    Status s = IsPostgres()
                   ? store_->Select(cols,
                                    "SELECT table_name, column_name FROM information_schema.columns WHERE "
                                    "table_schema = current_schema() AND column_name IN ('app_id', 'content_guid', "
                                    "'app_guid') ORDER BY table_name")
                   : store_->Select(cols,
                                    "SELECT m.name AS table_name, p.name AS column_name FROM sqlite_master m JOIN "
                                    "pragma_table_info(m.name) p WHERE m.type = 'table' AND p.name IN ('app_id', "
                                    "'content_guid', 'app_guid') ORDER BY m.name");
    EXPECT_TRUE(s) << s.error().Message();
    return cols;
  }

  // Rows of the item per table (table names from the catalog).
  std::map<std::string, int64_t> RowsOf(const AppRecord& app) {
    std::map<std::string, int64_t> out;
    for (const auto& c : ItemColumns()) {
      // Starts at -1, which no count can be, so a read that failed is not mistaken for a table
      // without rows.
      int64_t n = -1;
      // app_id columns hold the numeric id and the others the GUID, so the bound value follows the
      // column's name. Identifiers cannot be bound as parameters, hence the concatenation.
      Status s = c.Name == "app_id"
                     ? store_->Get(n, store_->Rebind("SELECT COUNT(*) FROM " + c.Table + " WHERE app_id = ?"), app.Id)
                     : store_->Get(n, store_->Rebind("SELECT COUNT(*) FROM " + c.Table + " WHERE " + c.Name + " = ?"),
                                   app.Guid);
      EXPECT_TRUE(s) << c.Table << ": " << s.error().Message();
      out[c.Table] = n;
    }
    return out;
  }
  // For tables with no column naming an item, where a removal shows only in the overall count.
  int64_t Total(const std::string& table) { return Count("SELECT COUNT(*) FROM " + table); }

  UserRecord alice_;
  testing::RowKey integration_;
  int64_t tag_ = 0;
};

TEST_P(AppRemovalTest, RemovalLeavesNoRowOfTheItemButItsJobs) {
  AppRecord doomed = NewApp("doomed");
  AppRecord kept = NewApp("kept");
  Fill(doomed, "a");
  Fill(kept, "b");
  auto before = RowsOf(doomed);
  // The fixture must cover every table that names an item, so a new table
  // cannot slip past the removal unnoticed.
  for (const auto& [table, n] : before) EXPECT_GE(n, 1) << "no fixture row in " << table;
  // Taken before the removal, so that the full map can be compared after it: a delete with too
  // wide a condition would lower one of kept's counts.
  const auto keptBefore = RowsOf(kept);
  // Both items were filled alike, so each adds one row to these four tables. After the removal
  // each total must be down by exactly one: no drop means an orphan, and a drop of two means that
  // kept lost its row.
  const int64_t packages = Total("packages"), metadata = Total("bundle_metadata");
  const int64_t sends = Total("email_sends"), recipients = Total("email_send_recipients");

  ASSERT_TRUE(RemoveAppRecord(*store_, doomed.Id));
  // The local record still carries the id and GUID, so rows can be looked for after the item is
  // gone. The expected count is 1 for jobs and 0 for every other table.
  for (const auto& [table, n] : RowsOf(doomed)) EXPECT_EQ(n, table == "jobs" ? 1 : 0) << table;
  EXPECT_EQ(RowsOf(kept), keptBefore);
  EXPECT_EQ(Total("packages"), packages - 1);
  EXPECT_EQ(Total("bundle_metadata"), metadata - 1);
  EXPECT_EQ(Total("email_sends"), sends - 1);
  EXPECT_EQ(Total("email_send_recipients"), recipients - 1);
  // Removal drops the item's tagmap row but not the tag, which kept still uses.
  EXPECT_EQ(Total("tags"), 1);
  EXPECT_EQ(testing::ApiCode(GetAppRecord(*store_, doomed.Id)), 4);
}

TEST_P(AppRemovalTest, UnknownItemChangesNothing) {
  AppRecord app = NewApp("app");
  Fill(app, "a");
  auto before = RowsOf(app);
  // The two entry points report an unknown item differently: 17 by id, 4 by GUID, where the lookup
  // of the item fails first.
  EXPECT_EQ(testing::ApiCode(RemoveAppRecord(*store_, app.Id + 100)), 17);
  EXPECT_EQ(testing::ApiCode(RemoveAppRecordByGuid(*store_, NewGUID())), 4);
  // The item is fully populated, so this comparison would show a row lost from any of the tables
  // that name it.
  EXPECT_EQ(RowsOf(app), before);
  ASSERT_TRUE(RemoveAppRecordByGuid(*store_, app.Guid));
  EXPECT_EQ(testing::ApiCode(GetAppRecord(*store_, app.Id)), 4);
}

// Parameterized tests run only once their suite is instantiated. The derived suite needs a line of
// its own, and the tests declared on AppRolesTest are not repeated under it.
HALYARD_INSTANTIATE_BACKENDS(AppRolesTest);
HALYARD_INSTANTIATE_BACKENDS(AppRemovalTest);

}  // namespace
}  // namespace halyard::store
