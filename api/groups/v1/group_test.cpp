/*
 * Sends PATCH, GET and DELETE requests for single groups and checks the answers against the stored
 * rows and the audit log. One test walks a table of field rules, one lets four renames compete for
 * a single name, and one follows reading and removal through several callers and providers.
 * MakeGroups puts the same two groups back before each table case, so no case sees another's
 * changes. ServeWith has to run before the requests, since it sets the provider name and the group
 * attributes the rules depend on.
 */
#include "api/groups/v1/group.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/groups/v1/testing/groups_fixture.h"
#include "store/groups.h"
#include "util/nlohmann_json.h"

namespace halyard::api::groups::v1 {
namespace {

// Keeps team_, the group that most requests address. CreateGroupRecord fills in its id and GUID,
// so MakeGroups must run before path(team_), Patch or Team is used.
class GroupChangeTest : public GroupEndpointTest {
 protected:
  // "team" owned by pat with gid 500, pat and vic members; "taken" by nobody.
  void MakeGroups() {
    // Memberships are deleted before the groups, so no membership row is left pointing at a group
    // that is gone.
    ASSERT_TRUE(store_->Exec("DELETE FROM groups_users"));
    ASSERT_TRUE(store_->Exec("DELETE FROM groups"));
    // Starts from a blank record, because team_ still holds the id and GUID of the group made for
    // the previous case.
    team_ = store::GroupRecord{};
    team_.Name = "team";
    team_.ProviderKey = store::ProviderKey("key-team");
    team_.OwnerId = publisher_.Id;
    team_.Gid = store::NullInt64{500, true};
    ASSERT_TRUE(store::CreateGroupRecord(*store_, team_));
    ASSERT_TRUE(store::AddGroupMember(*store_, team_.Id, publisher_.Id));
    ASSERT_TRUE(store::AddGroupMember(*store_, team_.Id, viewer_.Id));
    store::GroupRecord taken;
    taken.Name = "taken";
    taken.ProviderKey = store::ProviderKey("key-taken");
    // The gid 600 is there for the case that asks for a gid in use, as the name is for the rename
    // clashes.
    taken.Gid = store::NullInt64{600, true};
    ASSERT_TRUE(store::CreateGroupRecord(*store_, taken));
  }

  std::string path(const store::GroupRecord& g) const { return "/__api__/v1/groups/" + g.Guid.String(); }
  answer Patch(const std::string& body, const store::UserRecord& caller) const {
    return Do("PATCH", path(team_), body, caller);
  }
  // Reads the stored row again: team_ keeps the values it was created with and would not show what
  // a PATCH changed.
  store::GroupRecord Team() { return ValueOf(store::GetGroupRecordByGuid(*store_, team_.Guid)); }

