/*
 * Exercises the store functions for integrations, permissions and associations against a store
 * that every test opens for itself. The fixture prepares three users and a group with only alice
 * in it, so a grant can reach a user directly, through the group, or not at all. Tests create rows
 * through the helpers, call the function under test, then read back through the store, because a
 * returned success does not show what was written or rolled back. Time comes from a member that
 * tests move forward by hand, which makes stored times exact. Many tests deliberately fail an
 * operation half way and check that the former rows are still there.
 */
#include "store/oauth_integrations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "store/app_record.h"
#include "store/identity_config.h"
#include "store/oauth_sessions.h"
#include "store/testing/backend.h"
#include "store/testing/identity_rows_for_test.h"

namespace halyard::store {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Leaves OAuthIntegrationGuid nil. Creation and replacement bind the permission to their
// integration, but a test that calls CreateOAuthIntegrationPermission directly must set it first.
OAuthIntegrationPermissionRecord ForUser(const GUID& g) {
  OAuthIntegrationPermissionRecord p;
  p.UserGuid = NullGUIDFromGUID(g);
  return p;
}
OAuthIntegrationPermissionRecord ForGroup(const GUID& g) {
  OAuthIntegrationPermissionRecord p;
  p.GroupGuid = NullGUIDFromGUID(g);
  return p;
}

// Shared state for the tests: the open store, the hand-driven clock and the principals. The store
// has to be open before any helper runs, since users, groups, integrations and content items are
// all inserted through it.
class OAuthIntegrationsTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    store_ = OpenStore();
    // A fatal failure here leaves SetUp at once and the test body is not run, so nothing
    // dereferences a null store.
    ASSERT_NE(store_, nullptr);
    // Whole seconds let a time read back be compared for equality without depending on how fine a
    // fraction the column keeps.
    now_ = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    // The clock reads now_ through this fixture, so it must be taken away again before the fixture
    // is destroyed; TearDown does that.
    SetIdentityClockForTesting([this] { return now_.load(); });
    alice_ = User("alice");
    bob_ = User("bob");
    carol_ = User("carol");
    auto eng = testing::InsertGroup(*store_, "eng");
    eng_ = eng.Guid;
    // Only alice joins the group. bob is granted things by name, and carol stays without any grant
    // unless a test gives her one.
    testing::AddMember(*store_, eng, testing::RowKey{alice_.Id, alice_.Guid});
  }
  void TearDown() override {
    // Comes first because the installed function holds a pointer to this fixture and must not
    // outlive it.
    SetIdentityClockForTesting(nullptr);
    BackendTest::TearDown();
  }
  // Fills only Id and Guid; the other fields keep their defaults, so a test that needs more of the
  // user must load or set it.
  UserRecord User(const std::string& name) {
    auto key = testing::InsertUser(*store_, name);
    UserRecord u;
    u.Id = key.Id;
    u.Guid = key.Guid;
    return u;
  }
  // Returns the record as creation filled it in, with id, GUID and times. Description stays null.
  // A failure is reported with EXPECT because ASSERT cannot be used in a function that returns a
  // value, so the test goes on with a record that was not stored.
  OAuthIntegrationRecord Create(const std::string& name,
                                const std::vector<OAuthIntegrationPermissionRecord>& perms = {}) {
    OAuthIntegrationRecord rec;
    rec.Name = NewNullString(name, true);
    rec.Template = "custom";
    rec.Config.Map = ValueMap{{"client_id", Value("abc")}, {"scopes", Value(ValueList{Value("read")})}};
    Status s = CreateOAuthIntegration(*store_, rec, perms);
    EXPECT_TRUE(s) << s.error().Message();
    return rec;
  }
  // A stored content item's GUID: associations go with their item.
  GUID NewApp() {
    AppRecord app;
    // RETURNING * brings the generated GUID back into app. All items share one name, so tests tell
    // them apart by GUID alone.
    Status s = store_->Get(app, store_->Rebind("INSERT INTO apps (name, principal_id) VALUES (?, ?) RETURNING *"),
                           std::string("app"), int64_t{1});
    EXPECT_TRUE(s) << s.error().Message();
    return app.Guid;
  }
  int64_t Count(const std::string& table) {
    // Starting at -1 keeps a failed query from looking like an empty table.
    int64_t n = -1;
    EXPECT_TRUE(store_->Get(n, "SELECT COUNT(*) FROM " + table));
    return n;
  }
  static std::vector<std::string> Names(const std::vector<OAuthIntegrationRecord>& list) {
    std::vector<std::string> out;
    for (const auto& i : list) out.push_back(i.Name.String);
    return out;
  }
  std::shared_ptr<Store> store_;
  // Assigning to this moves the time seen by the store. Arithmetic needs an explicit load(), since
  // an atomic time point has no operators of its own for it.
  std::atomic<TimePoint> now_;
  UserRecord alice_, bob_, carol_;
  GUID eng_;
};

