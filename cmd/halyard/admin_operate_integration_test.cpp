// Operating the real server through its administration API: repository
// browsing before git-backed content is made, against real git served over
// smart HTTP with and without the configured credentials; the runtime
// package caches under the data directory; system-check runs requested
// through the API and run by the server's own poller; the diagnostic
// archive of the shipped script; service tokens, usage reads and the
// deploy-metrics file.
#define HALYARD_SOURCE_DIR HALYARD_SOURCE_ROOT
#include <set>

#include "cmd/halyard/integration_fixture.h"
#include "gitbundles/testing/git_server.h"
#include "util/nlohmann_json.h"

namespace hyit {
namespace {

namespace gt = halyard::gitbundles::testing;
using json = nlohmann::json;

// Fixture for tests that drive a running server only through curl. SetUpPublishing supplies the
// base URL and the curl options that authenticate the caller; the two helpers here build on those.
// Both splice byKey straight between other arguments, so it must bring its own leading and
// trailing space.
class AdminOperate : public ResolvedServer {
 protected:
  // Starts a listing and follows its task to the end; the last poll as
  // JSON, or null when the listing did not answer with a task.
  static json listed(const Publishing& s, const std::string& pathAndQuery) {
    // The URL sits in single quotes because callers pass queries with several parameters, and a
    // bare & would make the shell cut the command in two and run curl in the background.
    const std::string started = capture("curl -s -i" + s.byKey + "'" + s.base + "/__api__" + pathAndQuery + "'");
    if (!started.starts_with("HTTP/1.1 200 ")) return nullptr;
    // Parsing with exceptions off gives a discarded value for malformed text. It is not an object,
    // so bad answers end in null here and in the poll loop instead of throwing out of the test.
    const json task = json::parse(bodyOf(started), nullptr, false);
    if (!task.is_object() || !task.contains("id")) return nullptr;
    json polled = task;
    std::string lines;
    // At most 240 polls are made, and the loop has no sleep of its own. A task already finished in
    // the first answer is never polled and leaves all_polls empty. A task that never finishes
    // still returns its last poll, so callers have to check the finished member themselves.
    for (int i = 0; i < 240 && !polled.value("finished", false); ++i) {
      const std::string body = capture("curl -s" + s.byKey + s.base + "/__api__/v1/tasks/" +
                                       task["id"].get<std::string>() + "?wait=1");
      polled = json::parse(body, nullptr, false);
      if (!polled.is_object()) return nullptr;
      lines += body;
    }
    // Raw poll bodies are kept because a message may appear in an earlier poll and not in the last
    // one. Storing them inside the returned object also means that a dump of it covers everything
    // the client was sent.
    polled["all_polls"] = lines;
    return polled;
  }
  // curl -s -i with the key, a method and a JSON body.
  static std::string send(const Publishing& s, const std::string& method, const std::string& path,
                          const std::string& body) {
    // The body is wrapped in single quotes for the shell, so it must not contain one. The path is
    // not quoted at all and must hold no characters special to the shell, such as &.
    return capture("curl -s -i" + s.byKey + "-X " + method + " -H 'Content-Type: application/json' --data '" + body +
                   "' " + s.base + path);
  }
};

TEST_F(AdminOperate, RepositoryBrowsingListsBranchesAndManifestDirectoriesWithTheConfiguredCredential) {
  const std::string repos = (root_ / "repos").string();
  // Four directories of main hold a file whose name ends in manifest.json: the top, apps/a, apps/b
  // and docs. The last has only old-manifest.json, and data.json in apps/a must not add an entry.
  ASSERT_TRUE(gt::MakeRepo(repos, "site", "main",
                           "mkdir -p apps/a apps/b docs && echo '{}' > manifest.json && echo '{}' > "
                           "apps/a/manifest.json && echo '{}' > apps/b/manifest.json && echo '{}' > "
                           "docs/old-manifest.json && echo 1 > apps/a/data.json"));
  const std::string work = repos + "/site.work";
  ASSERT_TRUE(gt::Commit(work, "git checkout -q -b feature/x && echo x > x.txt", "feature"));
  // The commit on feature/x exists only in the working copy until this push. The bare site.git is
  // what gets served, so without the push the branch listing would show main alone.
  ASSERT_EQ(gt::Sh(work, "git push -q ../site.git HEAD:feature/x"), 0);

  // All three servers offer the same repositories and differ in how they relate to the
  // configuration: one accepts the configured password, one expects another password, and one
  // expects the right password but has no credential section for its port.
  gt::GitHTTPServer right, wrong, none;
  const int rightPort = right.Start(repos, {"--bind", "127.0.0.1", "--user", "deploy:open-sesame-93"});
  const int wrongPort = wrong.Start(repos, {"--bind", "127.0.0.1", "--user", "deploy:another-password"});
  const int nonePort = none.Start(repos, {"--bind", "127.0.0.1", "--user", "deploy:open-sesame-93"});
  ASSERT_GT(rightPort, 0);
  ASSERT_GT(wrongPort, 0);
  ASSERT_GT(nonePort, 0);
  // The host carries the port because the servers share 127.0.0.1. Each section therefore matches
  // just one of them, which is what leaves the third server without a credential.
  auto credential = [](const std::string& name, int port) {
    return "[GitCredential \"" + name + "\"]\nHost = 127.0.0.1:" + std::to_string(port) +
           "\nUsername = deploy\nPassword = open-sesame-93\nProtocol = http\n";
  };
  ServerProcess p({"--config", writeConfig(kPublishingConfig + "[Git]\nAllowedNetworks = 127.0.0.1/32\n" +
                                           credential("right", rightPort) + credential("wrong", wrongPort))});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s) << p.Output();
  auto url = [](int port) { return "http://127.0.0.1:" + std::to_string(port) + "/site.git"; };

