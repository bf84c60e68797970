/*
 * Runs the git source endpoints through real HTTP calls, covering creation, the switch, the
 * refusals and a server without git. The requests go through repo, and the tests then look at the
 * reply and at the rows left in the store. Within a test the calls build on each other, so their
 * order matters.
 */
#include "api/apps/v0/repo.h"

#include <gtest/gtest.h>

#include "api/apps/v0/testing/legacy_bundle_fixture.h"
#include "gitbundles/bundler.h"
#include "store/git_records.h"

namespace halyard::api::apps::v0 {
namespace {

using testing::CurlReply;
using util::testing::ShellQuote;

class LegacyGitRepoTest : public testing::LegacyBundleTest {
 protected:
  // The services must be adjusted before Serve, because the routes depend on the "Git.Available"
  // switch.
  void serveWithGit() {
    auto services = router::testing::PasswordRouteServices(store_);
    ASSERT_TRUE(services);
    services->switches["Git.Available"] = true;
    services->gitBundler = std::make_shared<gitbundles::GitBundler>();
    Serve(*services);
  }
  // Without a caller the request comes from pub_, the publisher the successful calls use. The body
  // is part of a shell command, hence the quoting.
  CurlReply repo(const std::string& method, const store::AppRecord& app, const std::string& body,
                 const store::UserRecord* caller = nullptr) const {
    return Call(caller ? *caller : pub_, method, "/__api__/applications/" + std::to_string(app.Id) + "/repo",
                "-d " + ShellQuote(body));
  }
};

TEST_P(LegacyGitRepoTest, ANewSourceIsStoredSwitchedOffWithItsHostInSmallLetters) {
  serveWithGit();
  // The unknown member "extra" must be ignored, not refused.
  CurlReply r = repo("POST", app_, R"({"repository":"https://Git.Example.COM/Team/Site.git","branch":"main",)"
                                   R"("subdirectory":"docs/site","extra":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto stored = store::GetGitRecordByAppId(*store_, app_.Id);
  ASSERT_TRUE(stored);
  // The body is compared as text, so the order of the members is checked along with their values.
  // A source that was never fetched shows the zero time.
  EXPECT_EQ(r.body, Sprintf(R"({"id":%d,"app_id":%d,"repository_url":"https://git.example.com/Team/Site.git",)"
                            R"("branch":"main","last_known_commit":"","last_fetched_time":"0001-01-01T00:00:00Z",)"
                            R"("content_path":"docs/site","enabled":false,"last_error":""})",
                            stored->Id.Int64(), app_.Id));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'set_git_repo'"), 1);
  // A different URL makes no difference: an item that already has a source is refused, and the
  // first source stays.
  CurlReply again = repo("POST", app_, R"({"repository":"https://example.com/r.git","branch":"main"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.code(), 142);

  // Only the switch changes, and nothing is audited.
  CurlReply on = repo("PUT", app_, R"({"enabled":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.json["enabled"], true);
  EXPECT_EQ(on.json["repository_url"], "https://git.example.com/Team/Site.git");
  // The source was switched on just before, so "{}" is seen to turn it off and not merely to leave
  // it alone.
  EXPECT_EQ(repo("PUT", app_, "{}").json["enabled"], false);
  EXPECT_FALSE(store::GetGitRecordByAppId(*store_, app_.Id)->Enabled);
  // Counts entries of every action: the one from the POST is still alone after two updates.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs"), 1);
}

TEST_P(LegacyGitRepoTest, RefusalsInTheirOrder) {
  serveWithGit();
  store::AppRecord uploaded = MakeApp(pub_.PrincipalId, "uploaded");
  Uploaded(uploaded, BundleOf("site", testing::kStaticManifest));
  // A publisher passes the check of the account role, so this caller is stopped by the item's
  // permissions, with 21 instead of the viewer's 22.
  store::UserRecord stranger = Confirmed("str", "publisher");
  const std::string ok = R"({"repository":"https://example.com/r.git","branch":"main"})";
  // A null caller means the default publisher of repo. Among the URLs, an ssh scheme gives 164,
  // while user information or a query gives 146. The viewer's PUT gets 22 although the item has no
  // source either, which shows that the caller is checked first.
  struct Case {
    std::string method;
    const store::AppRecord* app;
    std::string body;
    const store::UserRecord* caller;
    int status, code;
    std::string error;  // when not empty
  } cases[] = {
      {"POST", &app_, ok, &viewer_, 403, 22, ""},
      {"POST", &app_, ok, &stranger, 403, 21, ""},
      {"POST", &uploaded, ok, nullptr, 409, 143,
       "The app has associated content that did not come from a git repository."},
      {"POST", &app_, "not json", nullptr, 400, 121, ""},
      // The branch is looked at before the URL.
      {"POST", &app_, R"({"repository":"ssh://example.com/r.git"})", nullptr, 400, 25, ""},
      {"POST", &app_, R"({"repository":"ssh://example.com/r.git","branch":"main"})", nullptr, 400, 164, ""},
      {"POST", &app_, R"({"repository":"../","branch":"main"})", nullptr, 400, 25, ""},
      {"POST", &app_, R"({"repository":"","branch":"main"})", nullptr, 400, 25, ""},
      {"POST", &app_, R"({"repository":"https://me@example.com/r.git","branch":"main"})", nullptr, 400, 146, ""},
      {"POST", &app_, R"({"repository":"https://me:pw@example.com/r.git","branch":"main"})", nullptr, 400, 146, ""},
      {"POST", &app_, R"({"repository":"https://example.com/r.git?x=1","branch":"main"})", nullptr, 400, 146, ""},
      {"PUT", &app_, R"({"enabled":true})", nullptr, 409, 143, "The app is not managed by git."},
      {"PUT", &app_, R"({"enabled":true})", &viewer_, 403, 22, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.app->Name + " " + c.body);
    CurlReply r = repo(c.method, *c.app, c.body, c.caller);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.code(), c.code) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.json.value("error", ""), c.error);
    }
  }
  // No refused POST may leave a row behind. The PUT rows rely on this too, since they expect app_
  // to be without a source.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM git"), 0);
}

// Uses the plain Serve(), without the switch. The caller is the same publisher who succeeds
// elsewhere, so the 404 is not a matter of rights.
TEST_P(LegacyGitRepoTest, WithoutGitTheRoutesDoNotExist) {
  Serve();
  EXPECT_EQ(repo("POST", app_, R"({"repository":"https://example.com/r.git","branch":"main"})").status, 404);
  EXPECT_EQ(repo("PUT", app_, "{}").status, 404);
}

HALYARD_INSTANTIATE_BACKENDS(LegacyGitRepoTest);

}  // namespace
}  // namespace halyard::api::apps::v0