TEST_P(OAuthIntegrationsTest, AnIntegrationIsCreatedWithItsPermissions) {
  const std::vector<OAuthIntegrationPermissionRecord> perms = {ForUser(bob_.Guid), ForGroup(eng_)};
  auto rec = Create("github", perms);
  EXPECT_GT(rec.Id, 0);
  EXPECT_FALSE(rec.Guid.IsNil());
  EXPECT_EQ(rec.CreatedTime, now_.load());
  EXPECT_EQ(rec.UpdatedTime, now_.load());
  // The binding to the new integration was made on copies, so a caller can pass the same list
  // again for another integration.
  EXPECT_TRUE(perms[0].OAuthIntegrationGuid.IsNil());

  // Reads the row back, so the checks below are about the stored columns and not about the record
  // in memory.
  auto got = testing::ValueOf(GetOAuthIntegration(*store_, rec.Guid));
  EXPECT_EQ(got.Id, rec.Id);
  EXPECT_EQ(got.Name.String, "github");
  // A description that was never set comes back as null, not as an empty string.
  EXPECT_FALSE(got.Description.Valid);
  EXPECT_EQ(got.Template, "custom");
  // Compares the whole text, so key order and spacing count as well as the values.
  EXPECT_EQ(testing::ValueOf(got.Config.MarshalJSON()), R"({"client_id":"abc","scopes":["read"]})");
  EXPECT_EQ(got.CreatedTime, rec.CreatedTime);

  auto stored = testing::ValueOf(GetOAuthIntegrationPermissions(*store_, rec.Guid));
  ASSERT_EQ(stored.size(), 2u);
  // Permissions are listed by id, and ids follow the order of the given list: bob's was first, the
  // group's second.
  EXPECT_EQ(stored[0].PrincipalType(), "user");
  EXPECT_EQ(stored[1].PrincipalType(), "group");
  for (const auto& p : stored) {
    EXPECT_EQ(p.OAuthIntegrationGuid, rec.Guid);
    EXPECT_FALSE(p.Guid.IsNil());
  }
  auto missing = GetOAuthIntegration(*store_, NewGUID());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrorNotFound));
}

// Two of the cases put a valid permission before the failing one, so anything written up to that
// point has to be undone together with the integration row.
TEST_P(OAuthIntegrationsTest, AFailedCreationLeavesNoIntegration) {
  Create("taken");
  struct Case {
    const char* name;
    std::string integrationName;
    std::vector<OAuthIntegrationPermissionRecord> perms;
    // Null when the error has no sentinel to match; the message is then compared word for word.
    const Error* want;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"permission naming neither", "a", {ForUser(bob_.Guid), OAuthIntegrationPermissionRecord{}}, nullptr,
       "user_guid and group_guid cannot both be null at the same time"},
      {"unknown user", "b", {ForUser(NewGUID())}, &ErrorForeignKeyConstraint, ""},
      {"same user twice", "c", {ForUser(bob_.Guid), ForUser(bob_.Guid)}, &ErrorUniqueConstraint, ""},
      {"name in use", "taken", {}, &ErrorUniqueConstraint, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OAuthIntegrationRecord rec;
    rec.Name = NewNullString(c.integrationName, true);
    rec.Template = "custom";
    Status s = CreateOAuthIntegration(*store_, rec, c.perms);
    ASSERT_FALSE(s);
    if (c.want) {
      EXPECT_TRUE(errors::Is(s.error(), *c.want)) << s.error().Message();
    } else {
      EXPECT_EQ(s.error().Message(), c.message);
    }
    // The one row left is "taken", which was created without permissions, hence 1 and 0 after each
    // case.
    EXPECT_EQ(Count("oauth_integrations"), 1);
    EXPECT_EQ(Count("oauth_integration_permissions"), 0);
  }
}

