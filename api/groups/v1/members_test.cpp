#include "api/groups/v1/members.h"

#include <gtest/gtest.h>

#include <string>

#include "api/groups/v1/testing/groups_fixture.h"
#include "store/groups.h"
#include "util/nlohmann_json.h"

namespace halyard::api::groups::v1 {
namespace {

class GroupMembersTest : public GroupEndpointTest {
 protected:
  void SetUp() override {
    GroupEndpointTest::SetUp();
    // pat owns "team", whose members are pat and vic; "orphans" has no owner.
    team_.Name = "team";
    team_.ProviderKey = store::ProviderKey("key-team");
    team_.OwnerId = publisher_.Id;
    ASSERT_TRUE(store::CreateGroupRecord(*store_, team_));
    ASSERT_TRUE(store::AddGroupMember(*store_, team_.Id, publisher_.Id));
    ASSERT_TRUE(store::AddGroupMember(*store_, team_.Id, viewer_.Id));
    orphans_.Name = "orphans";
    orphans_.ProviderKey = store::ProviderKey("key-orphans");
    ASSERT_TRUE(store::CreateGroupRecord(*store_, orphans_));
    ASSERT_TRUE(store::AddGroupMember(*store_, orphans_.Id, viewer_.Id));
  }

  std::string members(const store::GroupRecord& g) const { return "/__api__/v1/groups/" + g.Guid.String() + "/members"; }
  answer Add(const store::GroupRecord& g, const std::string& userGuid, const store::UserRecord& caller) const {
    // An empty userGuid leaves the key out.
    nlohmann::json body = nlohmann::json::object();
    if (!userGuid.empty()) body["user_guid"] = userGuid;
    return Do("POST", members(g), body.dump(), caller);
  }
  answer Remove(const store::GroupRecord& g, const std::string& userGuid, const store::UserRecord& caller) const {
    return Do("DELETE", members(g) + "/" + userGuid, "", caller);
  }
  int64_t Memberships(const store::GroupRecord& g) {
    return Count("SELECT COUNT(*) FROM groups_users WHERE group_id = " + std::to_string(g.Id.Int64()));
  }

  store::GroupRecord team_, orphans_;
};

TEST_P(GroupMembersTest, AddingAndRemovingFollowTheCallersPlace) {
  ServeWith("password", localGroups());
  struct Case {
    const char* name;
    char op;  // a: add, r: remove
    const store::GroupRecord* group;
    std::string user;
    const store::UserRecord* caller;
    int wantStatus;
    int wantCode;
    std::string wantError;
  } cases[] = {
      {"outsider adds", 'a', &team_, other_.Guid.String(), &other_, 403, 22, ""},
      {"member who is not owner adds", 'a', &team_, other_.Guid.String(), &viewer_, 403, 22, ""},
      {"owner adds", 'a', &team_, other_.Guid.String(), &publisher_, 204, 0, ""},
      {"administrator adds a member again", 'a', &team_, other_.Guid.String(), &admin_, 409, 16,
       "The user is already a member of the group."},
      {"unknown user", 'a', &team_, "a6d4c7a8-3b1f-4f47-9d43-8a1d2f0e5b61", &admin_, 400, 2,
       "The user-to-add does not exist: a6d4c7a8-3b1f-4f47-9d43-8a1d2f0e5b61"},
      {"no user_guid", 'a', &team_, "", &admin_, 400, 2,
       "The user-to-add does not exist: 00000000-0000-0000-0000-000000000000"},
      {"ownerless group, administrator adds", 'a', &orphans_, admin_.Guid.String(), &admin_, 403, 22, ""},
      {"ownerless group, administrator removes", 'r', &orphans_, viewer_.Guid.String(), &admin_, 403, 22, ""},
      {"administrator removes a non-member", 'r', &team_, admin_.Guid.String(), &admin_, 404, 17,
       "The requested item could not be removed because it does not exist."},
      {"member removes another", 'r', &team_, publisher_.Guid.String(), &viewer_, 403, 20,
       "You don't have permission to remove this item."},
      {"member removes an unknown user", 'r', &team_, "a6d4c7a8-3b1f-4f47-9d43-8a1d2f0e5b61", &viewer_, 404, 4, ""},
      {"user key not a GUID", 'r', &team_, "nobody", &admin_, 400, 3, "invalid user GUID: nobody"},
      {"member removes themself", 'r', &team_, viewer_.Guid.String(), &viewer_, 204, 0, ""},
      {"removed again", 'r', &team_, viewer_.Guid.String(), &publisher_, 404, 17, ""},
      {"non-member names themself", 'r', &team_, viewer_.Guid.String(), &viewer_, 403, 20, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer a = c.op == 'a' ? Add(*c.group, c.user, *c.caller) : Remove(*c.group, c.user, *c.caller);
    EXPECT_EQ(a.status, c.wantStatus);
    EXPECT_EQ(a.code, c.wantCode);
    if (!c.wantError.empty()) {
      EXPECT_EQ(a.error, c.wantError);
    }
  }
  // pat and olga stay in the team, vic in the orphans.
  EXPECT_EQ(Memberships(team_), 2);
  EXPECT_EQ(Memberships(orphans_), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'add_group_member' AND user_id = " +
                  std::to_string(publisher_.Id)),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'remove_group_member' AND user_id = " +
                  std::to_string(viewer_.Id)),
            1);

