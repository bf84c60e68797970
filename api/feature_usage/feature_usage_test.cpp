/*
 * Walks through the usage report over HTTP in one test: list, mark, list again, then the refusals.
 * A publisher does the listing and a viewer the marking, which shows the different demands of the
 * two endpoints. The second list is measured against the first, so the steps depend on their
 * order.
 */
#include "api/feature_usage/feature_usage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/router/testing/endpoint_fixture.h"
#include "util/nlohmann_json.h"

namespace halyard::api::feature_usage {
namespace {

using json = nlohmann::ordered_json;

class FeatureUsageTest : public router::testing::EndpointTest {
 protected:
  // Request headers that make the test server treat the given user as signed in.
  static std::vector<std::string> As(const store::UserRecord& u) { return {"X-Test-User: " + std::to_string(u.Id)}; }
};

TEST_P(FeatureUsageTest, AnyoneSignedInMarksPublishersListByName) {
  store::UserRecord vic = Confirmed("vic", "viewer");
  store::UserRecord pat = Confirmed("pat", "publisher");
  // A row made after the seeded ones still lists first by its name.
  ASSERT_TRUE(store_->Exec(store_->Rebind("INSERT INTO feature_usage (name, last_used_time) VALUES (?, ?)"),
                           "aaa_feature", store::TimePoint{}));
  Serve();

  auto before = server_->Do("GET", "/__api__/v1/usagereport", "", As(pat));
  ASSERT_EQ(before.status, 200) << before.body;
  json listed = json::parse(before.body);
  // More than the inserted row must be listed, or the check for first place below would prove
  // nothing.
  ASSERT_GT(listed.size(), 1u);
  EXPECT_EQ(listed[0], json::parse(R"({"name":"aaa_feature","used":false})"));

  // One name has a row and the other has none, yet both must get the same empty 204.
  for (const std::string name : {"vanity_url", "no_such_feature"}) {
    SCOPED_TRACE(name);
    auto marked = server_->Do("POST", "/__api__/v1/usagereport/" + name, "", As(vic));
    EXPECT_EQ(marked.status, 204);
    EXPECT_EQ(marked.body, "");
    EXPECT_EQ(marked.headers["content-type"], "text/plain; charset=utf-8");
  }

  json after = json::parse(server_->Do("GET", "/__api__/v1/usagereport", "", As(pat)).body);
  // An equal count shows that marking the unknown name did not add a row.
  ASSERT_EQ(after.size(), listed.size());
  std::string previous;
  for (const auto& f : after) {
    const std::string name = f["name"];
    SCOPED_TRACE(name);
    // Strictly less, so this rules out duplicates as well as wrong order. The first round compares
    // with the empty string, which sorts before every real name.
    EXPECT_LT(previous, name);
    previous = name;
    // Exactly the marked feature may have changed; a mark that touched other rows would fail here.
    EXPECT_EQ(f["used"], name == "vanity_url");
    // Each entry holds the name and the flag and nothing else, so the stored time does not leak
    // out.
    EXPECT_EQ(json(f).size(), 2u);
  }

  // The same viewer who was allowed to mark is refused the list.
  auto viewer = server_->Do("GET", "/__api__/v1/usagereport", "", As(vic));
  EXPECT_EQ(viewer.status, 403);
  EXPECT_EQ(json::parse(viewer.body)["code"], 22);
  auto anonymous = server_->Do("POST", "/__api__/v1/usagereport/vanity_url");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(json::parse(anonymous.body)["code"], 24);
}

HALYARD_INSTANTIATE_BACKENDS(FeatureUsageTest);

}  // namespace
}  // namespace halyard::api::feature_usage