  const std::string account = capture("curl -s" + s->byKey + "'" + s->base + "/__api__/repo/account?url=" +
                                      url(rightPort) + "'");
  // Comparing the whole body as text fixes the member order too, and shows that the user name is
  // given out while the password is not.
  EXPECT_EQ(account, R"({"any":true,"username":"deploy","suggested_url":"","suggested_username":""})");

  const json branches = listed(*s, "/repo/branches?url=" + url(rightPort));
  ASSERT_TRUE(branches.is_object()) << p.Output();
  EXPECT_EQ(branches["code"], 0) << branches;
  EXPECT_EQ(branches["result"]["type"], "git-repo-ref-branch-array");
  // Array comparison depends on order, so feature/x has to come before main. The expected hashes
  // are read from the served bare repository, not from the working copy.
  const json wantBranches = json::array(
      {{{"ref", gt::RevParse(repos + "/site.git", "feature/x")}, {"branch", "feature/x"}},
       {{"ref", gt::RevParse(repos + "/site.git", "main")}, {"branch", "main"}}});
  EXPECT_EQ(branches["result"]["data"], wantBranches) << branches;

  const json dirs = listed(*s, "/repo/manifest-dirs?url=" + url(rightPort) + "&branch=main");
  ASSERT_TRUE(dirs.is_object()) << p.Output();
  EXPECT_EQ(dirs["code"], 0) << dirs;
  EXPECT_EQ(dirs["result"]["type"], "git-repo-branch-manifest-dirs-array");
  // docs is expected although it holds only old-manifest.json, so a directory counts without a
  // file named exactly manifest.json. The top directory is reported as a dot.
  EXPECT_EQ(dirs["result"]["data"], json::array({".", "apps/a", "apps/b", "docs"})) << dirs;
  // The server's own messages reach the client.
  EXPECT_NE(dirs["all_polls"].get<std::string>().find("Fetching git repo at"), std::string::npos) << dirs;
  // The fetch fills the clone that git-backed content of this URL uses.
  EXPECT_FALSE(fs::is_empty(root_ / "data/git/127.0.0.1"));

