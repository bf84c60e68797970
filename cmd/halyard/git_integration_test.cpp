// Git-backed content on the real server, in a private network, on both
// databases and with the server's defaults for its temporary files (so
// git's archive is made under /tmp, which git's sandboxed job does not
// share): a content item follows a directory of a branch served over smart
// HTTP, is deployed from it and served; repository addresses of this host
// are refused before anything reaches them.
#define HALYARD_SOURCE_DIR HALYARD_SOURCE_ROOT
#include "cmd/halyard/integration_fixture.h"
#include "gitbundles/testing/git_server.h"
#include "store/testing/backend.h"

namespace hyit {
namespace {

namespace gt = halyard::gitbundles::testing;
using halyard::store::testing::Backend;

class GitContent : public DefaultsServer {
 protected:
  // curl -s -i with the key, a method and a JSON body.
  static std::string send(const Publishing& s, const std::string& method, const std::string& path,
                          const std::string& body) {
    return capture("curl -s -i" + s.byKey + "-X " + method + " -H 'Content-Type: application/json' --data '" + body +
                   "' " + s.base + path);
  }
  // Follows a task to its end; the last poll.
  static std::string follow(const Publishing& s, const std::string& task) {
    std::string polled;
    for (int i = 0; i < 240 && !task.empty(); ++i) {
      polled = capture("curl -s" + s.byKey + s.base + "/__api__/v1/tasks/" + task + "?wait=1");
      if (polled.find("\"finished\":true") != std::string::npos) break;
    }
    return polled;
  }
};

TEST_P(GitContent, ABranchDirectoryIsDeployedAndThisHostIsNeverFetched) {
  if (std::getenv("HALYARD_TEST_NETNS") == nullptr) GTEST_SKIP() << "runs inside GitContentNamespace";
  const std::string repos = (root_ / "repos").string();
  ASSERT_TRUE(gt::MakeRepo(repos, "site", "main",
                           "mkdir docs && echo '<h1>from git</h1>' > docs/index.html && printf '%s' "
                           "'{\"version\":1,\"metadata\":{\"appmode\":\"static\",\"primary_html\":\"index.html\"}}' "
                           "> docs/manifest.json && echo other > README"));
  gt::GitHTTPServer remote, local;
  const int port = remote.Start(repos, {"--bind", "192.0.2.10"});
  const int localPort = local.Start(repos, {"--bind", "127.0.0.1"});
  ASSERT_GT(port, 0);
  ASSERT_GT(localPort, 0);

  ServerProcess p({"--config", writeConfig(kPublishingConfig + database_)}, serverEnv());
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  // "Using" or, on a machine where no server has run yet, "Creating".
  EXPECT_NE(p.Output().find(" workspaces directory: /tmp/halyard-workspaces"), std::string::npos) << p.Output();
  const std::string created = s->PostJSON("/__api__/v1/content", R"({"name":"docs","access_type":"logged_in"})");
  const std::string guid = jsonField(bodyOf(created), "guid");
  ASSERT_EQ(guid.size(), 36u) << created;
  const std::string repo = "/__api__/v1/content/" + guid + "/repository";
  const std::string url = "http://192.0.2.10:" + std::to_string(port) + "/site.git";
  const std::string put = send(*s, "PUT", repo, R"({"repository":")" + url + R"(","directory":"docs"})");
  ASSERT_TRUE(put.starts_with("HTTP/1.1 200 ")) << put;

  const std::string deployed = send(*s, "POST", "/__api__/v1/content/" + guid + "/deploy", "{}");
  ASSERT_TRUE(deployed.starts_with("HTTP/1.1 202 ")) << deployed;
  const std::string last = follow(*s, jsonField(bodyOf(deployed), "task_id"));
  ASSERT_NE(last.find("\"finished\":true,\"code\":0,"), std::string::npos) << last << p.Output();

  const std::string page = capture("curl -s -i -b " + s->viewerJar + " " + s->base + "/content/" + guid + "/");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 ")) << page;
  EXPECT_NE(page.find("<h1>from git</h1>"), std::string::npos) << page;
  const std::string got = capture("curl -s" + s->byKey + s->base + repo);
  EXPECT_EQ(jsonField(got, "last_known_commit"), gt::RevParse(repos + "/site.git", "main")) << got;

  const std::string refused =
      send(*s, "PUT", repo, R"({"repository":"http://127.0.0.1:)" + std::to_string(localPort) + R"(/x.git"})");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 400 ")) << refused;
  EXPECT_EQ(jsonField(bodyOf(refused), "code"), "232") << refused;
  EXPECT_TRUE(local.Requests().empty());
  EXPECT_FALSE(remote.Requests().empty());

  // A bundle of the item's own source, and one of a location that cannot
  // be fetched, each a task of its own.
  const std::string bundled = send(*s, "POST", repo + "/bundle", "{}");
  ASSERT_TRUE(bundled.starts_with("HTTP/1.1 200 ")) << bundled;
  EXPECT_NE(bodyOf(bundled).find(R"("location":{"repository":")" + url + R"(","ref":"main","directory":"docs"})"),
            std::string::npos)
      << bundled;
  EXPECT_NE(follow(*s, jsonField(bodyOf(bundled), "task_id")).find(R"("finished":true,"code":0,)"), std::string::npos);
  const std::string bundleId = jsonField(bodyOf(bundled), "bundle_id");
  const std::string files = capture("tar tzf " + (root_ / "data/bundles").string() + "/app-*-" + bundleId + ".tar.gz");
  EXPECT_NE(files.find("index.html"), std::string::npos) << files;
  EXPECT_EQ(files.find("README"), std::string::npos) << files;
  const std::string missing = send(*s, "POST", repo + "/bundle",
                                   R"({"repository":"http://192.0.2.10:)" + std::to_string(port) + R"(/none.git"})");
  ASSERT_TRUE(missing.starts_with("HTTP/1.1 200 ")) << missing;
  const std::string failed = follow(*s, jsonField(bodyOf(missing), "task_id"));
  EXPECT_NE(failed.find("git-fetch-failed-error"), std::string::npos) << failed;

  // A deployment whose fetch fails is a coded failure recorded on the source.
  const std::string gone = "http://192.0.2.10:" + std::to_string(port) + "/none.git";
  ASSERT_TRUE(send(*s, "PUT", repo, R"({"repository":")" + gone + R"(","directory":"docs"})").starts_with("HTTP/1.1 200 "));
  const std::string redeployed = send(*s, "POST", "/__api__/v1/content/" + guid + "/deploy", "{}");
  const std::string refusedDeploy = follow(*s, jsonField(bodyOf(redeployed), "task_id"));
  EXPECT_NE(refusedDeploy.find("git-fetch-failed-error"), std::string::npos) << refusedDeploy;
  EXPECT_NE(jsonField(capture("curl -s" + s->byKey + s->base + repo), "last_error"), "");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

INSTANTIATE_TEST_SUITE_P(Backends, GitContent, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         halyard::store::testing::BackendName);

TEST(GitContentNamespace, RunsInAPrivateNetwork) {
  if (std::getenv("HALYARD_TEST_NETNS") != nullptr) GTEST_SKIP();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // A temporary folder of its own, so that its PostgreSQL is started in
  // the namespace rather than found listening outside it.
  const fs::path tmp = fs::temp_directory_path() / ("halyard-netns-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  const std::string out = capture(
      "unshare -n sh -c 'ip link set lo up && ip addr add 192.0.2.10/32 dev lo && HALYARD_TEST_NETNS=1 TMPDIR=" +
      tmp.string() + " HALYARD=" + std::string(HALYARD_SOURCE_ROOT) + "/share " + self +
      " --gtest_filter=*/GitContent.*' 2>&1; echo rc=$?");
  fs::remove_all(tmp);
  EXPECT_NE(out.find("[  PASSED  ] 2 tests"), std::string::npos) << out;
  EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
}

}  // namespace
}  // namespace hyit