  store::GroupRecord team_;
};

TEST_P(GroupChangeTest, PatchAppliesEachFieldsRuleForProviderAndCaller) {
  const std::string pat = publisher_.Guid.String();
  const std::string bea = boss_.Guid.String();
  // One PATCH of "team" and the state expected afterwards. An empty wantError means the message is
  // not compared, only the code.
  struct Case {
    const char* name;
    std::string provider;
    auth::authcontext::ProviderGroupAttributes groups;
    std::string body;
    const store::UserRecord* caller;
    int wantCode;  // 0: 200
    std::string wantError;
    std::string wantName;
    int64_t wantOwner;  // -1: the owner stays pat
    int64_t wantGid;    // 0: none
  };
  // An expected owner of 0 already means that the owner was cleared, so "unchanged" needs a value
  // that is neither 0 nor a user's id.
  const int64_t keep = -1;
  // Refused cases expect the name, owner and gid from MakeGroups, so a PATCH that was applied in
  // part would show. The gid cases sit on the limits: 2147483648 is one more than a signed 32-bit
  // integer holds and gets 121 like a wrong type, 2147483647 is stored, and 0 is readable but gets
  // 25. Sending the current value is not treated as a change: the owner may send gid 500, while
  // gid 7 from the same caller gets 22.
  const Case cases[] = {
      {"empty body by the owner", "password", localGroups(), "{}", &publisher_, 0, "", "team", keep, 500},
      {"empty body by another publisher", "password", localGroups(), "{}", &other_, 22, "", "team", keep, 500},
      {"empty body by a member", "password", localGroups(), "{}", &viewer_, 22, "", "team", keep, 500},
      {"unknown key", "password", localGroups(), R"({"owner":1})", &admin_, 121, "", "team", keep, 500},
      {"name of the wrong type", "password", localGroups(), R"({"name":5})", &admin_, 121, "", "team", keep, 500},
      {"owner not a GUID", "password", localGroups(), R"({"owner_guid":"x"})", &admin_, 121, "", "team", keep, 500},
      {"gid past 32 bits", "password", localGroups(), R"({"gid":2147483648})", &admin_, 121, "", "team", keep, 500},
      {"name cleared", "password", localGroups(), R"({"name":null})", &publisher_, 14, "Group name cannot be cleared.",
       "team", keep, 500},
      {"name emptied", "password", localGroups(), R"({"name":""})", &publisher_, 14, "Group name cannot be empty.",
       "team", keep, 500},
      {"name under directory groups", "ldap", directoryGroups(), R"({"name":"x"})", &admin_, 132,
       "The ldap authentication provider does not allow modifying the 'name' field.", "team", keep, 500},
      {"rename by a non-owner", "password", localGroups(), R"({"name":"x"})", &other_, 22, "", "team", keep, 500},
      {"rename to a taken name", "password", localGroups(), R"({"name":"taken"})", &publisher_, 15,
       "The requested group name is already in use.", "team", keep, 500},
      {"taken name where names repeat", "saml", mappedGroups(), R"({"name":"taken"})", &admin_, 0, "", "taken", keep,
       500},
      {"rename by the owner", "password", localGroups(), R"({"name":"crew"})", &publisher_, 0, "", "crew", keep, 500},
      {"same name, new owner", "password", localGroups(), R"({"name":"team","owner_guid":")" + bea + "\"}", &admin_,
       0, "", "team", boss_.Id, 500},
      {"owner under directory groups", "ldap", directoryGroups(), R"({"owner_guid":")" + bea + "\"}", &admin_, 132,
       "The ldap authentication provider does not allow modifying the 'owner_guid' field.", "team", keep, 500},
      {"owner by a non-owner", "password", localGroups(), R"({"owner_guid":")" + bea + "\"}", &other_, 22, "", "team",
       keep, 500},
      {"owner cleared under a local provider", "password", localGroups(), R"({"owner_guid":null})", &admin_, 132,
       "The password authentication provider does not allow clearing group owners.", "team", keep, 500},
      {"owner cleared where the provider owns groups", "saml", mappedGroups(), R"({"owner_guid":null})", &admin_, 0,
       "", "team", 0, 500},
      {"owner assigned where the provider owns groups", "saml", mappedGroups(), R"({"owner_guid":")" + bea + "\"}",
       &admin_, 132, "The saml authentication provider does not allow assigning group owners.", "team", keep, 500},
      {"unknown owner", "password", localGroups(), R"({"owner_guid":"0b5f0c3e-8d2a-4c47-9a61-2f4d7e9b1c05"})",
       &admin_, 4, "", "team", keep, 500},
      {"viewer as owner", "password", localGroups(), R"({"owner_guid":")" + viewer_.Guid.String() + "\"}", &admin_, 25,
       "user 'vic' is a viewer and cannot be made owner of the group", "team", keep, 500},
      {"publisher as owner", "password", localGroups(), R"({"owner_guid":")" + other_.Guid.String() + "\"}",
       &admin_, 25, "user 'olga' is a publisher and cannot be made owner of the group", "team", keep, 500},
      {"same owner", "password", localGroups(), R"({"owner_guid":")" + pat + "\"}", &publisher_, 0, "", "team", keep,
       500},
      {"gid under a local provider", "password", localGroups(), R"({"gid":7})", &admin_, 132,
       "The password authentication provider does not allow setting the 'gid' field.", "team", keep, 500},
      {"gid by the owner", "saml", mappedGroups(), R"({"gid":7})", &publisher_, 22,
       "Only administrators can set the 'gid' field.", "team", keep, 500},
      {"current gid by the owner", "saml", mappedGroups(), R"({"gid":500})", &publisher_, 0, "", "team", keep, 500},
      {"gid 0", "saml", mappedGroups(), R"({"gid":0})", &admin_, 25, "gid must be a positive integer", "team", keep,
       500},
      {"gid in use", "saml", mappedGroups(), R"({"gid":600})", &admin_, 263, "The requested group GID is already in use.",
       "team", keep, 500},
      {"gid cleared", "saml", mappedGroups(), R"({"gid":null})", &admin_, 0, "", "team", keep, 0},
      {"gid set", "oauth2", mappedGroups(), R"({"gid":2147483647})", &admin_, 0, "", "team", keep, 2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed in each round, because an accepted case leaves "team" renamed, with another owner or
    // without a gid.
    MakeGroups();
    ServeWith(c.provider, c.groups);
    answer a = Patch(c.body, *c.caller);
    EXPECT_EQ(a.code, c.wantCode) << a.error;
    if (!c.wantError.empty()) {
      EXPECT_EQ(a.error, c.wantError);
    }
    store::GroupRecord now = Team();
    EXPECT_EQ(now.Name, c.wantName);
    // For "keep" the expected owner is pat's id; any other value is compared as it stands, with 0
    // for a group without an owner.
    EXPECT_EQ(now.OwnerId, c.wantOwner == keep ? publisher_.Id : c.wantOwner);
    // An unset gid is folded into 0. That cannot hide a stored 0 set by a PATCH, since the table
    // expects gid 0 to be refused.
    EXPECT_EQ(now.Gid.Valid ? now.Gid.Int64 : 0, c.wantGid);
    if (c.wantCode == 0) {
      EXPECT_EQ(a.json["name"], c.wantName);
      EXPECT_EQ(a.json["gid"].is_null(), c.wantGid == 0);
      // An accepted request logs one entry under its caller, even when it changed nothing, as with
      // the empty body sent by the owner.
      EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'edit_group' AND user_id = " +
                      std::to_string(c.caller->Id)),
                1);
      // The log is emptied so that the next accepted case counts its own entry alone; with old
      // rows left in place a second case by the same caller would count 2.
      ASSERT_TRUE(store_->Exec("DELETE FROM audit_objects"));
      ASSERT_TRUE(store_->Exec("DELETE FROM audit_logs"));
    }
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'edit_group'"), 0);
}