  // The outsider above was refused before the body was read.
  answer badBody = Do("POST", members(team_), R"({"user_guid":"not-a-guid"})", admin_);
  EXPECT_EQ(badBody.code, 121);
  EXPECT_EQ(Do("POST", "/__api__/v1/groups/zz/members", "{}", admin_).error, "invalid GUID: zz");
}

TEST_P(GroupMembersTest, ProviderManagedMembershipsCanOnlyBeListed) {
  ServeWith("saml", mappedGroups());
  const std::string managed = "The authentication provider saml manages group members automatically.";
  EXPECT_EQ(Add(team_, other_.Guid.String(), admin_).error, managed);
  EXPECT_EQ(Remove(team_, viewer_.Guid.String(), admin_).error, managed);
  EXPECT_EQ(Do("GET", members(team_), "", admin_).status, 200);
  ServeWith("password", {});
  EXPECT_EQ(Do("GET", members(team_), "", admin_).error, "The authentication provider password does not support groups.");
  EXPECT_EQ(Memberships(team_), 2);
}

TEST_P(GroupMembersTest, TheListingHidesPersonalDataFromNonAdministrators) {
  ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE users SET email = ? WHERE id = ?"), std::string("vic@example.com"),
                           viewer_.Id));
  cfg_->Server.HideEmailAddresses = true;
  ServeWith("password", localGroups());
  answer byAdmin = Do("GET", members(team_), "", admin_);
  ASSERT_EQ(byAdmin.status, 200) << byAdmin.error;
  EXPECT_EQ(byAdmin.json["current_page"], 1);
  EXPECT_EQ(byAdmin.json["total"], 2);
  ASSERT_EQ(byAdmin.json["results"].size(), 2u);
  bool sawKey = false, sawMail = false;
  for (const auto& m : byAdmin.json["results"]) {
    sawKey |= m.contains("external_id");
    sawMail |= m["email"] == "vic@example.com";
  }
  EXPECT_TRUE(sawKey);
  EXPECT_TRUE(sawMail);

  answer byPublisher = Do("GET", members(team_), "", other_);
  ASSERT_EQ(byPublisher.json["results"].size(), 2u);
  for (const auto& m : byPublisher.json["results"]) {
    EXPECT_FALSE(m.contains("external_id")) << m;
    EXPECT_EQ(m["email"], "") << m;
  }

  // A restricted viewer sees only themself, and only in a group of theirs.
  cfg_->Authorization.ViewersCanOnlySeeThemselves = true;
  ServeWith("password", localGroups());
  answer self = Do("GET", members(team_), "", viewer_);
  ASSERT_EQ(self.status, 200) << self.error;
  EXPECT_EQ(self.json["total"], 1);
  ASSERT_EQ(self.json["results"].size(), 1u);
  EXPECT_EQ(self.json["results"][0]["guid"], viewer_.Guid.String());
  store::UserRecord stranger = Confirmed("sam", "viewer");
  EXPECT_EQ(Do("GET", members(team_), "", stranger).code, 22);
  EXPECT_EQ(Do("GET", "/__api__/v1/groups/8c1f5a4e-2f59-4e44-9f2e-6f3b1c9d0a77/members", "", admin_).code, 4);
}

HALYARD_INSTANTIATE_BACKENDS(GroupMembersTest);

}  // namespace
}  // namespace halyard::api::groups::v1
