/*
 * Tests the policy engine in two layers. The plain tests check the model text, the line format and
 * the permission tables without a database. The parameterised ones run on a real store: they put
 * rules in it directly, build an enforcer over them, and then check both the enforcer's answers
 * and the rows stored. The last two write rules behind a living enforcer's back and poll until it
 * notices.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "auth/rbac/adapter.h"
#include "auth/rbac/policies.h"
#include "store/casbin_policies.h"
#include "store/testing/identity_test_fixture.h"

namespace halyard::auth::rbac {
namespace {

using namespace std::chrono_literals;

// Builds the row through ruleToRow, so expected rows have the same shape as those the adapter code
// makes.
store::CasbinPolicyRow row(std::string ptype, std::vector<std::string> v) { return ruleToRow(ptype, v); }

TEST(PolicyModel, OnlyTheServersModelIsAccepted) {
  EXPECT_EQ(kModelText.size(), 225u);
  EXPECT_TRUE(kModelText.starts_with("\n[request_definition]\nr = sub, obj, act\n\n"));
  EXPECT_TRUE(kModelText.ends_with("r.act == p.act\n"));
  std::string other(kModelText);
  // The text replaced is 14 characters long. The result drops the check on the action, so one
  // altered clause is enough to be refused.
  other.replace(other.find("r.act == p.act"), 14, "true");
  // The null adapter is never reached, because the model is compared before any rule is loaded.
  auto e = NewEnforcerForModel(other, nullptr);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "rbac: failed to create model: the model is not the server's policy model");
}

TEST(PolicyLines, RowsBecomeLinesAndLinesRules) {
  struct Case {
    store::CasbinPolicyRow row;
    std::string line;
  };
  // An empty value between others keeps its place as ", ,", while empty values at the end vanish:
  // a row without values is just "p".
  const std::vector<Case> cases = {
      {row("p", {"administrator", "users", "create"}), "p, administrator, users, create"},
      {row("g", {"user:0b8a1c3e-0000-4000-8000-000000000001", "publisher"}),
       "g, user:0b8a1c3e-0000-4000-8000-000000000001, publisher"},
      {row("p", {"a", "", "c"}), "p, a, , c"},
      {row("p", {}), "p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(rowToLine(c.row), c.line);
  }
  // A row has room for six values, so the seventh is dropped.
  EXPECT_EQ(ruleToRow("g", {"1", "2", "3", "4", "5", "6", "7"}), row("g", {"1", "2", "3", "4", "5", "6"}));
  auto parsed = ParsePolicyLine("p, a, , c");
  ASSERT_TRUE(parsed);
  // The way back keeps the empty middle value, so positions do not shift and "c" remains the
  // action.
  EXPECT_EQ(parsed->second, (Rule{"a", "", "c"}));
  EXPECT_EQ(ParsePolicyLine("x, a, b").error().Message(), "unknown rule type \"x\"");
  EXPECT_EQ(ParsePolicyLine("g, a").error().Message(), "a g rule needs 2 values, this one has 1");
}

TEST(PolicyRegistry, PermissionsAndLegacyPrivileges) {
  auto read = LookupPermission("users:read");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Description, "View user list and profiles");
  EXPECT_EQ(LookupPermission("users:fly").error().Message(), "unknown permission: \"users:fly\"");
  EXPECT_EQ(LegacyPrivilegeToPermission().size(), 32u);
  std::set<std::string> mapped;
  for (const auto& [privilege, permission] : LegacyPrivilegeToPermission()) {
    ASSERT_TRUE(LookupPermission(permission.String())) << permission.String();
    mapped.insert(permission.String());
  }
  // Collected in registry order, which the expected list must follow. Three left over from 35
  // permissions and 32 privileges also shows that no two privileges share a permission. A new
  // permission without a legacy privilege has to be added to the list.
  std::vector<std::string> unmapped;
  for (const Permission& p : Registry()) {
    if (!mapped.contains(p.String())) unmapped.push_back(p.String());
  }
  EXPECT_EQ(unmapped, (std::vector<std::string>{"users:read", "nameservice:read", "roles:manage"}));
}

// Each test runs once per backend, on the store_ of the base fixture.
class RbacTest : public store::testing::IdentityTest {
 protected:
  // Gives null after a recorded failure, so callers assert on the pointer before using it.
  std::unique_ptr<Enforcer> enforcer() {
    auto e = NewEnforcer(store_);
    EXPECT_TRUE(e) << e.error().Message();
    return e ? std::move(*e) : nullptr;
  }
  // Counts rows in the database rather than rules in memory, so these checks also prove that
  // autosave wrote the change.
  int64_t rules(const std::string& where) { return Count("SELECT COUNT(*) FROM casbin_policies WHERE " + where); }
  std::vector<store::CasbinPolicyRow> stored() {
    auto rows = store::GetAllCasbinPolicies(*store_).value();
    // Sorted by policy line, so that two snapshots compare equal whatever order the store returns.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return rowToLine(a) < rowToLine(b); });
    return rows;
  }
};

TEST_P(RbacTest, RolesReachFurtherRolesAndLoadedLinesKeepEmptyFields) {
  ASSERT_TRUE(store::UpsertCasbinPolicies(*store_, {row("p", {"administrator", "users", "create"}),
                                                    row("g", {"user:alice", "editors"}),
                                                    row("g", {"editors", "administrator"}),
                                                    row("p", {"a", "", "c"})}));
  auto e = enforcer();
  ASSERT_TRUE(e);
  // Takes two steps: user:alice is in editors, editors is in administrator, and administrator has
  // the rule.
  EXPECT_TRUE(e->Enforce("user:alice", "users", "create"));
  EXPECT_TRUE(e->Enforce("editors", "users", "create"));
  EXPECT_FALSE(e->Enforce("user:alice", "users", "delete"));
  EXPECT_FALSE(e->Enforce("user:bob", "users", "create"));
  // The empty object matches only if loading kept the empty field in place.
  EXPECT_TRUE(e->Enforce("a", "", "c"));

  // One row of an unknown type makes the whole load fail, both for a new enforcer and for a reload
  // of the existing one.
  ASSERT_TRUE(store::UpsertCasbinPolicy(*store_, row("x", {"a", "b"})));
  auto refused = NewEnforcer(store_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "rbac: failed to load policies: rbac adapter: load policy line \"x, a, b\": unknown rule type \"x\"");
  // A reload that fails keeps the rules held.
  EXPECT_FALSE(e->LoadPolicy());
  EXPECT_TRUE(e->Enforce("user:alice", "users", "create"));
}

TEST_P(RbacTest, SeedingFollowsThePrivilegeTableAndLeavesOtherRoles) {
  ASSERT_TRUE(store::UpsertCasbinPolicies(*store_, {row("p", {"viewer", "content", "read"}),
                                                    row("p", {"auditors", "content", "read"})}));
  // The widening start-up makes with the default settings.
  ASSERT_TRUE(RoleGrantPrivilege(authroles::AuthRolePublisher, AuthPrivilege::AddVanities));
  // Both grants come before seeding, which reads the privilege table as it stands at that moment.
  ASSERT_TRUE(RoleGrantPrivilege(authroles::AuthRolePublisher, AuthPrivilege::RemoveVanities));
  auto e = enforcer();
  ASSERT_TRUE(e);
  ASSERT_TRUE(SeedBuiltInPolicies(*e));
  // The administrator has 26 of the 32 mapped privileges. The publisher has content:publish plus
  // the two just granted, hence 3. The viewer has none, so the content:read rule stored above is
  // removed.
  EXPECT_EQ(rules("ptype = 'p' AND v0 = 'administrator'"), 26);
  EXPECT_EQ(rules("ptype = 'p' AND v0 = 'publisher'"), 3);
  EXPECT_EQ(rules("ptype = 'p' AND v0 = 'publisher' AND v1 || ':' || v2 IN "
                  "('content:publish', 'vanities:create', 'vanities:delete')"),
            3);
  EXPECT_EQ(rules("ptype = 'p' AND v0 = 'viewer'"), 0);
  EXPECT_EQ(rules("ptype = 'p' AND v0 = 'auditors'"), 1);
  EXPECT_TRUE(e->Enforce("administrator", "users", "create"));
  EXPECT_FALSE(e->Enforce("viewer", "content", "read"));

  // A second seeding finds nothing to add or remove, so the stored rows must be unchanged.
  const auto before = stored();
  ASSERT_TRUE(SeedBuiltInPolicies(*e));
  EXPECT_EQ(stored(), before);
}

TEST_P(RbacTest, UserGroupingsFollowTheStoredRoles) {
  const std::string a = "aaaaaaaa-0000-4000-8000-000000000001", b = "bbbbbbbb-0000-4000-8000-000000000002",
                    c = "cccccccc-0000-4000-8000-000000000003";
  ASSERT_TRUE(store::UpsertCasbinPolicies(*store_, {row("g", {"user:" + c, "viewer"}),
                                                    row("g", {"user:" + a, "viewer"}),
                                                    row("g", {"user:" + a, "auditors"})}));
  auto e = enforcer();
  ASSERT_TRUE(e);
  // Adds publisher for a and viewer for b, then removes the old viewer groupings of a, whose role
  // changed, and of c, who is not listed. The auditors grouping of a stays, as it is not a
  // built-in role. That leaves three rows.
  ASSERT_TRUE(SyncAllUsersBuiltInRoles(*e, {{a, "publisher"}, {b, "viewer"}}));
  EXPECT_EQ(rules("ptype = 'g' AND v0 = 'user:" + a + "' AND v1 IN ('viewer', 'publisher', 'administrator')"), 1);
  EXPECT_EQ(rules("ptype = 'g' AND v0 = 'user:" + a + "' AND v1 = 'publisher'"), 1);
  EXPECT_EQ(rules("ptype = 'g' AND v0 = 'user:" + a + "' AND v1 = 'auditors'"), 1);
  EXPECT_EQ(rules("ptype = 'g' AND v0 = 'user:" + b + "' AND v1 = 'viewer'"), 1);
  EXPECT_EQ(rules("v0 = 'user:" + c + "'"), 0);

  // A later start: the one user added meanwhile is grouped, the rest stay.
  const std::string d = "dddddddd-0000-4000-8000-000000000004";
  ASSERT_TRUE(SyncAllUsersBuiltInRoles(*e, {{a, "publisher"}, {b, "viewer"}, {d, "administrator"}}));
  // The three rows from before plus the one for d.
  EXPECT_EQ(rules("ptype = 'g'"), 4);
  // An empty list must not be read as "no users": all four groupings survive.
  ASSERT_TRUE(SyncAllUsersBuiltInRoles(*e, {}));
  EXPECT_EQ(rules("ptype = 'g'"), 4);

  // Moves b from viewer to administrator, leaving one row and not two.
  ASSERT_TRUE(SyncUserBuiltInRole(*e, b, "administrator"));
  EXPECT_EQ(rules("ptype = 'g' AND v0 = 'user:" + b + "'"), 1);
  EXPECT_EQ(rules("ptype = 'g' AND v0 = 'user:" + b + "' AND v1 = 'administrator'"), 1);
  // A user without any grouping: the removals find nothing and the add still happens.
  const std::string fresh = "eeeeeeee-0000-4000-8000-000000000005";
  ASSERT_TRUE(SyncUserBuiltInRole(*e, fresh, "viewer"));
  EXPECT_EQ(rules("ptype = 'g' AND v0 = 'user:" + fresh + "' AND v1 = 'viewer'"), 1);
}

// Another server process sharing the database: its rules count within the
// generation watch's delay, long before the periodic reload.
TEST_P(RbacTest, RulesWrittenElsewhereAreSeenSoon) {
  auto e = enforcer();
  ASSERT_TRUE(e);
  auto other = OpenStore();
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(store::UpsertCasbinPolicies(*other, {row("p", {"auditors", "content", "read"}),
                                                   row("g", {"user:zed", "auditors"})}));
  // Five seconds is well short of the 30 second interval, so a pass has to come from the
  // generation watch and not the periodic reload.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!e->Enforce("user:zed", "content", "read") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(e->Enforce("user:zed", "content", "read"));
  ASSERT_TRUE(store::DeleteCasbinPolicy(*other, row("g", {"user:zed", "auditors"})));
  // The removal must be noticed too; the limit is ten seconds from the start of the first wait,
  // still below the interval.
  while (e->Enforce("user:zed", "content", "read") && std::chrono::steady_clock::now() < deadline + 5s) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(e->Enforce("user:zed", "content", "read"));
}

// A change committed after the rules were read but before the reload loop
// began still brings a reload: the loop counts from the read, not from its
// own start, which a loaded machine can delay past the change.
TEST_P(RbacTest, AChangeBeforeTheReloadLoopStartsIsReloaded) {
  std::shared_ptr<store::DB> handle = store_->SqlDB();
  ASSERT_NE(handle, nullptr);
  const auto stamp = handle->Generations()->Watch({"casbin_policies"});
  // Does by hand what NewEnforcer does, in the same order, so that the write below can be placed
  // between the load and the start of the loop.
  const uint64_t loadedAt = stamp.Now();
  auto e = NewEnforcerForModel(kModelText, NewStoreAdapter(store_));
  ASSERT_TRUE(e) << e.error().Message();
  ASSERT_TRUE(store::UpsertCasbinPolicies(*store_, {row("p", {"auditors", "content", "read"}),
                                                    row("g", {"user:zed", "auditors"})}));
  // Still refused, which shows the write came after the load. The loop then gets an interval of
  // one hour, so only the difference between loadedAt and the stamp can bring the reload in time.
  ASSERT_FALSE((*e)->Enforce("user:zed", "content", "read"));
  (*e)->StartAutoLoadPolicy(Duration{std::chrono::hours(1)}, stamp, loadedAt);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!(*e)->Enforce("user:zed", "content", "read") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE((*e)->Enforce("user:zed", "content", "read"));
}

// Supplies the backends as parameters; without it the TEST_P cases above would not run.
HALYARD_INSTANTIATE_BACKENDS(RbacTest);

}  // namespace
}  // namespace halyard::auth::rbac
