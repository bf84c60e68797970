/*
 * Requests the group listing and checks its order, paging, prefix search, member filter and limits
 * for viewers. SetUp stores five groups whose names and unique ids overlap on purpose, so that one
 * prefix can match in different ways. The tests call ServeWith before their requests and again
 * after changing the configuration or the provider. Names are compared in order and the total
 * separately, since a page can be right while its count is wrong.
 */
#include "api/groups/v1/listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/groups/v1/testing/groups_fixture.h"
#include "store/groups.h"
#include "util/nlohmann_json.h"

namespace halyard::api::groups::v1 {
namespace {

class GroupListingTest : public GroupEndpointTest {
 protected:
  // The base SetUp has to run first, as the store and the users come from it. The groups are
  // created out of name order, so an answer in order of creation would fail the tests.
  void SetUp() override {
    GroupEndpointTest::SetUp();
    // vic belongs to "data" and "ops"; "data-eng" has the unique id "ops".
    for (auto [name, key] : {std::pair{"ops", "k1"}, {"data-eng", "ops"}, {"data", "k3"}, {"opsteam", "k4"},
                             {"zeta", "k5"}}) {
      store::GroupRecord g;
      g.Name = name;
      g.ProviderKey = store::ProviderKey(key);
      // The administrator owns all five groups but is added to none, which the case of a user in
      // no group relies on: owning does not count as membership.
      g.OwnerId = admin_.Id;
      ASSERT_TRUE(store::CreateGroupRecord(*store_, g));
      if (g.Name == "data" || g.Name == "ops") {
        ASSERT_TRUE(store::AddGroupMember(*store_, g.Id, viewer_.Id));
      }
    }
  }

