/*
 * Runs the sitemap service against a store filled by the test and compares the whole body as text.
 * The fixture makes apps of different access types, sends one request through the service and
 * returns what was recorded, so a change of even one blank in the output fails the test.
 */
#include "services/sitemap/sitemap.h"

#include <gtest/gtest.h>

#include "services/testing/response_recorder.h"
#include "store/testing/content_test_fixture.h"
#include "util/timefmt.h"

namespace halyard::services::sitemap {
namespace {

class SitemapTest : public store::testing::ContentTest {
 protected:
  // Builds the request by hand and calls the service directly, past the filter chain. The host
  // given here reappears in the expected entry URLs.
  std::string sitemap() {
    http::Request r;
    r.Method = "GET";
    r.Target = "/sitemap.xml";
    r.URL = *util::ParseRequestURI(r.Target);
    r.Host = "pub.example";
    RequestEnv env;
    auto svc = NewServiceFactory(store_)();
    EXPECT_TRUE(svc->CanHandle(r, env));
    testing::ResponseRecorder w;
    auto st = svc->HandleRequest(w, r, env);
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_EQ(w.Sent().Get("Content-Type"), "text/xml");
    EXPECT_EQ(w.Sent().Get("Cache-Control"), "no-cache, no-store, must-revalidate");
    return w.Body();
  }

  // A deployed item of the access type.
  store::AppRecord deployed(const std::string& name, const std::string& access) {
    // The access type is set on the record before Activate receives it together with a new bundle.
    store::AppRecord app = NewApp(name);
    app.AccessType = access;
    return Activate(app, NewBundle(app.Id));
  }
};

// The expected text is spelled out separately, so a change to the service's own head is noticed.
constexpr std::string_view kUrlset =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:schemaLocation=\"http://www.sitemaps.org/schemas/"
    "sitemap/0.9 http://www.sitemaps.org/schemas/sitemap/0.9/sitemap.xsd\">";

TEST_P(SitemapTest, ListsOnlyDeployedPublicItemsNewestDeploymentFirst) {
  EXPECT_EQ(sitemap(), std::string(kUrlset) + "</urlset>");
  const auto older = deployed("older", "all");
  const auto newer = deployed("newer", "all");
  deployed("members", "logged_in");
  deployed("listed", "acl");
  // Open to everyone but never activated, so only the missing deployment can keep it out of the
  // list.
  auto undeployed = NewApp("undeployed");
  undeployed.AccessType = "all";
  ASSERT_TRUE(store::UpdateAppRecord(*store_, undeployed));
  std::string want(kUrlset);
  // Newest first, the reverse of the order in which the two were deployed.
  for (const auto& app : {newer, older}) {
    // The deployment time as stored.
    const auto stored = store::testing::ValueOf(store::GetAppByGuid(*store_, app.Guid));
    want += "\n  <url>\n    <loc>http://pub.example/content/" + app.Guid.String() + "/</loc>\n    <lastmod>" +
            util::FormatTime(stored.LastDeployed, util::kRFC3339Nano, true) + "</lastmod>\n  </url>";
  }
  EXPECT_EQ(sitemap(), want + "\n</urlset>");
}

HALYARD_INSTANTIATE_BACKENDS(SitemapTest);

}  // namespace
}  // namespace halyard::services::sitemap