TEST_P(OAuthIntegrationsTest, CreationRefusesToNestButDeletionJoinsTheTransaction) {
  auto rec = Create("github");
  auto tx = testing::ValueOf(store_->BeginTransaction());
  OAuthIntegrationRecord other;
  other.Template = "custom";
  Status s = CreateOAuthIntegration(*tx, other, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "nested transactions are not supported.");
  ASSERT_TRUE(DeleteOAuthIntegration(*tx, rec.Guid));
  // Inside the transaction the deletion is already visible, although it is not committed.
  EXPECT_TRUE(errors::Is(GetOAuthIntegration(*tx, rec.Guid).error(), ErrorNotFound));
  Status rollback = Unexpected(errors::New("roll back"));
  // Completing with a failed status rolls back, which is why the integration is found again
  // through the outer store on the next line.
  tx->CompleteTransaction(&rollback);
  EXPECT_TRUE(GetOAuthIntegration(*store_, rec.Guid));
}

TEST_P(OAuthIntegrationsTest, UpdateWritesByIdAndKeepsTheCreationTime) {
  auto rec = Create("github");
  // Moving the clock an hour on separates the two times: UpdatedTime must follow it while
  // CreatedTime stays an hour behind.
  now_ = now_.load() + 1h;
  rec.Name = NewNullString("GitHub", true);
  rec.Description = NewNullString("source", true);
  rec.Config.Map = ValueMap{{"client_id", Value("xyz")}};
  rec.Guid = NewGUID();  // ignored: the row is found by id
  ASSERT_TRUE(UpdateOAuthIntegration(*store_, rec));
  auto all = testing::ValueOf(ListAllOAuthIntegrations(*store_));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Name.String, "GitHub");
  EXPECT_EQ(all[0].Description.String, "source");
  EXPECT_EQ(testing::ValueOf(all[0].Config.MarshalJSON()), R"({"client_id":"xyz"})");
  EXPECT_EQ(all[0].UpdatedTime, now_.load());
  EXPECT_EQ(all[0].CreatedTime, now_.load() - 1h);
  // The GUID invented above was not written; the stored row still has its own.
  EXPECT_NE(all[0].Guid, rec.Guid);

  // The table holds a single row, so an id 100 higher matches none.
  rec.Id += 100;
  Status s = UpdateOAuthIntegration(*store_, rec);
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ErrorNoRowsAffected));
}

TEST_P(OAuthIntegrationsTest, DeletionTakesAssociationsSessionsAndPermissions) {
  auto doomed = Create("doomed", {ForUser(bob_.Guid), ForGroup(eng_)});
  auto kept = Create("kept", {ForUser(bob_.Guid)});
  const GUID app = NewApp();
  ASSERT_TRUE(UpdateOAuthAssociationsForApp(*store_, app, {doomed.Guid, kept.Guid}));
  // alice gets a session on "kept" although only bob is granted it: creating a session at this
  // level asks for no permission.
  for (const auto& i : {doomed, kept}) {
    ASSERT_TRUE(GetOrCreateOAuthSessionForUser(*store_, alice_.Guid, i.Guid, {}));
  }
  ASSERT_TRUE(DeleteOAuthIntegration(*store_, doomed.Guid));

  EXPECT_TRUE(errors::Is(GetOAuthIntegration(*store_, doomed.Guid).error(), ErrorNotFound));
  // Three permissions less the two of "doomed" leave 1; two associations and two sessions each
  // lose one and also leave 1.
  EXPECT_EQ(Count("oauth_integration_permissions"), 1);
  EXPECT_EQ(Count("oauth_associations"), 1);
  EXPECT_EQ(Count("oauth_sessions"), 1);
  // The counts alone would not tell which session survived.
  EXPECT_TRUE(GetOAuthSessionForUserByIntegration(*store_, alice_.Guid, kept.Guid));

  Status again = DeleteOAuthIntegration(*store_, doomed.Guid);
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), ErrorNotFound));
  // An integration with no associations, sessions or permissions must still be deletable, so
  // removing zero dependent rows cannot count as a failure here.
  auto bare = Create("bare");
  EXPECT_TRUE(DeleteOAuthIntegration(*store_, bare.Guid));
}