// Needs localGroups(), under which a taken name is refused; the table above shows that
// mappedGroups() lets names repeat. The groups start as g0 to g3, so no rename is refused for a
// clash that existed beforehand.
TEST_P(GroupChangeTest, ConcurrentRenamesToOneNameGiveItToOneGroup) {
  ServeWith("password", localGroups());
  constexpr int kGroups = 4;
  std::vector<store::GroupRecord> groups(kGroups);
  for (int i = 0; i < kGroups; i++) {
    groups[i].Name = "g" + std::to_string(i);
    groups[i].ProviderKey = store::ProviderKey("key-" + std::to_string(i));
    groups[i].OwnerId = admin_.Id;
    ASSERT_TRUE(store::CreateGroupRecord(*store_, groups[i]));
  }
  std::vector<answer> answers;
  // All four requests ask for the same name, and each addresses a group of its own, so the name is
  // the one thing they compete for.
  WhileGroupWritesWait(
      kGroups, [&](int i) { return Do("PATCH", path(groups[i]), R"({"name":"chosen"})", admin_); }, answers);
  int renamed = 0;
  for (const answer& a : answers) {
    if (a.status == 200) {
      renamed++;
      continue;
    }
    EXPECT_EQ(a.code, 15);
  }
  // Both counts are needed: a single 200 would not show that a refused request had still written
  // its row, and a single row would not show that two callers had been told they succeeded.
  EXPECT_EQ(renamed, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups WHERE name = 'chosen'"), 1);
}

// The steps build on one another: reading comes first, then a refused removal that must leave the
// group in place for the accepted one, and then new groups for the other providers.
TEST_P(GroupChangeTest, ReadingAndRemovalFollowTheCallersPlace) {
  MakeGroups();
  ServeWith("password", localGroups());
  // This caller is a publisher who neither owns the group nor belongs to it, so the read shows
  // that membership is not required here.
  answer read = Do("GET", path(team_), "", other_);
  ASSERT_EQ(read.status, 200) << read.error;
  // The whole object is compared, so an additional field in the answer fails the test as well as a
  // wrong one.
  EXPECT_EQ(read.json, (nlohmann::json{{"guid", team_.Guid.String()},
                                       {"name", "team"},
                                       {"owner_guid", publisher_.Guid.String()},
                                       {"gid", 500}}));
  // A malformed GUID is reported as such, while a well-formed one that matches no group gets code
  // 4.
  EXPECT_EQ(Do("GET", "/__api__/v1/groups/not-a-guid", "", admin_).error, "invalid GUID: not-a-guid");
  EXPECT_EQ(Do("GET", "/__api__/v1/groups/0b5f0c3e-8d2a-4c47-9a61-2f4d7e9b1c05", "", admin_).code, 4);

  // With the restriction on, membership decides for viewers: vic is in "team" and may read it, and
  // sam, who was just created and is in no group, gets 22.
  cfg_->Authorization.ViewersCanOnlySeeThemselves = true;
  ServeWith("password", localGroups());
  EXPECT_EQ(Do("GET", path(team_), "", viewer_).status, 200);
  store::UserRecord stranger = Confirmed("sam", "viewer");
  EXPECT_EQ(Do("GET", path(team_), "", stranger).code, 22);

  answer refused = Do("DELETE", path(team_), "", other_);
  EXPECT_EQ(refused.code, 20);
  EXPECT_EQ(refused.error, "You don't have permission to remove this item.");
  answer removed = Do("DELETE", path(team_), "", publisher_);
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups WHERE name = 'team'"), 0);
  // The table held two rows, for pat and vic, and "taken" has no members, so zero shows that the
  // memberships went with the group.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM groups_users"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'remove_group' AND user_id = " +
                  std::to_string(publisher_.Id)),
            1);
  EXPECT_EQ(Do("GET", path(team_), "", admin_).code, 4);

  // Directory groups can be removed, by administrators too.
  MakeGroups();
  ServeWith("ldap", directoryGroups());
  EXPECT_EQ(Do("DELETE", path(team_), "", admin_).status, 204);
  // Empty attributes leave groups switched off. The group was removed just above, so getting the
  // provider's message instead of code 4 shows that the provider is checked before the group is
  // looked up.
  ServeWith("password", {});
  EXPECT_EQ(Do("DELETE", path(team_), "", admin_).error,
            "The authentication provider password does not support groups.");
  EXPECT_EQ(Do("GET", path(team_), "", admin_).error, "The authentication provider password does not support groups.");
}

HALYARD_INSTANTIATE_BACKENDS(GroupChangeTest);

}  // namespace
}  // namespace halyard::api::groups::v1
