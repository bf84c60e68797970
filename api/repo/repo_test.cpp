/*
 * Tests ManifestDirs directly and the repository routes through a served API. The fixture supplies
 * a publisher and a viewer; a test may add a credential to the configuration before it serves the
 * routes. The requests are either answered from configuration or refused before any git work
 * begins, so no executable or remote is needed.
 */
#include "api/repo/repo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/router/testing/endpoint_fixture.h"
#include "config/configuration.h"
#include "util/nlohmann_json.h"

namespace halyard::api::repo {
namespace {

using json = nlohmann::ordered_json;

// Covers the looser matches too: "docs/old-manifest.json" counts because only the end of a path is
// compared. Repeats are expected to survive, and capitals to sort before small letters.
TEST(ManifestDirs, KeepsDirectoriesOfManifestsSortedWithRepeats) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::vector<std::string> dirs;
  } cases[] = {
      {"the edge list",
       {"manifest.json", "apps/b/manifest.json", "apps/a/manifest.json", "docs/old-manifest.json", "apps/a/data.json"},
       {".", "apps/a", "apps/b", "docs"}},
      {"two manifests of one directory", {"x/manifest.json", "x/old-manifest.json"}, {"x", "x"}},
      {"byte order puts capitals first", {"b/manifest.json", "B/manifest.json", "a/manifest.json"}, {"B", "a", "b"}},
      {"a name that only contains it", {"manifest.json.bak", "manifest.jsonx/y", "manifest_json"}, {}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ManifestDirs(c.paths), c.dirs);
  }
}

class RepoEndpointsTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, since Confirmed comes from it.
    router::testing::EndpointTest::SetUp();
    pub_ = Confirmed("pat", "publisher");
    viewer_ = Confirmed("vic", "viewer");
  }
  // An https credential for one host. A failed ASSERT here leaves only this helper, not the test
  // that called it.
  void AddCredential() {
    config::GitCredentialConfig g;
    g.Host = "git.example.com";
    g.Username = "deploy";
    // A distinctive value, so the account test can search whole replies for it.
    g.Password = config::EncryptedString("secret-token");
    ASSERT_TRUE(g.Protocol.UnmarshalText("https"));
    cfg_->GitCredential["corp"] = g;
  }
  // The routes exist only while git is available; nothing here reaches git.
  void ServeWithGit() {
    auto services = router::testing::PasswordRouteServices(store_);
    ASSERT_TRUE(services);
    services->switches["Git.Available"] = true;
    // An empty bundler is enough, because no request here gets as far as using it.
    services->gitBundler = std::make_shared<gitbundles::GitBundler>();
    Serve(*services);
  }
  // The header names the user the request is made as.
  router::testing::Reply Get(const store::UserRecord& user, const std::string& path) {
    return server_->Do("GET", "/__api__" + path, "", {"X-Test-User: " + std::to_string(user.Id)});
  }

  store::UserRecord pub_;
  store::UserRecord viewer_;
};

// The letter case of the host makes no difference. A different protocol turns the match into a
// suggestion, while port 8443 makes it another host, with neither a username nor a suggestion.
TEST_P(RepoEndpointsTest, AccountNamesTheMatchingCredentialOrSuggestsItsHost) {
  AddCredential();
  ServeWithGit();
  struct Case {
    std::string url;
    std::string username, suggestedURL, suggestedUsername;
  } cases[] = {
      {"https://git.example.com/team/a.git", "deploy", "", ""},
      {"https://GIT.Example.COM/team/a.git", "deploy", "", ""},
      {"http://git.example.com/team/a.git", "", "https://git.example.com", "deploy"},
      {"https://git.example.com:8443/team/a.git", "", "", ""},
      {"https://elsewhere.example.com/a.git", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = Get(pub_, "/repo/account?url=" + c.url);
    ASSERT_EQ(r.status, 200) << r.body;
    // Compares the whole body, so member order and compact spacing count as well; that is why json
    // is the ordered variant.
    EXPECT_EQ(r.body, json({{"any", true},
                            {"username", c.username},
                            {"suggested_url", c.suggestedURL},
                            {"suggested_username", c.suggestedUsername}})
                          .dump());
    EXPECT_EQ(r.body.find("secret-token"), std::string::npos);
  }
}

// The reply is still 200 when nothing is configured; only "any" tells the client so.
TEST_P(RepoEndpointsTest, AccountWithoutCredentialsHasNone) {
  ServeWithGit();
  auto r = Get(pub_, "/repo/account?url=https://git.example.com/a.git");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["any"], false);
}

// The user is checked before the input: a viewer sending an ssh URL gets 22, where a publisher
// gets 164. An empty url counts as a missing one, code 12.
TEST_P(RepoEndpointsTest, RequestsAreRefusedInOrder) {
  AddCredential();
  ServeWithGit();
  // In the row with "%3Fx%3D1" the escapes decode to "?x=1", so the query belongs to the
  // repository URL and not to the request; like a user name in the URL, it is refused with 146.
  struct Case {
    const store::UserRecord* user;
    std::string path;
    int status;
    int code;
  } cases[] = {
      {&viewer_, "/repo/account?url=https://git.example.com/a.git", 403, 22},
      {&viewer_, "/repo/branches?url=ssh://git.example.com/a.git", 403, 22},
      {&viewer_, "/repo/manifest-dirs", 403, 22},
      {&pub_, "/repo/account", 400, 12},
      {&pub_, "/repo/account?url=", 400, 12},
      {&pub_, "/repo/account?url=ssh://git.example.com/a.git", 400, 164},
      {&pub_, "/repo/account?url=https://u@git.example.com/a.git", 400, 146},
      {&pub_, "/repo/account?url=https://git.example.com/a.git%3Fx%3D1", 400, 146},
      {&pub_, "/repo/branches", 400, 12},
      {&pub_, "/repo/branches?url=ftp://git.example.com/a.git", 400, 164},
      {&pub_, "/repo/manifest-dirs?branch=main", 400, 12},
      {&pub_, "/repo/manifest-dirs?url=https://git.example.com/a.git", 400, 12},
      // Both are read before the URL is checked.
      {&pub_, "/repo/manifest-dirs?url=ssh://git.example.com/a.git", 400, 12},
      {&pub_, "/repo/manifest-dirs?url=ssh://git.example.com/a.git&branch=main", 400, 164},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Get(*c.user, c.path);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(json::parse(r.body)["code"], c.code) << r.body;
  }
  // Without a user header the answer is 401, not the 403 given to a known user of too low a role.
  auto anonymous = server_->Do("GET", "/__api__/repo/branches?url=https://git.example.com/a.git");
  EXPECT_EQ(anonymous.status, 401);
}

TEST_P(RepoEndpointsTest, RoutesAreAbsentWithoutGit) {
  // Served without the git switch, so even a publisher with a valid URL gets 404.
  Serve();
  auto r = Get(pub_, "/repo/account?url=https://git.example.com/a.git");
  EXPECT_EQ(r.status, 404) << r.body;
}

// TEST_P cases run only once the suite is instantiated.
HALYARD_INSTANTIATE_BACKENDS(RepoEndpointsTest);

}  // namespace
}  // namespace halyard::api::repo