// Checks the listing and the access check side by side, as both must apply the same rule. For
// alice, "open" has no permission rows, "eng-only" reaches her through the group and "bob-only"
// does neither, giving true, true, false.
TEST_P(OAuthIntegrationsTest, UsersSeeOpenIntegrationsAndThoseGrantedToThemOrTheirGroups) {
  auto open = Create("open");
  auto engOnly = Create("eng-only", {ForGroup(eng_)});
  auto bobOnly = Create("bob-only", {ForUser(bob_.Guid)});
  struct Case {
    const UserRecord* user;
    std::vector<std::string> listed;
    std::vector<bool> access;  // open, eng-only, bob-only
  };
  const std::vector<Case> cases = {
      {&alice_, {"open", "eng-only"}, {true, true, false}},
      {&bob_, {"open", "bob-only"}, {true, false, true}},
      {&carol_, {"open"}, {true, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user->Id);
    EXPECT_THAT(Names(testing::ValueOf(ListOAuthIntegrationsForUser(*store_, *c.user))),
                UnorderedElementsAreArray(c.listed));
    auto access = testing::ValueOf(
        UserHasPermissionsForOAuthIntegrations(*store_, *c.user, {open.Guid, engOnly.Guid, bobOnly.Guid}));
    // Must precede the lookups: operator[] inserts false for an absent key, which would pass for a
    // denial.
    EXPECT_EQ(access.size(), 3u);
    EXPECT_EQ(access[open.Guid], c.access[0]);
    EXPECT_EQ(access[engOnly.Guid], c.access[1]);
    EXPECT_EQ(access[bobOnly.Guid], c.access[2]);
  }
}

TEST_P(OAuthIntegrationsTest, AccessCheckNamesTheFirstUnknownIntegration) {
  auto known = Create("known");
  const GUID first = NewGUID(), second = NewGUID();
  // Two unknown GUIDs follow a known one, so the message has to pick by position in the request.
  auto r = UserHasPermissionsForOAuthIntegrations(*store_, alice_, {known.Guid, first, second});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "oauth integration " + first.String() + " not found");
  // A GUID given twice yields one entry. It is true because an integration without permission rows
  // is open to everyone.
  auto twice = testing::ValueOf(UserHasPermissionsForOAuthIntegrations(*store_, alice_, {known.Guid, known.Guid}));
  EXPECT_THAT(twice, ElementsAre(Pair(known.Guid, true)));
  EXPECT_THAT(testing::ValueOf(UserHasPermissionsForOAuthIntegrations(*store_, alice_, {})), IsEmpty());
}

TEST_P(OAuthIntegrationsTest, PermissionsByIntegrationHaveAKeyForEveryRequestedGuid) {
  auto a = Create("a", {ForUser(bob_.Guid), ForGroup(eng_)});
  auto b = Create("b");
  const GUID unknown = NewGUID();
  auto byIntegration =
      testing::ValueOf(GetOAuthIntegrationPermissionsByIntegrations(*store_, {a.Guid, b.Guid, unknown}));
  // Checked before operator[] is used, since that would add an empty list for a missing key and
  // hide its absence.
  ASSERT_EQ(byIntegration.size(), 3u);
  ASSERT_EQ(byIntegration[a.Guid].size(), 2u);
  EXPECT_LT(byIntegration[a.Guid][0].Id, byIntegration[a.Guid][1].Id);
  EXPECT_THAT(byIntegration[b.Guid], IsEmpty());
  // An unknown integration looks the same as "b", which exists without permissions; a caller that
  // must tell them apart has to look the integration up.
  EXPECT_THAT(byIntegration[unknown], IsEmpty());
  EXPECT_THAT(testing::ValueOf(GetOAuthIntegrationPermissionsByIntegrations(*store_, {})), IsEmpty());
}

