/*
 * Tests the package listing over HTTP against a real store: name matching, paging, query errors,
 * who may call, and the auditing switch. The fixture creates an administrator and one app, and its
 * helpers add bundles and packages to that app. ServeAuditing has to be called before Get, as it
 * starts serving the routes.
 */
#include "api/packages/v1/packages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/router/testing/endpoint_fixture.h"
#include "store/apps.h"
#include "store/bundles.h"
#include "store/packages.h"
#include "util/nlohmann_json.h"

namespace halyard::api::packages::v1 {
namespace {

using json = nlohmann::ordered_json;

class PackagesTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    // The base is set up first because the lines below already use its store.
    EndpointTest::SetUp();
    ada_ = Confirmed("ada", "administrator");
    app_.Name = "report";
    app_.PrincipalId = ada_.PrincipalId;
    app_.AccessType = "acl";
    ASSERT_TRUE(store::CreateAppRecord(*store_, app_));
  }
  store::BundleRecord Bundle() {
    store::BundleRecord b;
    b.AppId = app_.Id;
    // Both versions are set on the same bundle, so language_version in an answer shows which one
    // was picked.
    b.RVersion = {"4.3.1", true};
    b.PyVersion = {"3.11.4", true};
    EXPECT_TRUE(store::CreateBundleRecord(*store_, b));
    return b;
  }
  void Record(const store::BundleRecord& b, std::string_view lang, std::string name, store::NullString hash = {}) {
    std::vector<store::PackageRecord> list(1);
    list[0].BundleId = b.Id;
    list[0].Language = std::string(lang);
    list[0].Name = std::move(name);
    list[0].Version = "1.0";
    list[0].Hash = std::move(hash);
    ASSERT_TRUE(store::CreatePackageRecords(*store_, list));
  }
  // The route exists only while auditing was on when the routes were built.
  void ServeAuditing(bool on) {
    auto services = router::testing::PasswordRouteServices(store_);
    ASSERT_TRUE(services);
    // The switch must be set before Serve, which receives these services; calling the helper again
    // serves anew with the other setting.
    services->switches["Applications.PackageAuditingEnabled"] = on;
    Serve(*services);
  }
  router::testing::Reply Get(const std::string& query, const store::UserRecord& as) {
    // The caller is named by the numeric id in this header; a request without it counts as having
    // no user.
    return server_->Do("GET", "/__api__/v1/packages" + query, "", {"X-Test-User: " + std::to_string(as.Id)});
  }
  store::UserRecord ada_;
  store::AppRecord app_;
};

TEST_P(PackagesTest, PythonNamesMatchNormalisedAndRNamesExactly) {
  store::BundleRecord b1 = Bundle(), b2 = Bundle(), b3 = Bundle();
  for (const auto& b : {b1, b2, b3}) Record(b, store::PackageLanguagePython, "foo-bar");
  Record(b1, store::PackageLanguageR, "Foo_Bar", {"abc123", true});
  Record(b2, store::PackageLanguageR, "foo_bar");
  ServeAuditing(true);

  // Foo_Bar normalises to foo-bar and so finds the three Python rows, but among the R rows only
  // the one spelled exactly so: 3 + 1 = 4, with foo_bar left out.
  auto r = Get("?name=Foo_Bar", ada_);
  ASSERT_EQ(r.status, 200) << r.body;
  json j = json::parse(r.body);
  EXPECT_EQ(j["current_page"], 1);
  EXPECT_EQ(j["total"], 4);
  ASSERT_EQ(j["results"].size(), 4u);
  const std::string id = std::to_string(app_.Id);
  EXPECT_EQ(
      j["results"][0],
      json::parse(R"({"language":"python","language_version":"3.11.4","name":"foo-bar","version":"1.0",)"
                  R"("hash":null,"bundle_id":")" +
                  std::to_string(b1.Id.Int64()) + R"(","app_id":")" + id + R"(","app_guid":")" + app_.Guid.String() +
                  R"(","content_id":")" + id + R"(","content_guid":")" + app_.Guid.String() + R"("})"));
  // The Python rows come first, which puts the single R match at index 3.
  EXPECT_EQ(j["results"][3]["language"], "r");
  EXPECT_EQ(j["results"][3]["language_version"], "4.3.1");
  EXPECT_EQ(j["results"][3]["name"], "Foo_Bar");
  EXPECT_EQ(j["results"][3]["hash"], "abc123");

  // Without a name nothing is filtered: three Python and two R rows.
  EXPECT_EQ(json::parse(Get("", ada_).body)["total"], 5);
}

TEST_P(PackagesTest, PagingBoundsAndCallers) {
  store::BundleRecord b = Bundle();
  Record(b, store::PackageLanguageR, "widgetkit");
  store::UserRecord pat = Confirmed("pat", "publisher");
  ServeAuditing(true);
  // One package exists, so a page past the end still has total 1 but no results, "1/0". The sort
  // direction is accepted yet changes nothing here; a value of the wrong type or below 1 is error
  // 25.
  struct Case {
    std::string query;
    int status;
    std::string check;  // "total/results" or the error code
  } cases[] = {
      {"?page_number=9", 200, "1/0"}, {"?page_size=100000", 200, "1/1"}, {"?page_size=0", 400, "25"},
      {"?page_number=0", 400, "25"},  {"?asc_order=false", 200, "1/1"},  {"?asc_order=sideways", 400, "25"},
      {"?page_size=many", 400, "25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Get(c.query, ada_);
    EXPECT_EQ(r.status, c.status) << r.body;
    json j = json::parse(r.body);
    if (c.status == 200) {
      EXPECT_EQ(std::to_string(j["total"].get<int>()) + "/" + std::to_string(j["results"].size()), c.check);
    } else {
      EXPECT_EQ(std::to_string(j["code"].get<int>()), c.check);
    }
  }
  EXPECT_EQ(Get("", pat).status, 403);
  // No user header at all gives 401, unlike the known but unprivileged user above, who gets 403.
  EXPECT_EQ(server_->Do("GET", "/__api__/v1/packages").status, 401);

  ServeAuditing(false);
  // Even the administrator gets 404, as the route itself is absent.
  EXPECT_EQ(Get("", ada_).status, 404);
}

// Value-parameterised tests need an instantiation to run; this one supplies the backends.
HALYARD_INSTANTIATE_BACKENDS(PackagesTest);

}  // namespace
}  // namespace halyard::api::packages::v1
