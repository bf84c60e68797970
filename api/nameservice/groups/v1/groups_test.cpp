/*
 * Runs both group endpoints against one table of paths, with the fixture's shared group "runners"
 * and two server groups beside it. The viewer's key is used throughout, so the cases exercise
 * lookup rather than access.
 */
#include "api/nameservice/groups/v1/groups.h"

#include <gtest/gtest.h>

#include <string>

#include "api/nameservice/testing/nameservice_fixture.h"
#include "store/groups.h"
#include "util/nlohmann_json.h"

namespace halyard::api::nameservice::groups::v1 {
namespace {

using router::testing::JsonReply;

class NameServiceGroupsTest : public NameServiceTest {
 protected:
  // The base creates the store and the accounts, and the server starts only after the groups are
  // written. "shadow" bears the shared gid 997 on purpose, to show that the shared group wins.
  void SetUp() override {
    NameServiceTest::SetUp();
    // Server groups: one with gid 800, one bearing the shared gid too.
    for (auto [name, gid] : {std::pair{"analysts", 800}, {"shadow", 997}}) {
      store::GroupRecord g;
      g.Name = name;
      g.ProviderKey = store::ProviderKey(std::string("key-") + name);
      g.Gid = store::NullInt64{gid, true};
      ASSERT_TRUE(store::CreateGroupRecord(*store_, g));
    }
    Serve();
  }
};

TEST_P(NameServiceGroupsTest, ServesTheSharedGroupWithEveryAccountAndServerGroupsByGid) {
  // JSON arrays compare in order, so this also fixes the member order: nss, then ada.
  const nlohmann::json shared = {{"name", "runners"}, {"gid", 997}, {"members", {"nss", "ada"}}};
  struct Case {
    const char* path;
    int wantCode;
    nlohmann::json want;
  } cases[] = {
      {"/groups", 0, nlohmann::json::array({shared})},
      {"/groups?groupname=runners", 0, nlohmann::json::array({shared})},
      {"/groups?groupname=analysts", 153, {}},
      {"/groups/997", 0, shared},
      {"/groups/800", 0, {{"name", "analysts"}, {"gid", 800}}},
      {"/groups/801", 153, {}},
      {"/groups/x", 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    JsonReply r = Get(c.path);
    EXPECT_EQ(r.code, c.wantCode) << r.error;
    // For error cases "want" is just a null filler and is not compared.
    if (c.wantCode == 0) {
      EXPECT_EQ(r.json, c.want);
    } else if (c.wantCode == 153) {
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.error, "The requested group could not be found.");
    }
  }
}

HALYARD_INSTANTIATE_BACKENDS(NameServiceGroupsTest);

}  // namespace
}  // namespace halyard::api::nameservice::groups::v1