TEST_P(OAuthIntegrationsTest, ReplacingPermissionsReportsAddedAndRemovedKeys) {
  auto rec = Create("github", {ForUser(bob_.Guid), ForGroup(eng_)});
  const std::string bobKey = "user:" + bob_.Guid.String(), engKey = "group:" + eng_.String();
  const auto before = testing::ValueOf(GetOAuthIntegrationPermissions(*store_, rec.Guid));

  // The same two principals in the opposite order. The report compares keys, not rows, so it is
  // empty.
  auto same = testing::ValueOf(
      ReplaceOAuthIntegrationPermissions(*store_, rec.Guid, {ForGroup(eng_), ForUser(bob_.Guid)}));
  EXPECT_THAT(same.Added, IsEmpty());
  EXPECT_THAT(same.Removed, IsEmpty());
  const auto after = testing::ValueOf(GetOAuthIntegrationPermissions(*store_, rec.Guid));
  ASSERT_EQ(after.size(), 2u);
  // The rows were written anew although no key changed, so a permission's GUID does not survive a
  // replacement.
  EXPECT_NE(after[0].Guid, before[0].Guid);

  // Going from bob and the group to carol and the group adds carol and removes bob; the group is
  // on both sides and is not reported.
  auto swapped = testing::ValueOf(
      ReplaceOAuthIntegrationPermissions(*store_, rec.Guid, {ForUser(carol_.Guid), ForGroup(eng_)}));
  EXPECT_THAT(swapped.Added, ElementsAre("user:" + carol_.Guid.String()));
  EXPECT_THAT(swapped.Removed, ElementsAre(bobKey));

  // An empty list removes every row, which opens the integration to everyone.
  auto cleared = testing::ValueOf(ReplaceOAuthIntegrationPermissions(*store_, rec.Guid, {}));
  EXPECT_THAT(cleared.Added, IsEmpty());
  EXPECT_THAT(cleared.Removed, UnorderedElementsAre("user:" + carol_.Guid.String(), engKey));

  // A failing replacement changes nothing and reports nothing.
  ASSERT_TRUE(ReplaceOAuthIntegrationPermissions(*store_, rec.Guid, {ForUser(bob_.Guid)}));
  // carol's entry is valid and stands first, but the second names nobody, so neither her grant nor
  // the removal of bob's may remain.
  auto failed = ReplaceOAuthIntegrationPermissions(*store_, rec.Guid,
                                                   {ForUser(carol_.Guid), OAuthIntegrationPermissionRecord{}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "user_guid and group_guid cannot both be null at the same time");
  auto left = testing::ValueOf(GetOAuthIntegrationPermissions(*store_, rec.Guid));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(PermissionKey(left[0]), bobKey);
}

TEST_P(OAuthIntegrationsTest, ReplacingPermissionsJoinsTheCallersTransaction) {
  auto rec = Create("github", {ForUser(bob_.Guid)});
  // The caller's later failure rolls the replacement back with its own work.
  Status undone = InNewTransaction(*store_, [&](Store& tx) -> Status {
    auto replaced = ReplaceOAuthIntegrationPermissions(tx, rec.Guid, {ForUser(carol_.Guid)});
    // The message after << is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(replaced.has_value()) << replaced.error().Message();
    if (!replaced) return Unexpected(replaced.error());
    // The report is complete before the transaction ends, and here it describes a change that is
    // then rolled back. A caller should treat it as final only after its own commit.
    EXPECT_THAT(replaced->Added, ElementsAre("user:" + carol_.Guid.String()));
    return Unexpected(errors::New("the caller fails after the replacement"));
  });
  ASSERT_FALSE(undone);
  auto left = testing::ValueOf(GetOAuthIntegrationPermissions(*store_, rec.Guid));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(PermissionKey(left[0]), "user:" + bob_.Guid.String());
}

TEST_P(OAuthIntegrationsTest, SinglePermissionsAreAddedAndRemoved) {
  auto rec = Create("github");
  auto p = ForGroup(eng_);
  p.OAuthIntegrationGuid = rec.Guid;
  ASSERT_TRUE(CreateOAuthIntegrationPermission(*store_, p));
  EXPECT_GT(p.Id, 0);
  auto dup = ForGroup(eng_);
  dup.OAuthIntegrationGuid = rec.Guid;
  // Same group and same integration as the stored permission, so the pair is a duplicate even
  // though the record is new.
  EXPECT_TRUE(errors::Is(CreateOAuthIntegrationPermission(*store_, dup).error(), ErrorUniqueConstraint));
  auto orphan = ForGroup(eng_);
  orphan.OAuthIntegrationGuid = NewGUID();
  EXPECT_TRUE(errors::Is(CreateOAuthIntegrationPermission(*store_, orphan).error(), ErrorForeignKeyConstraint));

  ASSERT_TRUE(DeleteOAuthIntegrationPermissionByGuid(*store_, p.Guid));
  EXPECT_TRUE(errors::Is(DeleteOAuthIntegrationPermissionByGuid(*store_, p.Guid).error(), ErrorNoRowsAffected));
  // The integration has no permissions left, and this still succeeds, unlike the deletion by GUID
  // just above.
  EXPECT_TRUE(DeleteAllOAuthIntegrationPermissions(*store_, rec.Guid));
}

TEST_P(OAuthIntegrationsTest, PermissionKeysPreferTheUser) {
  const GUID u = NewGUID(), g = NewGUID();
  auto both = ForUser(u);
  both.GroupGuid = NullGUIDFromGUID(g);
  struct Case {
    OAuthIntegrationPermissionRecord p;
    std::string key, type;
    GUID principal;
    bool valid;
  };
  const std::vector<Case> cases = {
      {both, "user:" + u.String(), "user", u, true},
      {ForGroup(g), "group:" + g.String(), "group", g, true},
      {OAuthIntegrationPermissionRecord{}, "group:00000000-0000-0000-0000-000000000000", "", NilGUID, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(PermissionKey(c.p), c.key);
    EXPECT_EQ(c.p.PrincipalType(), c.type);
    EXPECT_EQ(c.p.PrincipalGuid(), std::make_pair(c.principal, c.valid));
  }
}

TEST_P(OAuthIntegrationsTest, AContentItemsAssociationsAreReplacedAsAWhole) {
  auto a = Create("a");
  auto b = Create("b");
  const GUID app = NewApp(), otherApp = NewApp();
  // A second item linked to the same integration, to show that replacing one item's set leaves
  // another's alone.
  ASSERT_TRUE(UpdateOAuthAssociationsForApp(*store_, otherApp, {a.Guid}));
  ASSERT_TRUE(UpdateOAuthAssociationsForApp(*store_, app, {a.Guid}));
  now_ = now_.load() + 1s;
  ASSERT_TRUE(UpdateOAuthAssociationsForApp(*store_, app, {b.Guid, a.Guid}));
  auto list = testing::ValueOf(ListOAuthAssociationsForApp(*store_, app));
  ASSERT_EQ(list.size(), 2u);
  // Had a's earlier row been kept, it would be the oldest and come first. With b in front, the
  // whole set was rewritten, in the order given.
  EXPECT_EQ(list[0].OAuthIntegrationGuid, b.Guid);
  EXPECT_EQ(list[0].OAuthIntegrationName.String, "b");
  EXPECT_EQ(list[0].OAuthIntegrationTemplate.String, "custom");
  EXPECT_EQ(list[0].AppGuid, app);
  EXPECT_EQ(list[0].CreatedTime, now_.load());
  EXPECT_EQ(list[1].OAuthIntegrationGuid, a.Guid);
  // One association from each of the two content items.
  EXPECT_EQ(testing::ValueOf(ListOAuthAssociationsForIntegration(*store_, a.Guid)).size(), 2u);

  ASSERT_TRUE(UpdateOAuthAssociationsForApp(*store_, app, {}));
  EXPECT_THAT(testing::ValueOf(ListOAuthAssociationsForApp(*store_, app)), IsEmpty());
  // Clearing an already empty set succeeds, whereas the direct deletion on the next line reports
  // that it removed nothing.
  ASSERT_TRUE(UpdateOAuthAssociationsForApp(*store_, app, {}));
  Status none = DeleteOAuthAssociationsForApp(*store_, app);
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrorNoRowsAffected));
  EXPECT_TRUE(errors::Is(DeleteOAuthAssociationsForIntegration(*store_, b.Guid).error(), ErrorNoRowsAffected));
  EXPECT_EQ(testing::ValueOf(ListOAuthAssociationsForApp(*store_, otherApp)).size(), 1u);
}

