/*
 * Requests a group's content over the test server and compares the whole reply. One item is shared
 * by a group and a viewer, a second item lies outside the group's reach, and a second group holds
 * nothing, so one test covers the full listing, the empty listing and the refusal of a publisher.
 */
#include "api/groups/v1experimental/ownership.h"

#include <gtest/gtest.h>

#include <string>

#include "api/router/testing/endpoint_fixture.h"
#include "api/router/testing/json_reply.h"
#include "store/groups.h"
#include "util/nlohmann_json.h"

namespace halyard::api::groups::v1experimental {
namespace {

using router::testing::ParseJsonReply;
using store::testing::ValueOf;

class GroupOwnershipTest : public router::testing::EndpointTest {};

TEST_P(GroupOwnershipTest, ListsEachReachedItemWithItsOwnerAndHolders) {
  store::UserRecord admin = Confirmed("ada", "administrator");
  store::UserRecord pat = Confirmed("pat", "publisher");
  store::UserRecord vic = Confirmed("vic", "viewer");
  store::GroupRecord team;
  team.Name = "team";
  team.ProviderKey = store::ProviderKey("key-team");
  ASSERT_TRUE(store::CreateGroupRecord(*store_, team));
  store::GroupRecord idle;
  idle.Name = "idle";
  idle.ProviderKey = store::ProviderKey("key-idle");
  ASSERT_TRUE(store::CreateGroupRecord(*store_, idle));
  store::AppRecord report = MakeApp(pat.PrincipalId, "report");
  // The group's permission is made before vic's, matching the order of the entries expected below;
  // JSON arrays compare element by element.
  Permit(team.PrincipalId, report.Id, "owner");
  Permit(vic.PrincipalId, report.Id, "viewer");
  // The group has no permission on this item, so its appearance in the reply would break the
  // comparison with want.
  MakeApp(pat.PrincipalId, "elsewhere");
  Serve();

  // The caller is named by id in the X-Test-User header, so the same server can be asked as
  // different users.
  auto get = [&](const store::GroupRecord& g, const store::UserRecord& caller) {
    return ParseJsonReply(server_->Do("GET", "/__api__/v1/experimental/groups/" + g.Guid.String() + "/content", "",
                                      {"X-Test-User: " + std::to_string(caller.Id)}));
  };
  auto a = get(team, admin);
  ASSERT_EQ(a.status, 200) << a.error;
  const nlohmann::json want = nlohmann::json::array({{
      {"content_guid", report.Guid.String()},
      {"content_name", "report"},
      {"content_title", ""},
      {"access_type", report.AccessType},
      {"permissions",
       {{{"principal_guid", pat.Guid.String()}, {"principal_name", "pat"}, {"principal_role", "author"},
         {"principal_type", "user"}},
        {{"principal_guid", team.Guid.String()}, {"principal_name", "team"}, {"principal_role", "publisher"},
         {"principal_type", "group"}},
        {{"principal_guid", vic.Guid.String()}, {"principal_name", "vic"}, {"principal_role", "viewer"},
         {"principal_type", "user"}}}},
  }});
  EXPECT_EQ(a.json, want);
  // A group without permissions is answered with an empty array, not an error.
  EXPECT_EQ(get(idle, admin).json, nlohmann::json::array());
  // pat owns the report but is still refused: the role decides here, not ownership of the content.
  auto refused = get(team, pat);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.code, 22);
}

HALYARD_INSTANTIATE_BACKENDS(GroupOwnershipTest);

}  // namespace
}  // namespace halyard::api::groups::v1experimental
