/*
 * Drives the three bookmark routes over HTTP against a served store, once per backend. The fixture
 * makes a publisher who owns an item and a viewer without any permission on it, and call() reduces
 * each reply to its status, API error code and body.
 */
#include "api/bookmarks/v1/bookmarks.h"

#include <gtest/gtest.h>

#include <string>

#include "api/router/testing/endpoint_fixture.h"
#include "util/nlohmann_json.h"
#include "util/timefmt.h"

namespace halyard::api::bookmarks::v1 {
namespace {

using nlohmann::json;

class BookmarkApiTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    owner_ = Confirmed("pat", "publisher");
    viewer_ = Confirmed("vera", "viewer");
    app_ = MakeApp(owner_.PrincipalId, "report");
    Serve();
  }
  struct answer {
    int status = 0;
    int code = 0;
    json body;
  };
  // Parsing is told not to throw, so an empty or non-JSON body gives a discarded value and code
  // stays 0.
  answer call(const std::string& method, const std::string& guid, const store::UserRecord& as) const {
    auto r = server_->Do(method, "/__api__/v1/content/" + guid + "/bookmark", "",
                         {"X-Test-Key-User: " + std::to_string(as.Id)});
    answer a{r.status, 0, json::parse(r.body, nullptr, false)};
    if (a.body.is_object() && a.body.contains("code")) a.code = a.body["code"].get<int>();
    return a;
  }

  store::UserRecord owner_, viewer_;
  store::AppRecord app_;
};

TEST_P(BookmarkApiTest, OwnBookmarkIsMadeReadAndRemovedOnce) {
  // The steps build on each other and cannot be reordered: the second POST needs the first one's
  // bookmark, and the second DELETE needs it gone.
  const std::string guid = app_.Guid.String();
  struct Step {
    std::string method;
    int status, code;
  } steps[] = {
      {"GET", 404, 4}, {"POST", 201, 0}, {"POST", 201, 0}, {"GET", 200, 0},
      {"DELETE", 204, 0}, {"DELETE", 404, 17}, {"GET", 404, 4},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.method);
    answer a = call(s.method, guid, owner_);
    EXPECT_EQ(a.status, s.status) << a.body.dump();
    EXPECT_EQ(a.code, s.code);
    if (s.status == 200) {
      ASSERT_TRUE(a.body.contains("created_time")) << a.body.dump();
      EXPECT_TRUE(util::ParseTime(util::kRFC3339Nano, a.body["created_time"].get<std::string>()));
    }
  }
}

TEST_P(BookmarkApiTest, OnlyViewersOfTheItemReachIt) {
  for (const std::string method : {"GET", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    // The viewer's account is valid, so 19 comes from the item's permission check.
    EXPECT_EQ(call(method, app_.Guid.String(), viewer_).code, 19);
    answer bad = call(method, "not-a-guid", owner_);
    EXPECT_EQ(bad.code, 3);
    EXPECT_EQ(bad.body["error"], "invalid GUID: not-a-guid");
    EXPECT_EQ(call(method, store::NewGUID().String(), owner_).code, 4);
  }
  Permit(viewer_.PrincipalId, app_.Id, "viewer");
  EXPECT_EQ(call("POST", app_.Guid.String(), viewer_).status, 201);
  // The viewer has just made a bookmark of this item, so 4 for the owner shows that bookmarks are
  // kept per user.
  EXPECT_EQ(call("GET", app_.Guid.String(), owner_).code, 4);
}

HALYARD_INSTANTIATE_BACKENDS(BookmarkApiTest);

}  // namespace
}  // namespace halyard::api::bookmarks::v1