  static std::vector<std::string> names(const answer& a) {
    std::vector<std::string> out;
    for (const auto& g : a.json["results"]) out.push_back(g["name"]);
    return out;
  }
};

TEST_P(GroupListingTest, ListsPagesAndPrefixesInTheirOrders) {
  ServeWith("password", localGroups());
  using V = std::vector<std::string>;
  // In name order, page 2 at two per page skips "data" and "data-eng" and returns "ops" and
  // "opsteam". The prefix "ops" finds "ops" and "opsteam" by name and then "data-eng" by its
  // unique id, and that order is expected even with asc_order=false.
  struct Case {
    const char* name;
    std::string query;
    V want;
    int wantPage;
    int wantTotal;
  } cases[] = {
      {"all by name", "", V{"data", "data-eng", "ops", "opsteam", "zeta"}, 1, 5},
      {"descending", "?asc_order=false", V{"zeta", "opsteam", "ops", "data-eng", "data"}, 1, 5},
      {"second page", "?page_size=2&page_number=2", V{"ops", "opsteam"}, 2, 5},
      {"past the end", "?page_size=2&page_number=4", V{}, 4, 5},
      {"blank prefix lists all", "?prefix=%20%20", V{"data", "data-eng", "ops", "opsteam", "zeta"}, 1, 5},
      {"prefix: names, then unique ids, shorter first", "?prefix=ops&asc_order=false", V{"ops", "opsteam", "data-eng"},
       1, 3},
      {"prefix ignores letter case", "?prefix=DATA", V{"data", "data-eng"}, 1, 2},
      {"untrimmed prefix filters as given", "?prefix=%20ops", V{}, 1, 0},
      {"largest page", "?page_size=500", V{"data", "data-eng", "ops", "opsteam", "zeta"}, 1, 5},
      {"one member's", "?member_guid=" + viewer_.Guid.String(), V{"data", "ops"}, 1, 2},
      {"one member's, with a prefix", "?prefix=op&member_guid=" + viewer_.Guid.String(), V{"ops"}, 1, 1},
      {"a user in no group", "?member_guid=" + admin_.Guid.String(), V{}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer a = Do("GET", "/__api__/v1/groups" + c.query, "", publisher_);
    // Stops the test when a request fails, because the checks below would then read fields that an
    // error answer need not have.
    ASSERT_EQ(a.status, 200) << a.error;
    EXPECT_EQ(names(a), c.want);
    EXPECT_EQ(a.json["current_page"], c.wantPage);
    EXPECT_EQ(a.json["total"], c.wantTotal);
  }
  // The first group by name is "data", which was created with an owner but no gid, so one record
  // shows both a filled and a null field.
  answer first = Do("GET", "/__api__/v1/groups?page_size=1", "", publisher_);
  EXPECT_EQ(first.json["results"][0]["owner_guid"], admin_.Guid.String());
  EXPECT_TRUE(first.json["results"][0]["gid"].is_null());

  // The first two lie one step outside the limits; page_size=500 is accepted in the table above.
  // An empty wantError leaves the message unchecked.
  struct Refusal {
    const char* query;
    std::string wantError;
  } refusals[] = {
      {"?page_size=501", "The parameter page_size=501 is greater than the allowed maximum 500"},
      {"?page_number=0", "The parameter page_number=0 is less than the allowed minimum 1"},
      {"?page_size=x", ""},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.query);
    answer a = Do("GET", std::string("/__api__/v1/groups") + r.query, "", publisher_);
    EXPECT_EQ(a.code, 25);
    if (!r.wantError.empty()) {
      EXPECT_EQ(a.error, r.wantError);
    }
  }
  answer notGuid = Do("GET", "/__api__/v1/groups?member_guid=nobody", "", publisher_);
  EXPECT_EQ(notGuid.code, 3);
  EXPECT_EQ(notGuid.error, "invalid GUID: nobody");
  // A new GUID is well formed but belongs to no user, so an unrestricted caller gets 404 here and
  // not the code 3 of a malformed one.
  EXPECT_EQ(Do("GET", "/__api__/v1/groups?member_guid=" + store::NewGUID().String(), "", publisher_).status, 404);
}

TEST_P(GroupListingTest, RestrictedViewersListOnlyTheirGroups) {
  ServeWith("password", localGroups());
  // Before the restriction is switched on the same viewer sees all five groups, which shows that
  // the shorter lists below come from the setting.
  EXPECT_EQ(names(Do("GET", "/__api__/v1/groups", "", viewer_)).size(), 5u);
  cfg_->Authorization.ViewersCanOnlySeeThemselves = true;
  ServeWith("password", localGroups());
  // One name with a total of 2 shows that the count covers her two groups, neither the page of one
  // nor all five.
  answer own = Do("GET", "/__api__/v1/groups?page_size=1", "", viewer_);
  EXPECT_EQ(names(own), (std::vector<std::string>{"data"}));
  EXPECT_EQ(own.json["total"], 2);
  // The prefix "op" fits "ops" and "opsteam", but she belongs only to "ops": both conditions apply
  // together.
  EXPECT_EQ(names(Do("GET", "/__api__/v1/groups?prefix=op", "", viewer_)), (std::vector<std::string>{"ops"}));
  // Her own groups by her GUID; nobody else's.
  EXPECT_EQ(Do("GET", "/__api__/v1/groups?member_guid=" + viewer_.Guid.String(), "", viewer_).json["total"], 2);
  // A GUID that is nobody's is refused alike: the answer tells no one
  // which users exist.
  for (const std::string& other : {admin_.Guid.String(), store::NewGUID().String()}) {
    SCOPED_TRACE(other);
    answer refused = Do("GET", "/__api__/v1/groups?member_guid=" + other, "", viewer_);
    EXPECT_EQ(refused.code, 22);
    EXPECT_EQ(refused.status, 403);
  }
  // The setting is still on here, and a publisher counts all five, so it narrows viewers only.
  EXPECT_EQ(Do("GET", "/__api__/v1/groups", "", publisher_).json["total"], 5);

  ServeWith("password", {});
  EXPECT_EQ(Do("GET", "/__api__/v1/groups", "", admin_).error,
            "The authentication provider password is not configured to support groups.");
}

HALYARD_INSTANTIATE_BACKENDS(GroupListingTest);

}  // namespace
}  // namespace halyard::api::groups::v1