TEST_P(OAuthIntegrationsTest, AFailedAssociationUpdateKeepsTheFormerSet) {
  auto a = Create("a");
  const GUID app = NewApp();
  ASSERT_TRUE(UpdateOAuthAssociationsForApp(*store_, app, {a.Guid}));
  // The new set names an integration that does not exist, so the foreign key rejects it and the
  // removal of the former set must be undone too.
  Status s = UpdateOAuthAssociationsForApp(*store_, app, {NewGUID()});
  ASSERT_FALSE(s);
  EXPECT_TRUE(isForeignKeyConstraintError(s.error())) << s.error().Message();
  auto list = testing::ValueOf(ListOAuthAssociationsForApp(*store_, app));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].OAuthIntegrationGuid, a.Guid);
}

TEST_P(OAuthIntegrationsTest, AssociationCountsAreDistinctContentItems) {
  auto a = Create("a");
  auto b = Create("b");
  Create("unused");
  const GUID app1 = NewApp(), app2 = NewApp();
  // The pair of a and app1 is stored twice, which this level accepts. So a has three rows but two
  // distinct items, and b has one.
  for (const auto& [integration, app] : std::vector<std::pair<GUID, GUID>>{
           {a.Guid, app1}, {a.Guid, app1}, {a.Guid, app2}, {b.Guid, app2}}) {
    OAuthAssociationRecord rec;
    rec.OAuthIntegrationGuid = integration;
    rec.AppGuid = app;
    ASSERT_TRUE(CreateOAuthAssociation(*store_, rec));
    EXPECT_GT(rec.Id, 0);
  }
  std::map<std::string, int64_t> counts;
  for (const auto& c : testing::ValueOf(CountOAuthAssociationsByIntegration(*store_))) {
    counts[c.Integration.Name.String] = c.AppCount;
    EXPECT_EQ(c.Integration.Template, "custom");
  }
  // "unused" has no associations and is left out rather than counted as 0. The map sorts by name,
  // so a fixed order can be expected.
  EXPECT_THAT(counts, ElementsAre(Pair("a", 2), Pair("b", 1)));
}

