/*
 * Posts edits to one group and checks three things after each: the reply, the stored record and,
 * on success, the audit log. A table pairs an authentication provider's group settings with a
 * request body and a caller, so that each row tests one rule about renaming or changing the owner.
 * The groups are rebuilt and the server is set up again for every row, and audit rows are cleared
 * after each success, so a row does not depend on what the one before it changed.
 */
#include "api/groups/v1/update.h"

#include <gtest/gtest.h>

#include <string>

#include "api/groups/v1/testing/groups_fixture.h"
#include "store/groups.h"
#include "util/nlohmann_json.h"

namespace halyard::api::groups::v1 {
namespace {

class GroupUpdateTest : public GroupEndpointTest {
 protected:
  // "team" owned by pat with gid 500; "taken" beside it.
  void MakeGroups() {
    ASSERT_TRUE(store_->Exec("DELETE FROM groups"));
    for (auto [name, owner] : {std::pair{"team", publisher_.Id}, {"taken", int64_t{0}}}) {
      store::GroupRecord g;
      g.Name = name;
      g.ProviderKey = store::ProviderKey(std::string("key-") + name);
      g.OwnerId = owner;
      // Owner 0 selects gid 600, so "taken" differs from "team" in gid as well as name, and
      // reading the wrong record would fail the later check for 500.
      g.Gid = store::NullInt64{owner == 0 ? 600 : 500, true};
      ASSERT_TRUE(store::CreateGroupRecord(*store_, g));
      if (g.Name == "team") team_ = g;
    }
  }

  store::GroupRecord team_;
};

TEST_P(GroupUpdateTest, RenamesAndReownsByTheRulesOfProviderAndCaller) {
  // The marker is -1 because 0 is a real expectation here: a group left without an owner.
  const int64_t keep = -1;
  // The provider's settings decide several outcomes. For the same admin, the name "taken" is
  // refused with 15 under localGroups() but accepted under mappedGroups(), where the edit also
  // sets the owner to 0 because the body gives none.
  struct Case {
    const char* name;
    std::string provider;
    auth::authcontext::ProviderGroupAttributes groups;
    nlohmann::json body;
    const store::UserRecord* caller;
    int wantCode;  // 0: 200
    std::string wantError;
    std::string wantName;
    int64_t wantOwner;  // keep: pat stays owner
  } cases[] = {
      {"directory groups", "ldap", directoryGroups(), {{"name", "x"}}, &admin_, 132,
       "The authentication provider ldap does not support groups.", "team", keep},
      {"another publisher", "password", localGroups(), {{"name", "x"}}, &other_, 22, "", "team", keep},
      {"owner renames", "password", localGroups(), {{"name", "crew"}, {"gid", 9}}, &publisher_, 0, "", "crew", keep},
      {"empty name kept", "password", localGroups(), {{"name", ""}}, &admin_, 0, "", "team", keep},
      {"current name is not tested", "password", localGroups(), {{"name", "team"}}, &publisher_, 0, "", "team", keep},
      {"taken name", "password", localGroups(), {{"name", "taken"}}, &admin_, 15, "", "team", keep},
      {"taken name where names repeat", "saml", mappedGroups(), {{"name", "taken"}}, &admin_, 0, "", "taken", 0},
      {"4097 bytes", "password", localGroups(), {{"name", std::string(4097, 'n')}}, &admin_, 14, "", "team", keep},
      {"no owner given where the provider owns groups", "saml", mappedGroups(), nlohmann::json::object(), &admin_, 0,
       "", "team", 0},
      {"owner given where the provider owns groups", "saml", mappedGroups(), {{"owner_guid", boss_.Guid.String()}},
       &admin_, 22, "You don't have permission to perform this operation.", "team", keep},
      {"viewer as owner", "password", localGroups(), {{"owner_guid", viewer_.Guid.String()}}, &admin_, 22,
       "user 'vic' is a viewer and cannot be made owner of the group", "team", keep},
      {"publisher as owner", "password", localGroups(), {{"owner_guid", other_.Guid.String()}}, &admin_, 22,
       "user 'olga' is a publisher and cannot be made owner of the group", "team", keep},
      {"unknown owner", "password", localGroups(), {{"owner_guid", "0b5f0c3e-8d2a-4c47-9a61-2f4d7e9b1c05"}}, &admin_,
       4, "", "team", keep},
      {"administrator as owner", "password", localGroups(), {{"owner_guid", boss_.Guid.String()}}, &publisher_, 0, "",
       "team", boss_.Id},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeGroups();
    ServeWith(c.provider, c.groups);
    answer a = Do("POST", "/__api__/v1/groups/" + team_.Guid.String(), c.body.dump(), *c.caller);
    EXPECT_EQ(a.code, c.wantCode) << a.error;
    // An empty wantError leaves the message unchecked; the code alone is then compared.
    if (!c.wantError.empty()) {
      EXPECT_EQ(a.error, c.wantError);
    }
    // Read back by Guid, since a successful rename would make a lookup by "team" miss.
    store::GroupRecord now = ValueOf(store::GetGroupRecordByGuid(*store_, team_.Guid));
    EXPECT_EQ(now.Name, c.wantName);
    EXPECT_EQ(now.OwnerId, c.wantOwner == keep ? publisher_.Id : c.wantOwner);
    // Holds for every row, including the one that sends gid 9: the edit leaves the stored gid
    // alone.
    EXPECT_EQ(now.Gid.Int64, 500);
    if (c.wantCode == 0) {
      EXPECT_EQ(a.json["name"], c.wantName);
      EXPECT_EQ(a.json["gid"], 500);
      // Exactly one entry must name this row's caller. The tables are emptied below so that the
      // next success by the same caller also counts 1, not 2.
      EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'edit_group' AND user_id = " +
                      std::to_string(c.caller->Id)),
                1);
      ASSERT_TRUE(store_->Exec("DELETE FROM audit_objects"));
      ASSERT_TRUE(store_->Exec("DELETE FROM audit_logs"));
    }
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'edit_group'"), 0);
}

HALYARD_INSTANTIATE_BACKENDS(GroupUpdateTest);

}  // namespace
}  // namespace halyard::api::groups::v1
