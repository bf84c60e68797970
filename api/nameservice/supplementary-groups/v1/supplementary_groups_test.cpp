/*
 * Checks, in one pass per backend, the order of the listed groups, the omission of a group without
 * a gid, and the difference between an account with no groups and an unknown name.
 */
#include "api/nameservice/supplementary-groups/v1/supplementary_groups.h"

#include <gtest/gtest.h>

#include <string>

#include "api/router/testing/endpoint_fixture.h"
#include "api/router/testing/json_reply.h"
#include "store/groups.h"
#include "store/nameservice.h"
#include "util/nlohmann_json.h"

namespace halyard::api::nameservice::supplementary_groups::v1 {
namespace {

using router::testing::ParseJsonReply;

class SupplementaryGroupsTest : public router::testing::EndpointTest {};

// The viewer "nss" sends the requests, and "pat", a publisher whom the caller check would refuse,
// is the account looked up.
TEST_P(SupplementaryGroupsTest, ListsTheAccountsGroupsWithAGidAscending) {
  store::SetSharedRunAsGroupIdSource([] { return 997u; });
  store::UserRecord reader = Confirmed("nss", "viewer");
  store::UserRecord pat = Confirmed("pat", "publisher");
  for (auto [user, uid] : {std::pair{&reader, 20001u}, {&pat, 20002u}}) {
    store::NSSPosixUser a{user->Id, uid, 1, user->Username};
    ASSERT_TRUE(store::CreateNSSPosixUser(*store_, a));
  }
  // pat is in "late" (gid 900), "early" (gid 700) and "plain" (no gid).
  for (auto [name, gid] : {std::pair{"late", 900}, {"early", 700}, {"plain", 0}}) {
    store::GroupRecord g;
    g.Name = name;
    g.ProviderKey = store::ProviderKey(std::string("key-") + name);
    if (gid != 0) g.Gid = store::NullInt64{gid, true};
    ASSERT_TRUE(store::CreateGroupRecord(*store_, g));
    ASSERT_TRUE(store::AddGroupMember(*store_, g.Id, pat.Id));
  }
  Serve();
  auto get = [&](const std::string& name) {
    return ParseJsonReply(server_->Do("GET", "/__api__/v1/nameservice/supplementary-groups/" + name, "",
                                      {"X-Test-Key-User: " + std::to_string(reader.Id)}));
  };
  EXPECT_EQ(get("pat").json, nlohmann::json::parse(R"([{"name":"early","gid":700},{"name":"late","gid":900}])"));
  // nss has an account but no groups, which is a 200 with an empty list, unlike the 404 for
  // "nobody".
  auto none = get("nss");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.json, nlohmann::json::array());
  auto unknown = get("nobody");
  EXPECT_EQ(unknown.code, 9);
  EXPECT_EQ(unknown.status, 404);
  // The source is set through a free function, not on the fixture, so it is cleared here to keep
  // 997 from reaching later tests.
  store::SetSharedRunAsGroupIdSource(nullptr);
}

HALYARD_INSTANTIATE_BACKENDS(SupplementaryGroupsTest);

}  // namespace
}  // namespace halyard::api::nameservice::supplementary_groups::v1