TEST_P(OAuthIntegrationsTest, AuditObjectsNameTheirRecords) {
  auto rec = Create("github", {ForUser(bob_.Guid)});
  auto perm = testing::ValueOf(GetOAuthIntegrationPermissions(*store_, rec.Guid)).at(0);
  OAuthAssociationRecord assoc;
  // This association is never stored: its audit object is built from the fields alone, so a
  // made-up id will do.
  assoc.Id = 42;
  assoc.OAuthIntegrationGuid = rec.Guid;
  assoc.AppGuid = NewGUID();
  struct Case {
    // Points to the base type, so AsAuditObject is reached through virtual dispatch; the records
    // must outlive the cases.
    const AuditObject* object;
    std::string type;
    int64_t id;
    std::string desc;
  };
  for (const auto& c : std::vector<Case>{
           {&rec, "oauth_integration", rec.Id, rec.Guid.String()},
           {&perm, "oauth_integration_permission", perm.Id, perm.Guid.String()},
           {&assoc, "oauth_association", 42,
            "OAuthIntegrationGuid: " + rec.Guid.String() + ", AppGuid: " + assoc.AppGuid.String()}}) {
    SCOPED_TRACE(c.type);
    auto o = c.object->AsAuditObject();
    EXPECT_EQ(o.ObjectType, c.type);
    EXPECT_EQ(o.ObjectId, c.id);
    EXPECT_EQ(o.ObjectDesc, c.desc);
  }
  EXPECT_EQ(assoc.AuditIdentifier(), "42");
  EXPECT_EQ(perm.AuditLogFields().size(), 2u);
}

// TEST_P only defines the tests; they run through this instantiation of the suite.
HALYARD_INSTANTIATE_BACKENDS(OAuthIntegrationsTest);

}  // namespace
}  // namespace halyard::store