  // Each case names the request and the error type its task must end with. The type follows the
  // step that fails: listing branches gives ls-remote-error, preparing the clone for manifest
  // directories gives ensure-repo-dir-error. The missing branch uses the working credential, so
  // the branch name is the only thing wrong.
  struct Failure {
    std::string name;
    std::string query;
    std::string type;
  } failures[] = {
      {"a missing branch", "/repo/manifest-dirs?url=" + url(rightPort) + "&branch=gone", "ensure-repo-dir-error"},
      {"a wrong password", "/repo/branches?url=" + url(wrongPort), "ls-remote-error"},
      {"no credential", "/repo/branches?url=" + url(nonePort), "ls-remote-error"},
      {"no credential for a fetch", "/repo/manifest-dirs?url=" + url(nonePort) + "&branch=main",
       "ensure-repo-dir-error"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    const json failed = listed(*s, f.query);
    ASSERT_TRUE(failed.is_object()) << p.Output();
    // A failing listing is still a task that answers and finishes. The failure shows in code 1 and
    // a filled error member, where a successful listing has code 0.
    EXPECT_EQ(failed["finished"], true);
    EXPECT_EQ(failed["result"]["type"], f.type) << failed;
    EXPECT_EQ(failed["code"], 1) << failed;
    EXPECT_NE(failed["error"], "") << failed;
    // The dump includes all_polls, so the password is searched for in every poll body and not just
    // in the final result. The check on the process output after the loop does the same for what
    // the server printed.
    EXPECT_EQ(failed.dump().find("open-sesame-93"), std::string::npos);
  }
  EXPECT_EQ(p.Output().find("open-sesame-93"), std::string::npos);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(AdminOperate, RuntimeCachesAreListedAndDeletedInATaskWithoutPassingLinks) {
  const fs::path data = root_ / "data";
  // A version directory directly under stowaway is reported with the image name Local. The link
  // planted leads to a directory with the same version inside, so a server that followed links
  // would find a second cache at stowaway/planted/4.3.1. The marker file shows whether anything
  // outside the data directory was touched.
  fs::create_directories(data / "stowaway/4.3.1/lib");
  fs::create_directories(root_ / "outside/4.3.1");
  std::ofstream(root_ / "outside/4.3.1/marker") << "keep";
  fs::create_directory_symlink(root_ / "outside", data / "stowaway/planted");
  ServerProcess p({"--config", writeConfig(kPublishingConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s) << p.Output();
  const std::string path = "/__api__/v1/system/caches/runtime";

  const std::string listed = capture("curl -s" + s->byKey + s->base + path);
  EXPECT_EQ(listed, R"({"caches":[{"language":"R","version":"4.3.1","image_name":"Local"}]})");

  // Version and image name both become part of a path. 1.2.3/.. would lead back to stowaway
  // itself, and planted leads through the link; both give code 180, and a dry run is refused just
  // the same. An unknown language has its own code, 179.
  struct Refusal {
    std::string body;
    std::string code;
  } refusals[] = {
      {R"({"language":"R","version":"1.2.3/..","image_name":"Local"})", "180"},
      {R"({"language":"R","version":"4.3.1","image_name":"planted"})", "180"},
      {R"({"language":"R","version":"4.3.1","image_name":"planted","dry_run":true})", "180"},
      {R"({"language":"Ruby","version":"4.3.1","image_name":"Local"})", "179"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.body);
    const std::string refused = send(*s, "DELETE", path, r.body);
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 400 ")) << refused;
    EXPECT_EQ(jsonField(bodyOf(refused), "code"), r.code) << refused;
  }
  EXPECT_TRUE(fs::exists(root_ / "outside/4.3.1/marker"));

  const std::string deleted = send(*s, "DELETE", path, R"({"language":"R","version":"4.3.1","image_name":"Local"})");
  ASSERT_TRUE(deleted.starts_with("HTTP/1.1 200 ")) << deleted;
  const std::string task = jsonField(bodyOf(deleted), "task_id");
  ASSERT_FALSE(task.empty()) << deleted;
  std::string polled;
  // The deletion runs in a task, so the 200 answer does not yet mean that the directory is gone.
  // The file checks below are meaningful only after a poll reports the task as finished.
  for (int i = 0; i < 120 && polled.find("\"finished\":true") == std::string::npos; ++i) {
    polled = capture("curl -s" + s->byKey + s->base + "/__api__/v1/tasks/" + task + "?wait=1");
  }
  EXPECT_NE(polled.find("\"finished\":true,\"code\":0,"), std::string::npos) << polled;
  EXPECT_NE(polled.find("Successfully deleted runtime cache"), std::string::npos) << polled;
  EXPECT_FALSE(fs::exists(data / "stowaway/4.3.1"));
  EXPECT_TRUE(fs::exists(root_ / "outside/4.3.1/marker"));
  EXPECT_EQ(capture("curl -s" + s->byKey + s->base + path), R"({"caches":[]})");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(AdminOperate, ARequestedCheckRunIsTakenToDoneByThePoller) {
  // The configured NodeName is what the run must report as its hostname, which makes the expected
  // value independent of the machine.
  ServerProcess p({"--config", writeConfig(kPublishingConfig + "[Server]\nNodeName = it-operate\n")});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s) << p.Output();
  const std::string path = "/__api__/v1/system/checks";
  const std::string requested = send(*s, "POST", path, "{}");
  ASSERT_TRUE(requested.starts_with("HTTP/1.1 200 ")) << requested;
  const json run = json::parse(bodyOf(requested));
  EXPECT_EQ(run["status"], "requested");
  EXPECT_EQ(run["hostname"], "it-operate");
  const std::string id = run["id"];

  json results;
  for (int i = 0; i < 240; ++i) {
    // waitpid with WNOHANG returns 0 while the child is still running. A server that has died
    // therefore fails the test at once with its output, instead of after 240 rounds of half a
    // second, about two minutes.
    ASSERT_EQ(::waitpid(p.Pid(), nullptr, WNOHANG), 0) << p.Output();
    results = json::parse(capture("curl -s" + s->byKey + s->base + path + "/" + id + "/results"), nullptr, false);
    if (results.is_object() && results["run"]["status"] == "done") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_EQ(results["run"]["status"], "done") << results << p.Output();
  // Each result has to be counted as either passed or failed. The check for a non-empty list rules
  // out the trivial match of zero results with two zero counts.
  EXPECT_EQ(results["results"].size(), results["run"]["passed"].get<size_t>() + results["run"]["failed"].get<size_t>());
  EXPECT_FALSE(results["results"].empty());

  const std::string unknown = capture("curl -s -i" + s->byKey + s->base + path + "/987654");
  EXPECT_TRUE(unknown.starts_with("HTTP/1.1 404 ")) << unknown;
  EXPECT_EQ(jsonField(bodyOf(unknown), "code"), "4");
  // A run can be asked for by hostname, but elsewhere is not the name of this server, so the
  // request is turned down with code 162.
  const std::string stale = send(*s, "POST", path, R"({"hostname":"elsewhere"})");
  EXPECT_EQ(jsonField(bodyOf(stale), "code"), "162") << stale;
  EXPECT_TRUE(send(*s, "DELETE", path + "/" + id, "").starts_with("HTTP/1.1 204 "));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

// The halyard-diagnostics-* directories of the system's temporary directory.
std::set<std::string> diagnosticDirs() {
  std::set<std::string> dirs;
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    if (e.path().filename().string().starts_with("halyard-diagnostics-")) dirs.insert(e.path().string());
  }
  return dirs;
}

TEST_F(AdminOperate, TheDiagnosticArchiveOfTheShippedScriptIsDownloaded) {
  ServerProcess p({"--config", writeConfig(kPublishingConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s) << p.Output();
  // The snapshot is taken just before the request and compared as a set afterwards. Directories
  // left by earlier runs do not matter, while one left behind by this request makes the sets
  // differ.
  const std::set<std::string> before = diagnosticDirs();
  const std::string archive = (root_ / "diagnostic.tar.gz").string();
  // Here -D - sends the headers to standard output and -o puts the body in a file. The captured
  // text is thus headers only, and the binary archive can be measured against Content-Length and
  // opened with tar.
  const std::string headers = capture("curl -s -D -" + s->byKey + "-o " + archive + " " + s->base +
                                      "/__api__/v1/system/diagnostics");
  EXPECT_TRUE(headers.starts_with("HTTP/1.1 200 ")) << headers << p.Output();
  EXPECT_NE(headers.find("Content-Type: application/gzip"), std::string::npos) << headers;
  EXPECT_NE(headers.find("Content-Length: " + std::to_string(fs::file_size(archive))), std::string::npos) << headers;
  const std::string listed = capture("tar tzf " + archive + " 2>&1");
  EXPECT_NE(listed.find("/uname.txt"), std::string::npos) << listed;
  EXPECT_NE(listed.find("/configuration.txt"), std::string::npos) << listed;
  // The files lie below a top directory whose name is not fixed here, hence the wildcard. The O
  // option writes the file to standard output instead of unpacking it.
  const std::string config = capture("tar xzOf " + archive + " --wildcards '*/configuration.txt'");
  // The raw configuration and its secrets never travel.
  EXPECT_EQ(config.find("DataDir = "), std::string::npos) << config;
  EXPECT_EQ(diagnosticDirs(), before);

  const std::string byPublisher = capture("curl -s -i -b " + s->viewerJar + " " + s->base + "/__api__/v1/system/diagnostics");
  EXPECT_FALSE(byPublisher.starts_with("HTTP/1.1 200 ")) << byPublisher;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(AdminOperate, ServiceTokensUsageAndDeployMetricsAnswerOnTheRealServer) {
  ServerProcess p({"--config", writeConfig(kPublishingConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s) << p.Output();
  const std::string tokens = "/__api__/v1/system/service-tokens";
  const std::string made = send(*s, "POST", tokens, R"({"name":"nss","scopes":["nameservice:read"]})");
  ASSERT_TRUE(made.starts_with("HTTP/1.1 200 ")) << made;
  const json token = json::parse(bodyOf(made));
  // The key is part of the creation answer only. The listing that follows must not contain it, so
  // a client has to keep it from here.
  EXPECT_EQ(token["key"].get<std::string>().size(), 32u);
  const json listed = json::parse(capture("curl -s" + s->byKey + s->base + tokens));
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_FALSE(listed[0].contains("key"));
  // A name of 81 characters is already too long and is refused with code 62.
  const std::string longName = send(*s, "POST", tokens, R"({"name":")" + std::string(81, 'n') +
                                                            R"(","scopes":["nameservice:read"]})");
  EXPECT_TRUE(longName.starts_with("HTTP/1.1 400 ")) << longName;
  EXPECT_EQ(jsonField(bodyOf(longName), "code"), "62");
  // The token is no user: the administrators' routes refuse it.
  const std::string byToken = " -H 'Authorization: Key " + token["key"].get<std::string>() + "' ";
  const std::string refused = capture("curl -s -i" + byToken + s->base + tokens);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 403 ")) << refused;
  EXPECT_TRUE(send(*s, "DELETE", tokens + "/" + token["guid"].get<std::string>(), "").starts_with("HTTP/1.1 204 "));

  const std::string hits = capture("curl -s -i" + s->byKey + s->base + "/__api__/v1/instrumentation/content/hits?content_guid=x");
  EXPECT_TRUE(hits.starts_with("HTTP/1.1 400 ")) << hits;
  EXPECT_EQ(jsonField(bodyOf(hits), "code"), "11");

  const std::string csv = capture("curl -s -i" + s->byKey + "-H 'Accept: text/csv' '" + s->base +
                                  "/__api__/metrics/deploys?start=1970-01-01T00:00:00Z&end=2030-01-01T00:00:00Z'");
  EXPECT_TRUE(csv.starts_with("HTTP/1.1 200 ")) << csv;
  // The requested start of 1970 comes back as 1980-01-01 in the file name, so early starts are
  // raised, while the end of 2030 is kept as asked.
  EXPECT_NE(csv.find("filename=\"deploy-metrics-19800101T000000-20300101T000000.csv\""), std::string::npos) << csv;
  // Searching from the blank line that ends the headers proves that the column row is the very
  // first thing in the body.
  EXPECT_NE(csv.find("\r\n\r\nbundle_id,app_id,content_guid,app_mode,bundle_created_time,build_started_at,"
                     "build_duration_seconds\n"),
            std::string::npos)
      << csv;
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

}  // namespace
}  // namespace hyit
