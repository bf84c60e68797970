/*
 * Checks how group records are created, looked up, listed, changed and removed, mostly by calling
 * the store functions and then reading the result back through a lookup or a raw row count. Tests
 * declared with TEST_P go through the store_ of the fixture, while the closing TEST works on plain
 * values and needs no store. Data is built in order: users first, then groups that may name a user
 * as owner, then memberships, apps and permissions that refer to both. Several expectations count
 * whole tables, so they hold only if a test starts without rows left by another.
 */
#include "store/groups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "store/errors.h"
#include "store/identity_config.h"
#include "store/testing/identity_test_fixture.h"

namespace halyard::store {
namespace {

using ::testing::ElementsAre;
using testing::ApiCode;
using testing::ValueOf;

class GroupsTest : public testing::IdentityTest {
 protected:
  // CreateGroupRecord fills in the Id, PrincipalId and Guid of the record it is given, so the
  // returned copy can be used for lookups at once. A failure is reported with EXPECT because the
  // fatal ASSERT macros cannot be used in a function that returns a value. An owner of 0 makes a
  // group that listings treat as remote.
  GroupRecord MakeGroup(const std::string& key, const std::string& name, int64_t owner = 0) {
    GroupRecord g;
    g.ProviderKey = ProviderKey(key);
    g.Name = name;
    g.OwnerId = owner;
    Status s = CreateGroupRecord(*store_, g);
    EXPECT_TRUE(s) << s.error().Message();
    return g;
  }
  // Keeps the order of the input, so matching the result with ElementsAre also checks the sort
  // order of a listing.
  static std::vector<std::string> Names(const std::vector<GroupRecord>& groups) {
    std::vector<std::string> names;
    for (const auto& g : groups) names.push_back(g.Name);
    return names;
  }
  int64_t Principals() { return Count("SELECT COUNT(*) FROM principals"); }
};

TEST_P(GroupsTest, CreationFillsTheRecordOrLeavesNoPrincipal) {
  GroupRecord g = MakeGroup("pk", "Analysts");
  EXPECT_GT(g.Id.Int64(), 0);
  EXPECT_GT(g.PrincipalId.Int64(), 0);
  // The high four bits of byte 6 hold the GUID version, so a generated 0x4c, for example, shifts
  // down to 4.
  EXPECT_EQ(g.Guid.Bytes()[6] >> 4, 4);
  EXPECT_FALSE(g.Gid.Valid);

  // The expected code 0 in the last row stands for an error that carries a plain message and no
  // API code of its own.
  struct Case {
    std::string name, key, guid;
    int code;
    std::string message;
  } cases[] = {
      {"blank key", "", "", 130, "The group unique ID cannot be blank."},
      {"duplicate key", "pk", "", 131, "A group using the same unique ID already exists."},
      {"version 1 GUID", "v1", "6f1c2d3e-4a5b-1c6d-8e7f-0123456789ab", 0,
       "not a RFC4122v4 GUID: 6f1c2d3e-4a5b-1c6d-8e7f-0123456789ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken afresh for each case, before the attempt, so that a principal row left behind by a
    // refused group shows up as a difference of one.
    int64_t principals = Principals();
    GroupRecord bad;
    bad.ProviderKey = ProviderKey(c.key);
    // GUIDFromString checks length, dashes and digits but not the version, so the version 1 text
    // parses here and the refusal has to come from CreateGroupRecord. Its byte 6 is 0x1c, which
    // gives version 1.
    if (!c.guid.empty()) bad.Guid = ValueOf(GUIDFromString(c.guid));
    Status s = CreateGroupRecord(*store_, bad);
    // Must be fatal: the lines below read s.error(), which exists only when the call failed.
    ASSERT_FALSE(s);
    EXPECT_EQ(ApiCode(s.error()), c.code);
    EXPECT_EQ(s.error().Message(), c.message);
    EXPECT_EQ(Principals(), principals);
  }
  // The same refusal must also match the DuplicateGroupKey sentinel, so callers can test for it
  // without comparing codes or text.
  GroupRecord dup;
  dup.ProviderKey = ProviderKey("pk");
  EXPECT_TRUE(errors::Is(CreateGroupRecord(*store_, dup).error(), DuplicateGroupKey));

  GroupRecord withGuid;
  withGuid.ProviderKey = ProviderKey("g4");
  withGuid.Guid = ValueOf(GUIDFromString("6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab"));
  withGuid.Gid = NullInt64{5000, true};
  ASSERT_TRUE(CreateGroupRecord(*store_, withGuid));
  GroupRecord clash;
  clash.ProviderKey = ProviderKey("g5");
  // The key is new and no GUID is set, which leaves the Gid 5000 as the only value that can
  // collide with the group above.
  clash.Gid = NullInt64{5000, true};
  EXPECT_TRUE(errors::Is(CreateGroupRecord(*store_, clash).error(), ErrorUniqueConstraint));
}

TEST_P(GroupsTest, LookupsLoadMembersAndOwnerAsTheyPromise) {
  UserRecord owner = MakeUser("owner");
  UserRecord member = MakeUser("member");
  GroupRecord local = MakeGroup("local", "Local", owner.Id);
  GroupRecord remote = MakeGroup("remote", "Remote");
  ASSERT_TRUE(AddGroupMember(*store_, remote.Id, member.Id));

  GroupRecord l = ValueOf(GetGroupRecord(*store_, local.Id));
  // An engaged but empty Users means the members were loaded and there are none; an unset Users,
  // as checked further down, means they were not loaded.
  ASSERT_TRUE(l.Users.has_value());
  EXPECT_TRUE(l.Users->empty());
  ASSERT_NE(l.Owner, nullptr);
  EXPECT_EQ(l.Owner->Id, owner.Id);
  // NullGUIDFromGUID marks its result valid only for a GUID that is not nil, so this also fails if
  // the owner's GUID was never filled in.
  EXPECT_EQ(l.OwnerGuid, NullGUIDFromGUID(owner.Guid));

  GroupRecord r = ValueOf(GetGroupRecordByGuid(*store_, remote.Guid));
  EXPECT_EQ(r.Owner, nullptr);
  EXPECT_FALSE(r.OwnerGuid.Valid);
  EXPECT_TRUE(r.ContainsUserId(member.Id));
  EXPECT_FALSE(r.ContainsUserId(owner.Id));

  EXPECT_FALSE(ValueOf(GetGroupRecordByProviderKey(*store_, ProviderKey("local"), false)).Users.has_value());
  // Asking about membership on a record whose members were not loaded must answer false rather
  // than read an unset optional.
  EXPECT_FALSE(ValueOf(GetGroupRecordByProviderKey(*store_, ProviderKey("local"), false)).ContainsUserId(0));
  EXPECT_TRUE(ValueOf(GetGroupRecordByProviderKey(*store_, ProviderKey("local"), true)).Users.has_value());
  EXPECT_EQ(ValueOf(GetGroupByName(*store_, "Remote")).Id, remote.Id);
  EXPECT_EQ(ValueOf(GetGroupRecordByPrincipalId(*store_, remote.PrincipalId)).Id, remote.Id);

  // Code 4 is the shared answer for a record that does not exist, whichever key the lookup uses.
  EXPECT_EQ(ApiCode(GetGroupRecord(*store_, GroupRecordId(999))), 4);
  EXPECT_EQ(ApiCode(GetGroupRecordByGuid(*store_, NewGUID())), 4);
  EXPECT_EQ(ApiCode(GetGroupRecordByProviderKey(*store_, ProviderKey("x"), true)), 4);
  // Differs from the stored "Remote" only in case, so this pins the name lookup as case-sensitive.
  EXPECT_EQ(ApiCode(GetGroupByName(*store_, "remote")), 4);
  EXPECT_EQ(ApiCode(GetGroupRecordByPrincipalId(*store_, PrincipalRecordId(999))), 4);
}

TEST_P(GroupsTest, MembershipIsUniqueAndItsErrorsAreApiErrors) {
  UserRecord u = MakeUser("u");
  GroupRecord g = MakeGroup("g", "G");
  ASSERT_TRUE(AddGroupMember(*store_, g.Id, u.Id));
  // The first add went by id and this one by GUID; both must reach the same membership row for the
  // duplicate to be noticed.
  Status again = AddGroupMemberByGuid(*store_, g.Guid, u.Id);
  EXPECT_EQ(ApiCode(again.error()), 16);
  EXPECT_EQ(again.error().Message(), "The user is already a member of the group.");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups_users"), 1);
  // The schema refuses a duplicate that skipped the store as well.
  EXPECT_FALSE(store_->Exec(store_->Rebind("INSERT INTO groups_users (group_id, user_id) VALUES (?, ?)"), g.Id, u.Id));

  // One matching key is enough, and an unknown key such as "x" is no error. An empty list matches
  // nothing and gives false.
  EXPECT_TRUE(ValueOf(IsMemberInGroups(*store_, ProviderKey("u"), {ProviderKey("x"), ProviderKey("g")})));
  EXPECT_FALSE(ValueOf(IsMemberInGroups(*store_, ProviderKey("u"), {ProviderKey("x")})));
  EXPECT_FALSE(ValueOf(IsMemberInGroups(*store_, ProviderKey("u"), {})));
  EXPECT_THAT(Names(ValueOf(ListUserGroups(*store_, u.Id))), ElementsAre("G"));

  ASSERT_TRUE(RemoveGroupMemberByGuid(*store_, g.Guid, u.Id));
  // The membership is already gone through the GUID variant, so removing it again by id reports
  // code 17 instead of succeeding quietly.
  EXPECT_EQ(ApiCode(RemoveGroupMember(*store_, g.Id, u.Id).error()), 17);
  EXPECT_EQ(ApiCode(AddGroupMemberByGuid(*store_, NewGUID(), u.Id).error()), 4);
  EXPECT_EQ(ApiCode(RemoveGroupMemberByGuid(*store_, NewGUID(), u.Id).error()), 4);
}

// Six threads add the same membership at once. Exactly one may win, and the other five must get
// the ordinary duplicate error 16, not a raw database error.
TEST_P(GroupsTest, RacingAddsOfOneMembershipLeaveOneRow) {
  UserRecord u = MakeUser("u");
  GroupRecord g = MakeGroup("g", "G");
  std::atomic<int> added{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; i++) {
    threads.emplace_back([&] {
      Status s = AddGroupMember(*store_, g.Id, u.Id);
      // A failure with any code other than 16 raises neither counter, so it shows up below as
      // fewer than five refusals.
      if (s) {
        added++;
      } else if (ApiCode(s.error()) == 16) {
        refused++;
      }
    });
  }
  // The threads hold references to locals of this test, so they must finish before the counters
  // are read and before the function returns.
  for (auto& t : threads) t.join();
  EXPECT_EQ(added.load(), 1);
  EXPECT_EQ(refused.load(), 5);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups_users"), 1);
}

TEST_P(GroupsTest, PrefixListingRanksNameMatchesThenKeysThenDNs) {
  MakeGroup("k-an", "an");
  MakeGroup("k-anna", "ANNA");
  // Matches by its key alone. The two groups above have keys starting with "k-", so they can only
  // match by name.
  MakeGroup("an", "Zed");
  GroupRecord dn;
  dn.ProviderKey = ProviderKey("k-dn");
  dn.Name = "Yak";
  dn.DN = NullString{"an", true};
  ASSERT_TRUE(CreateGroupRecord(*store_, dn));
  MakeGroup("k-bob", "Bob");

  // Name matches come first and ignore case ("an", "ANNA"), then the key match "Zed", then the DN
  // match "Yak". "Bob" matches nowhere, which leaves a total of 4.
  auto page = ValueOf(ListGroups(*store_, NullString{"an", true}, 0, {1, 10, false}));
  EXPECT_THAT(Names(page.Groups), ElementsAre("an", "ANNA", "Zed", "Yak"));
  EXPECT_EQ(page.PagingInfo, (paging::OffsetInfo{1, 4}));
  // Four matches in pages of three leave one row for page 2, and it is the DN match because the
  // ranking is applied before the page is cut.
  auto second = ValueOf(ListGroups(*store_, NullString{"an", true}, 0, {2, 3, true}));
  EXPECT_THAT(Names(second.Groups), ElementsAre("Yak"));

  // With the last flag false, names come in descending byte order: lower-case "an" starts with 97
  // and so precedes "Zed" with 90, while "ANNA" comes last.
  auto all = ValueOf(ListGroups(*store_, NullString{}, 0, {1, 10, false}));
  EXPECT_THAT(Names(all.Groups), ElementsAre("an", "Zed", "Yak", "Bob", "ANNA"));
  EXPECT_TRUE(ValueOf(ListGroups(*store_, NullString{"zz", true}, 0, {1, 10, true})).Groups.empty());
  // Pages are counted from 1, so page 0 is refused instead of being read as the first page.
  EXPECT_EQ(ListGroups(*store_, NullString{}, 0, {0, 10, true}).error().Message(), "PageNumber cannot be less than 1");
}

TEST_P(GroupsTest, ListingsOfOneMemberAndOfEachKind) {
  UserRecord owner = MakeUser("owner");
  GroupRecord a = MakeGroup("a", "Beta", owner.Id);
  MakeGroup("b", "Alpha");
  MakeGroup("c", "Gamma");
  ASSERT_TRUE(AddGroupMember(*store_, a.Id, owner.Id));

  // A nonzero user id narrows the listing to groups which that user is a member of. The user also
  // owns this group, but the membership was added separately above.
  auto mine = ValueOf(ListGroups(*store_, NullString{}, owner.Id, {1, 10, true}));
  EXPECT_THAT(Names(mine.Groups), ElementsAre("Beta"));
  EXPECT_EQ(mine.PagingInfo.TotalCount, 1);
  EXPECT_EQ(mine.Groups[0].OwnerGuid, NullGUIDFromGUID(owner.Guid));

  EXPECT_THAT(Names(ValueOf(ListAllGroups(*store_))), ElementsAre("Alpha", "Beta", "Gamma"));
  // A group with an owner counts as local and one without as remote, which is why only "Beta"
  // appears here.
  EXPECT_THAT(Names(ValueOf(ListLocalGroups(*store_))), ElementsAre("Beta"));
  EXPECT_THAT(Names(ValueOf(ListRemoteGroups(*store_))), ::testing::UnorderedElementsAre("Alpha", "Gamma"));
  struct {
    GroupCountMode mode;
    int64_t want;
  } counts[] = {{GroupCountMode::GroupCountAll, 3},
                {GroupCountMode::GroupCountLocal, 1},
                {GroupCountMode::GroupCountRemote, 2},
                {static_cast<GroupCountMode>(7), 3}};
  // The last row casts 7, which is none of the named modes, and expects it to count like
  // GroupCountAll.
  for (const auto& c : counts) EXPECT_EQ(ValueOf(CountGroups(*store_, c.mode)), c.want);
  // Availability is decided by exact case, so "alpha" is free although "Alpha" is taken.
  EXPECT_TRUE(ValueOf(IsGroupNameAvailable(*store_, "alpha")));
  EXPECT_FALSE(ValueOf(IsGroupNameAvailable(*store_, "Alpha")));
}

TEST_P(GroupsTest, NoAccessGroupsHoldNoPermission) {
  UserRecord owner = MakeUser("owner");
  GroupRecord local = MakeGroup("l", "L", owner.Id);
  GroupRecord remote1 = MakeGroup("r1", "R1");
  GroupRecord remote2 = MakeGroup("r2", "R2");
  int64_t app = MakeApp(owner.PrincipalId, "a").Id;
  Permit(remote1.PrincipalId, app, "viewer");
  auto remote = ValueOf(GetNoAccessGroups(*store_, GroupCountMode::GroupCountRemote));
  ASSERT_TRUE(remote.has_value());
  EXPECT_THAT(Names(*remote), ElementsAre("R2"));
  Permit(local.PrincipalId, app, "owner");
  // Once the only local group holds a permission, the answer is an unset optional, not an empty
  // list; callers must test it before use.
  EXPECT_FALSE(ValueOf(GetNoAccessGroups(*store_, GroupCountMode::GroupCountLocal)).has_value());
  auto all = GetNoAccessGroups(*store_, GroupCountMode::GroupCountAll);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Message(), "Unsupported!");
}

TEST_P(GroupsTest, PatchAndUpdateChangeOnlyWhatTheySay) {
  GroupRecord g = MakeGroup("g", "Old");
  // An empty patch has nothing to write and succeeds even for an id that does not exist. The same
  // id with a filled patch fails further down with ErrorNoRowsAffected.
  ASSERT_TRUE(PatchGroup(*store_, GroupRecordId(999), GroupPatch{}));
  GroupPatch patch;
  patch.Name = "New";
  patch.Gid = NullInt64{7000, true};
  ASSERT_TRUE(PatchGroup(*store_, g.Id, patch));
  GroupRecord back = ValueOf(GetGroupRecord(*store_, g.Id));
  EXPECT_EQ(back.Name, "New");
  EXPECT_EQ(back.Gid, (NullInt64{7000, true}));
  GroupPatch clear;
  // A Gid that is set to a null value clears the column, whereas a Gid left out of the patch
  // leaves it alone.
  clear.Gid = NullInt64{};
  ASSERT_TRUE(PatchGroup(*store_, g.Id, clear));
  EXPECT_FALSE(ValueOf(GetGroupRecord(*store_, g.Id)).Gid.Valid);
  EXPECT_TRUE(errors::Is(PatchGroup(*store_, GroupRecordId(999), patch).error(), ErrorNoRowsAffected));
  GroupRecord other = MakeGroup("o", "Other");
  GroupPatch taken;
  taken.Gid = NullInt64{7000, true};
  // The Gid was cleared above, so g can take 7000 again; the next patch then collides with it.
  ASSERT_TRUE(PatchGroup(*store_, g.Id, taken));
  EXPECT_TRUE(errors::Is(PatchGroup(*store_, other.Id, taken).error(), ErrorUniqueConstraint));

  back.Name = "Renamed";
  back.OwnerId = 3;
  back.DN = NullString{"cn=x", true};
  back.Gid = NullInt64{};
  ASSERT_TRUE(UpdateGroupRecord(*store_, back));
  GroupRecord updated = ValueOf(GetGroupRecordByPrincipalId(*store_, g.PrincipalId));
  EXPECT_EQ(updated.Name, "Renamed");
  EXPECT_EQ(updated.OwnerId, 3);
  EXPECT_EQ(updated.DN, (NullString{"cn=x", true}));
  // UpdateGroupRecord does not write the Gid: back carried a null one, yet the stored 7000
  // survives. Changing a Gid takes PatchGroup.
  EXPECT_TRUE(updated.Gid.Valid);
  ASSERT_TRUE(UpdateGroupProviderKeyById(*store_, g.Id, ProviderKey("g2")));
  EXPECT_EQ(ValueOf(GetGroupRecordByProviderKey(*store_, ProviderKey("g2"), false)).Id, g.Id);

  // Both update functions report a missing row as API code 18, unlike PatchGroup, whose error is
  // matched by sentinel.
  back.Id = GroupRecordId(999);
  EXPECT_EQ(ApiCode(UpdateGroupRecord(*store_, back).error()), 18);
  EXPECT_EQ(ApiCode(UpdateGroupProviderKeyById(*store_, GroupRecordId(999), ProviderKey("z")).error()), 18);
}

TEST_P(GroupsTest, RemovalTakesMembershipsPermissionsAndGrants) {
  UserRecord u = MakeUser("u");
  GroupRecord g = MakeGroup("g", "G");
  // Gets the same membership, permission and grant as g, so the final counts of 1 show that
  // removal took the rows of g and left these.
  GroupRecord kept = MakeGroup("k", "K");
  ASSERT_TRUE(AddGroupMember(*store_, g.Id, u.Id));
  ASSERT_TRUE(AddGroupMember(*store_, kept.Id, u.Id));
  int64_t app = MakeApp(u.PrincipalId, "a").Id;
  Permit(g.PrincipalId, app, "viewer");
  Permit(kept.PrincipalId, app, "viewer");
  GUID integration = NewGUID();
  SqlValue now = SqlValue::Time(IdentityNow());
  ASSERT_TRUE(store_->Exec(store_->Rebind("INSERT INTO oauth_integrations (guid, created_time, updated_time, name, "
                                          "template) VALUES (?, ?, ?, 'i', 'custom')"),
                           integration, now, now));
  for (const GroupRecord* grp : {&g, &kept}) {
    ASSERT_TRUE(store_->Exec(store_->Rebind("INSERT INTO oauth_integration_permissions (oauth_integration_guid, "
                                            "group_guid) VALUES (?, ?)"),
                             integration, grp->Guid));
  }

  EXPECT_EQ(ApiCode(RemoveGroupByGuid(*store_, NewGUID()).error()), 4);
  ASSERT_TRUE(RemoveGroupByGuid(*store_, g.Guid));
  EXPECT_EQ(ApiCode(GetGroupRecord(*store_, g.Id)), 4);
  EXPECT_EQ(ApiCode(GetPrincipalRecord(*store_, g.PrincipalId)), 4);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups_users"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM permissions"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM oauth_integration_permissions"), 1);
}

TEST_P(GroupsTest, GroupAppsCarryTheWholeRowAndTheGroupsRole) {
  UserRecord owner = MakeUser("owner");
  GroupRecord g = MakeGroup("g", "Readers");
  GroupRecord other = MakeGroup("o", "Others");
  AppRecord plain = MakeApp(owner.PrincipalId, "plain");
  AppRecord full = MakeApp(owner.PrincipalId, "full");
  MakeApp(owner.PrincipalId, "unshared");
  // Columns are set by raw SQL to values unlike their defaults, so a column that is skipped or
  // read into the wrong field shows up in the checks on the second app.
  ASSERT_TRUE(store_->Exec(
      store_->Rebind("UPDATE apps SET title = 'Sales', bundle_id = 7, app_mode = 9, build_status = 2, "
                     "load_factor = 0.5, cpu_limit = 1.5, read_timeout = 30000000000, is_container = ?, "
                     "environment_guid = ?, py_version = '3.11.4', locked = ?, access_type = 'logged_in' "
                     "WHERE id = ?"),
      true, plain.Guid, true, full.Id));
  Permit(g.PrincipalId, plain.Id, "viewer");
  Permit(g.PrincipalId, full.Id, "editor");
  // A second group holds another role on the same app; the row for g must still say "editor", and
  // the app must not appear twice.
  Permit(other.PrincipalId, full.Id, "owner");

  auto apps = ValueOf(GetGroupApps(*store_, g.Id));
  ASSERT_TRUE(apps.has_value());
  ASSERT_EQ(apps->size(), 2u);
  // Sorting by id makes the checks independent of the order the query returns; they then rely on
  // plain, created first, having the lower id.
  std::sort(apps->begin(), apps->end(), [](const auto& a, const auto& b) { return a.App.Id < b.App.Id; });
  const AppGroupPrincipal& p = (*apps)[0];
  EXPECT_EQ(p.App.Guid, plain.Guid);
  EXPECT_EQ(p.App.AccessType, "acl");
  EXPECT_EQ(p.App.PrincipalId, owner.PrincipalId);
  EXPECT_FALSE(p.App.BundleId.Valid);
  EXPECT_FALSE(p.App.Title.Valid);
  EXPECT_EQ(p.App.BuildStatus, BuildStatus::BuildStatusEmpty);
  EXPECT_GT(p.App.Created.time_since_epoch().count(), 0);
  EXPECT_EQ(p.Role.Role, "viewer");
  const AppGroupPrincipal& f = (*apps)[1];
  EXPECT_EQ(f.Role.Role, "editor");
  EXPECT_EQ(f.App.Title, (NullString{"Sales", true}));
  EXPECT_EQ(f.App.BundleId, (NullInt64{7, true}));
  EXPECT_EQ(f.App.AppMode, worker::apptypes::AppMode::PythonDash);
  EXPECT_EQ(f.App.BuildStatus, BuildStatus::BuildStatusComplete);
  EXPECT_EQ(f.App.LoadFactor, (NullFloat64{0.5, true}));
  EXPECT_EQ(f.App.CPULimit, (NullFloat64{1.5, true}));
  // Thirty billion does not fit in 32 bits, so this also checks that the column is read at full
  // width.
  EXPECT_EQ(f.App.ReadTimeout, (NullInt64{30'000'000'000, true}));
  EXPECT_EQ(f.App.IsContainer, (NullBool{true, true}));
  EXPECT_EQ(f.App.EnvironmentGuid, (NullGUID{plain.Guid, true}));
  EXPECT_EQ(f.App.PyVersion, (NullString{"3.11.4", true}));
  EXPECT_FALSE(f.App.RVersion.Valid);
  EXPECT_TRUE(f.App.Locked);
  EXPECT_EQ(f.App.AccessType, "logged_in");

  // A group without apps and an id that matches no group give the same unset result, so the caller
  // cannot tell them apart here.
  EXPECT_FALSE(ValueOf(GetGroupApps(*store_, MakeGroup("idle", "Idle").Id)).has_value());
  EXPECT_FALSE(ValueOf(GetGroupApps(*store_, GroupRecordId(999999))).has_value());
}

TEST_P(GroupsTest, OwnershipListsEveryPermissionOfTheGroupsContent) {
  UserRecord owner = MakeUser("owner", "olive");
  UserRecord editor = MakeUser("editor", "ed");
  GroupRecord g = MakeGroup("g", "Readers");
  GroupRecord other = MakeGroup("o", "Others");
  auto app = [&](const std::string& name) { return MakeApp(owner.PrincipalId, name).Id; };
  int64_t shared = app("shared");
  int64_t unrelated = app("unrelated");
  Permit(owner.PrincipalId, shared, "owner");
  Permit(g.PrincipalId, shared, "viewer");
  Permit(editor.PrincipalId, shared, "editor");
  Permit(other.PrincipalId, shared, "viewer");
  // The group has no permission on this app, so the row must stay out of the result even though
  // the same editor appears through the shared one.
  Permit(editor.PrincipalId, unrelated, "editor");

  // Goes from the group to the apps it may use and lists the permissions on those apps, including
  // ones held by others: four rows for the one shared app.
  auto rows = ValueOf(GetGroupOwnershipByGuid(*store_, g.Guid));
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 4u);
  // Group rows first by group id, then user rows by user id.
  EXPECT_EQ((*rows)[0].GroupName, (NullString{"Readers", true}));
  EXPECT_EQ((*rows)[1].GroupName, (NullString{"Others", true}));
  EXPECT_EQ((*rows)[2].UserID, (NullInt64{owner.Id, true}));
  // RoleName is not the permission's role: the user permitted as "owner" reads "publisher", and
  // the one permitted as "editor" reads "viewer".
  EXPECT_EQ((*rows)[2].RoleName(), "publisher");
  EXPECT_EQ((*rows)[3].Username, (NullString{"ed", true}));
  EXPECT_EQ((*rows)[3].RoleName(), "viewer");
  for (const auto& r : *rows) {
    EXPECT_EQ(r.AppID, shared);
    EXPECT_EQ(r.OwnerUsername, "olive");
    EXPECT_EQ(r.OwnerGUID, owner.Guid);
    EXPECT_FALSE(r.AppTitle.Valid);
    EXPECT_EQ(r.AppACL, "acl");
  }
  EXPECT_FALSE(ValueOf(GetGroupOwnershipByGuid(*store_, NewGUID())).has_value());
  GroupRecord idle = MakeGroup("idle", "Idle");
  EXPECT_FALSE(ValueOf(GetGroupOwnershipByGuid(*store_, idle.Guid)).has_value());
}

// Parameterized tests run only where the suite is instantiated, so without this line none of the
// TEST_P bodies above would be executed.
HALYARD_INSTANTIATE_BACKENDS(GroupsTest);

TEST(GroupValues, SortingByPrefixAndAuditIdentity) {
  std::vector<GroupRecord> groups(4);
  const char* names[] = {"Carl", "Anna", "Bob", "an"};
  for (size_t i = 0; i < groups.size(); i++) groups[i].Name = names[i];
  // Names starting with the prefix, in any case, go before the rest: "an" and "Anna" lead, then
  // "Bob" and "Carl".
  auto sorter = GroupOrderedBy({GroupSortByGroupNamePrefix("an")});
  sorter.Sort(groups);
  std::vector<std::string> sorted;
  for (const auto& g : groups) sorted.push_back(g.Name);
  EXPECT_THAT(sorted, ElementsAre("an", "Anna", "Bob", "Carl"));
  EXPECT_EQ(sorter.Len(), 4u);
  // Less takes positions, not records, and compares within the vector last given to Sort, so it is
  // meaningful only after that call.
  EXPECT_TRUE(sorter.Less(0, 1));
  EXPECT_FALSE(sorter.Less(1, 0));
  // When no comparison can decide, Less must be false in both directions, as a strict weak
  // ordering requires for equal elements.
  auto undecided = GroupOrderedBy({[](const GroupRecord&, const GroupRecord&) { return false; }});
  undecided.Sort(groups);
  EXPECT_FALSE(undecided.Less(0, 1));
  EXPECT_FALSE(undecided.Less(1, 0));

  GroupRecord g;
  g.Id = GroupRecordId(9);
  g.Name = "Readers";
  EXPECT_EQ(g.AsAuditObject().ObjectType, "group");
  EXPECT_EQ(g.AsAuditObject().ObjectDesc, "Readers");
  EXPECT_EQ(g.AuditLogFields().at("group_id").String(), "9");
  EXPECT_EQ(g.AuditLogFields().at("group_guid").String(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace halyard::store
