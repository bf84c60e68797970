/*
 * Drives the share link routes over a test server as an administrator, the item's owner and a
 * viewer, and checks statuses, bodies, audit entries and rows. The fixture makes one item and
 * serves the routes with their switch on; a test may call serve again to change the switch. The
 * calls go through the server, so routing and permission checks are exercised along with the
 * handlers.
 */
#include "api/shares/v1/shares.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "api/router/testing/endpoint_fixture.h"
#include "util/nlohmann_json.h"

namespace halyard::api::shares::v1 {
namespace {

using nlohmann::json;

class ShareApiTest : public router::testing::EndpointTest {
 protected:
  // The base SetUp runs first, since the users, the item and the server are built on the store it
  // prepares. The viewer gets an explicit viewer role on the item, so a refusal is about the role
  // and not about a missing grant.
  void SetUp() override {
    EndpointTest::SetUp();
    admin_ = Confirmed("ada", "administrator");
    owner_ = Confirmed("pat", "publisher");
    viewer_ = Confirmed("vera", "viewer");
    app_ = MakeApp(owner_.PrincipalId, "report");
    Permit(viewer_.PrincipalId, app_.Id, "viewer");
    serve(true);
  }
  void serve(bool on) {
    auto services = router::testing::PasswordRouteServices(store_);
    ASSERT_TRUE(services) << services.error().Message();
    services->switches["EarlyAccess.ShareLink"] = on;
    // Drops the running server before another is started with the new switch value.
    server_.reset();
    Serve(*services);
  }
  router::testing::Reply call(const std::string& method, const store::UserRecord& as) const {
    return server_->Do(method, "/__api__/v1/content/" + app_.Guid.String() + "/share", "",
                       {"X-Test-Key-User: " + std::to_string(as.Id)});
  }
  static int code(const router::testing::Reply& r) {
    // With exceptions turned off, parse gives a discarded value for an empty or plain-text body,
    // so such a reply yields 0 instead of ending the test.
    json j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("code") ? j["code"].get<int>() : 0;
  }
  int64_t active() {
    // Starts at -1 so that a failed query cannot pass for a count of zero.
    int64_t n = -1;
    EXPECT_TRUE(store_->Get(n, "SELECT COUNT(*) FROM shares WHERE removed_time IS NULL"));
    return n;
  }

  store::UserRecord admin_, owner_, viewer_;
  store::AppRecord app_;
};

TEST_P(ShareApiTest, OneActiveTokenIsMadeReadAndRemoved) {
  EXPECT_EQ(call("GET", owner_).status, 204);
  auto created = call("POST", owner_);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string token = json::parse(created.body)["token"].get<std::string>();
  EXPECT_EQ(token.size(), 16u);
  EXPECT_EQ(json::parse(created.body)["content_guid"], app_.Guid.String());
  // Asked by another user on purpose: the one active share belongs to the item, not to whoever
  // made it.
  auto again = call("POST", admin_);
  EXPECT_EQ(again.status, 204);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(json::parse(call("GET", admin_).body)["token"], token);
  auto removed = call("DELETE", owner_);
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, "");
  EXPECT_EQ(removed.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(call("DELETE", owner_).status, 204);
  auto fresh = call("POST", owner_);
  ASSERT_EQ(fresh.status, 201);
  EXPECT_NE(json::parse(fresh.body)["token"], token);

  std::vector<std::string> audits;
  ASSERT_TRUE(store_->Select(audits, "SELECT event_desc FROM audit_logs WHERE action LIKE '%share_link' ORDER BY id"));
  // Two creates and one remove. The second POST and the second DELETE were answered 204 and leave
  // no entry.
  ASSERT_EQ(audits.size(), 3u);
  // The token has 16 characters, so substr(12) is its last four.
  EXPECT_EQ(audits[0], "Created share link for app " + app_.Guid.String() + ": ***********" + token.substr(12));
  EXPECT_EQ(audits[1], "Removed share link for app " + app_.Guid.String() + ": ***********" + token.substr(12));
  for (const std::string& a : audits) EXPECT_EQ(a.find(token), std::string::npos) << a;
}

TEST_P(ShareApiTest, ViewersAreRefusedAndTheRoutesNeedTheirSwitch) {
  EXPECT_EQ(code(call("GET", viewer_)), 19);
  EXPECT_EQ(code(call("POST", viewer_)), 21);
  EXPECT_EQ(code(call("DELETE", viewer_)), 21);
  serve(false);
  // The owner asks here, so the 404 comes from the switch and not from a refused role.
  EXPECT_EQ(call("GET", owner_).status, 404);
}

TEST_P(ShareApiTest, TwoCreatesAtOnceLeaveOneActiveShare) {
  std::vector<int> statuses(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < statuses.size(); i++) {
    // i is captured by value because the loop goes on changing it; each thread then writes its own
    // element, which needs no lock.
    threads.emplace_back([&, i] { statuses[i] = call("POST", owner_).status; });
  }
  for (auto& t : threads) t.join();
  // Which thread wins is not fixed, so the statuses are sorted before they are compared.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{201, 204, 204, 204}));
  EXPECT_EQ(active(), 1);
}

HALYARD_INSTANTIATE_BACKENDS(ShareApiTest);

}  // namespace
}  // namespace halyard::api::shares::v1
