// The unversioned publishing API on the real server, on SQLite and on
// PostgreSQL: a publisher with an API key creates an item, uploads and
// deploys a static site and follows the task, reads and removes bundles and
// points an item at a git branch; failed uploads leave nothing behind, and
// of concurrent writers one create and one deployment win.

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <utility>
#include <vector>

// Stands before the project headers because a macro is seen only by the text after it.
#define HALYARD_SOURCE_DIR HALYARD_SOURCE_ROOT
#include "cmd/halyard/integration_fixture.h"
#include "gitbundles/testing/git_server.h"
#include "store/testing/pg_cluster.h"
#include "util/nlohmann_json.h"

namespace {

using namespace hyit;
using nlohmann::json;

enum class Backend { SQLite, Postgres };

// The spaces at both ends let it be pasted between other curl arguments.
const std::string kJsonBody = " -H 'Content-Type: application/json' ";

struct Reply {
  int status = 0;
  json body;
  std::string raw;
  // Gives 0 when the body is not a JSON object or carries no code, so a reply without an error
  // code can be compared like the others.
  int code() const { return body.is_object() && body.contains("code") ? body["code"].get<int>() : 0; }
};

Reply replyOf(const std::string& raw) {
  Reply r;
  r.raw = raw;
  // Nine is the length of "HTTP/1.1 ", so "HTTP/1.1 409 Conflict" gives 409: atoi stops at the
  // space. If curl got no answer the status is 0, which no expectation here accepts.
  r.status = raw.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(raw.c_str() + 9) : 0;
  // With exceptions turned off, a body that is not JSON becomes a discarded value, for which
  // is_object() is false.
  r.body = json::parse(bodyOf(raw), nullptr, false);
  return r;
}

class LegacyApi : public ResolvedServer, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    ResolvedServer::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone. Without this
    // check the rest would run on a fixture that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    // For SQLite both url_ and database_ stay empty, and the config then names no database. Other
    // code here takes an empty url_ to mean SQLite.
    if (GetParam() == Backend::Postgres) {
      auto cluster = halyard::store::testing::PgCluster::Shared();
      if (!cluster) GTEST_SKIP() << cluster.error().Message();
      auto url = (*cluster)->CreateDatabase();
      ASSERT_TRUE(url.has_value()) << url.error().Message();
      url_ = *url;
      database_ = "[Database]\nProvider = Postgres\n[Postgres]\nURL = " + url_ + "\n";
    }
    // Loopback is admitted for the repositories the tests serve themselves.
    // The default hash costs: each request with a key waits one proof, at
    // the lowest cost too short for the deployment races to meet and for a
    // deployment to be seen unfinished in its first answer.
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{
        "--config", writeConfig(kPublishingConfig + kDefaultHashCosts + database_ +
                                "[Git]\nAllowedNetworks = 127.0.0.0/8\n[Applications]\nProhibitedAppMode = python-api\n")});
    // Must come before publisherKey(), which sends its requests through pub_.
    pub_ = SetUpPublishing(*server_, root_);
    ASSERT_TRUE(pub_);
    byPublisher_ = publisherKey();
    ASSERT_FALSE(byPublisher_.empty());
  }

  // A confirmed publisher "pat" with an API key of its own; curl's arguments
  // sending it.
  std::string publisherKey() const {
    const std::string made = pub_->PostJSON(
        "/__api__/v1/users", R"({"username":"pat","email":"pat@example.com","password":")" + kPassword +
                                 R"(","user_role":"publisher","__confirmed":true})");
    const std::string guid = jsonField(bodyOf(made), "guid");
    const std::string jar = (root_ / "pat-cookies").string();
    pub_->Login("pat", jar);
    // This request is authenticated by pat's cookies, so it carries the XSRF header that goes with
    // that jar. The key it returns replaces the cookies in later requests.
    const std::string key = jsonField(bodyOf(capture("curl -s -i" + WithXSRF(jar) + "-X POST" + kJsonBody +
                                                     "--data '{\"name\":\"publish\"}' " + pub_->base +
                                                     "/__api__/v1/users/" + guid + "/keys")),
                                      "key");
    EXPECT_EQ(key.size(), 32u) << made;
    // An empty string reports a key of the wrong length to SetUp, which then stops. The function
    // returns a value and so cannot use ASSERT itself. A good result has a space at each end for
    // splicing into a command.
    return key.size() == 32 ? " -H 'Authorization: Key " + key + "' " : "";
  }

  // A non-empty auth replaces the publisher's key instead of adding to it, so a test can send the
  // same request as another user.
  Reply send(const std::string& method, const std::string& path, const std::string& body,
             const std::string& auth = "") const {
    // One file per request: requests may run at the same time.
    const fs::path file = root_ / ("body" + std::to_string(++bodies_) + ".json");
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // curl opens it. Passing the body by file also keeps its quotes away from the shell.
    std::ofstream(file) << body;
    // The empty Expect header stops curl from asking for "100 Continue". With -i that interim
    // answer would come first in the output, and replyOf would read 100 as the status.
    return replyOf(capture("curl -s -i -X " + method + (auth.empty() ? byPublisher_ : auth) +
                           "-H 'Content-Type: application/json' -H 'Expect:' --data-binary @" + file.string() + " '" +
                           pub_->base + path + "'"));
  }
  // The extra text goes in as further curl arguments, such as a checksum header. The archive is
  // sent byte for byte; plain --data would strip newlines from it.
  Reply upload(const std::string& item, const std::string& archive, const std::string& extra = "") const {
    return replyOf(capture("curl -s -i -X POST" + byPublisher_ + "-H 'Expect:' " + extra + " --data-binary @" +
                           archive + " '" + pub_->base + "/__api__/applications/" + item + "/upload'"));
  }
  Reply call(const std::string& method, const std::string& path) const {
    return replyOf(capture("curl -s -i -X " + method + byPublisher_ + "'" + pub_->base + path + "'"));
  }
  // The task's last view once it is finished.
  json follow(const std::string& task) const {
    json view;
    // At most 240 requests are made, so a task that hangs ends the loop and the last, unfinished
    // view is returned; callers therefore check its fields. An empty task id sends nothing and
    // gives a null value.
    for (int i = 0; i < 240 && !task.empty(); ++i) {
      view = call("GET", "/__api__/v1/tasks/" + task + "?wait=1").body;
      if (view.is_object() && view.value("finished", false)) break;
    }
    return view;
  }
  // A gzipped static site of one page saying text.
  std::string site(const std::string& name, const std::string& text) const {
    // The name picks both the directory and the archive, so sites that must exist side by side
    // need different names.
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    std::ofstream(dir / "manifest.json")
        << R"({"version":1,"metadata":{"appmode":"static","primary_html":"index.html"}})";
    std::ofstream(dir / "index.html") << "<p>" << text << "</p>";
    const std::string out = (root_ / (name + ".tar.gz")).string();
    // With -C the two files sit at the root of the archive, not under the directory's name.
    EXPECT_EQ(run("tar czf " + out + " -C " + dir.string() + " manifest.json index.html"), 0);
    return out;
  }
  // The one row or value a query on the server's database gives.
  std::string sql(const std::string& query) const {
    // Error output is merged into the result, so a failed query shows its message in the failed
    // comparison. Trailing newlines are then cut, and a count compares as "1".
    std::string out = url_.empty() ? capture("sqlite3 -cmd '.timeout 5000' " + (root_ / "data/db/halyard.db").string() +
                                             " \"" + query + "\" 2>&1")
                                   : capture("psql -qAt '" + url_ + "' -c \"" + query + "\" 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Files of an item's bundles: archives and bundle directories.
  int bundleFiles(int64_t item) const {
    // Patterns that match nothing make ls complain on the discarded error stream, and the count is
    // then 0. With -d a bundle directory counts as one entry whatever it holds, so a deployed
    // bundle gives 2: its archive and its directory.
    return std::atoi(capture("ls -d " + (root_ / "data/bundles").string() + "/app-" + std::to_string(item) + "-* " +
                             (root_ / "data/apps").string() + "/" + std::to_string(item) + "/* 2>/dev/null | wc -l")
                         .c_str());
  }
  int64_t created(const std::string& name) const {
    // A failed request is recorded but does not stop the test; the caller then gets 0 as the id.
    Reply r = send("POST", "/__api__/applications", R"({"name":")" + name + R"("})");
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body.is_object() ? r.body.value("id", int64_t{0}) : 0;
  }
  // Signal 0 delivers nothing and just asks whether the process can be signalled.
  bool alive() const { return ::kill(server_->Pid(), 0) == 0; }

  std::unique_ptr<ServerProcess> server_;
  std::optional<Publishing> pub_;
  std::string byPublisher_;
  std::string url_, database_;
  // Mutable because send() is const, and atomic because the race test calls send() from several
  // threads at once; each must get a file number of its own.
  mutable std::atomic<int> bodies_{0};
};

TEST_P(LegacyApi, APublisherCreatesUploadsDeploysAndRemovesBundles) {
  Reply made = send("POST", "/__api__/applications", R"({"name":"sales","access_type":"acl"})");
  ASSERT_EQ(made.status, 200) << made.raw;
  EXPECT_EQ(made.body["access_type"], "acl");
  const std::string guid = made.body["guid"];
  const std::string item = std::to_string(made.body["id"].get<int64_t>());
  EXPECT_EQ(made.body["url"], pub_->base + "/content/" + guid + "/");
  // The same user asks for the same name again, which is a conflict, not a second item.
  Reply twice = send("POST", "/__api__/applications", R"({"name":"sales"})");
  EXPECT_EQ(twice.status, 409);
  EXPECT_EQ(twice.code(), 26);
  // The viewer's cookies and XSRF header take the place of the publisher's key, so the refusal is
  // about the role and not about a missing login.
  Reply viewer = send("POST", "/__api__/applications", R"({"name":"mine"})", WithXSRF(pub_->viewerJar));
  EXPECT_EQ(viewer.status, 403) << viewer.raw;
  EXPECT_EQ(viewer.code(), 22);

  const std::string archive = site("sales", "sales figures");
  Reply up = upload(item, archive);
  ASSERT_EQ(up.status, 200) << up.raw;
  // The captured line ends in a newline, which substr(0, 32) below cuts off to leave the bare
  // digest.
  const std::string md5 = capture("md5sum " + archive + " | cut -c1-32");
  EXPECT_EQ(up.body["metadata"]["BundleArchiveMD5"], md5.substr(0, 32));
  // Uploading stores a bundle without publishing it; the deployment further down is what makes it
  // active.
  EXPECT_EQ(up.body["active"], false);
  const int64_t bundle = up.body["id"];

  Reply deployed =
      send("POST", "/__api__/applications/" + item + "/deploy", R"({"bundle":)" + std::to_string(bundle) + "}");
  ASSERT_EQ(deployed.status, 200) << deployed.raw;
  EXPECT_EQ(deployed.body["finished"], false);
  json done = follow(deployed.body["id"]);
  ASSERT_EQ(done["code"], 0) << done << server_->Output();
  const std::string page = capture("curl -s -i" + byPublisher_ + pub_->base + "/content/" + guid + "/");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 ")) << page;
  EXPECT_NE(page.find("<p>sales figures</p>"), std::string::npos) << page;

  Reply shown = call("GET", "/__api__/bundles/" + std::to_string(bundle));
  EXPECT_EQ(shown.body["active"], true) << shown.raw;
  // The active bundle cannot be deleted, so the item keeps what it is serving.
  Reply inUse = call("DELETE", "/__api__/bundles/" + std::to_string(bundle));
  EXPECT_EQ(inUse.status, 400);
  EXPECT_EQ(inUse.code(), 75);

  // An empty upload answers 135 and leaves no bundle.
  const std::string empty = (root_ / "empty").string();
  // The braces matter: with parentheses this would declare a new variable called empty instead of
  // creating the file.
  std::ofstream{empty};
  Reply nothing = upload(item, empty);
  EXPECT_EQ(nothing.status, 400) << nothing.raw;
  EXPECT_EQ(nothing.code(), 135);
  // The one row left is the bundle deployed above.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM bundles WHERE app_id = " + item), "1");

  // Uploaded but not deployed, so unlike the active bundle it may be deleted. The second delete
  // finds nothing and answers 404.
  Reply spare = upload(item, site("spare", "spare"));
  ASSERT_EQ(spare.status, 200) << spare.raw;
  const std::string spareId = std::to_string(spare.body["id"].get<int64_t>());
  EXPECT_EQ(call("DELETE", "/__api__/bundles/" + spareId).status, 200);
  Reply again = call("DELETE", "/__api__/bundles/" + spareId);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.code(), 4);
  EXPECT_EQ(bundleFiles(std::stoll(item)), 2);  // the active bundle's archive and directory
  EXPECT_TRUE(alive());
}

TEST_P(LegacyApi, HostileRequestsAreRefusedAndLeaveNothing) {
  const int64_t item = created("target");
  const int64_t other = created("other");
  const std::string archive = site("page", "page");
  // The requests are sent while the array is being built, in the order written, so the loop below
  // merely compares finished replies.
  struct Case {
    std::string name;
    Reply reply;
    int status, code;
  } cases[] = {
      {"not JSON", send("POST", "/__api__/applications", "{name:"), 400, 121},
      {"run_as root", send("POST", "/__api__/applications", R"({"name":"rooted","run_as":"root"})", pub_->byKey), 400,
       56},
      {"wrong checksum", upload(std::to_string(item), archive, "-H 'X-Content-Checksum: XrY7u+Ae7tCTyyK7j1rNww=='"),
       400, 104},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reply.status, c.status) << c.reply.raw;
    EXPECT_EQ(c.reply.code(), c.code) << c.reply.raw;
  }
  // A traversal entry fails the extraction.
  const fs::path evil = root_ / "evil";
  fs::create_directories(evil);
  // Python writes the archive because tar itself strips a leading "../" from the names it stores.
  ASSERT_EQ(
      run("/usr/bin/python3 -c \"import io,tarfile; t=tarfile.open('" + (root_ / "evil.tar.gz").string() +
          "','w:gz'); d=b'x'; i=tarfile.TarInfo('../escape'); i.size=1; t.addfile(i, io.BytesIO(d)); t.close()\""),
      0);
  Reply traversal = upload(std::to_string(item), (root_ / "evil.tar.gz").string());
  EXPECT_EQ(traversal.status, 400) << traversal.raw;
  EXPECT_EQ(traversal.code(), 135);
  EXPECT_EQ(traversal.body.value("error", ""), "Prohibited archive path reference");
  EXPECT_FALSE(fs::exists(root_ / "data/apps/escape"));
  // The wrong checksum and the traversal archive were both aimed at this item, so the empty table
  // and directories speak for both refusals.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM bundles WHERE app_id = " + std::to_string(item)), "0");
  EXPECT_EQ(bundleFiles(item), 0);

  // Another item's bundle is refused.
  Reply foreign = upload(std::to_string(other), archive);
  ASSERT_EQ(foreign.status, 200) << foreign.raw;
  Reply crossed = send("POST", "/__api__/applications/" + std::to_string(item) + "/deploy",
                       R"({"bundle":)" + std::to_string(foreign.body["id"].get<int64_t>()) + "}");
  EXPECT_EQ(crossed.status, 400) << crossed.raw;
  EXPECT_EQ(crossed.code(), 82);
  EXPECT_TRUE(alive());
}

TEST_P(LegacyApi, AnItemFollowsAGitBranchOnlyWithoutBundles) {
  const std::string item = std::to_string(created("from-git"));
  // The mixed-case host is deliberate: it comes back in lower case, while the path is unchanged.
  // The new link also starts out disabled.
  Reply set = send("POST", "/__api__/applications/" + item + "/repo",
                   R"({"repository":"https://Git.Example.ORG/team/site.git","branch":"main","subdirectory":"docs"})");
  ASSERT_EQ(set.status, 200) << set.raw;
  EXPECT_EQ(set.body["enabled"], false);
  EXPECT_EQ(set.body["repository_url"], "https://git.example.org/team/site.git");
  EXPECT_EQ(set.body["content_path"], "docs");
  // The archive would be accepted by an ordinary item; the 409 comes from the repository now set
  // on this one.
  Reply upload409 = upload(item, site("late", "late"));
  EXPECT_EQ(upload409.status, 409) << upload409.raw;
  EXPECT_EQ(upload409.code(), 144);

  // A second item with neither bundles nor a repository, so each refusal below can come only from
  // the request body.
  const std::string plain = std::to_string(created("plain"));
  struct Case {
    std::string body;
    int code;
  } cases[] = {
      {R"({"repository":"ssh://git.example.org/team/site.git","branch":"main"})", 164},
      {R"({"repository":"../","branch":"main"})", 25},
      {R"({"repository":"https://me@git.example.org/site.git","branch":"main"})", 146},
      {R"({"repository":"https://git.example.org/site.git","branch":""})", 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = send("POST", "/__api__/applications/" + plain + "/repo", c.body);
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(r.code(), c.code) << r.raw;
  }
  // Sends the one field to change; the repository and branch set earlier are not repeated.
  Reply on = send("PUT", "/__api__/applications/" + item + "/repo", R"({"enabled":true})");
  EXPECT_EQ(on.body["enabled"], true) << on.raw;
  // Counts the whole table: the single row is the first item's, so the four refused requests
  // stored nothing.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM git"), "1");
}

// Without a bundle id a git-backed item deploys a bundle cut from its
// branch; a branch of a prohibited mode fails the task's validation.
TEST_P(LegacyApi, ADeployWithoutABundleCutsOneFromTheGitBranch) {
  namespace gt = halyard::gitbundles::testing;
  const std::string repos = (root_ / "repos").string();
  // The page and manifest lie in docs/ and not at the root, so the deployment works only if the
  // configured subdirectory is honoured. Using printf '%s' writes the JSON exactly as given.
  ASSERT_TRUE(gt::MakeRepo(repos, "site", "main",
                           "mkdir docs && echo '<h1>from git</h1>' > docs/index.html && printf '%s' "
                           "'{\"version\":1,\"metadata\":{\"appmode\":\"static\",\"primary_html\":\"index.html\"}}' "
                           "> docs/manifest.json"));
  // This manifest names python-api, the mode that SetUp lists under ProhibitedAppMode.
  ASSERT_TRUE(gt::MakeRepo(repos, "api", "main",
                           "printf '%s' '{\"version\":1,\"metadata\":{\"appmode\":\"python-api\","
                           "\"entrypoint\":\"app:app\"}}' > manifest.json && touch app.py"));
  gt::GitHTTPServer remote;
  const int port = remote.Start(repos, {"--bind", "127.0.0.1"});
  ASSERT_GT(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port);

  Reply made = send("POST", "/__api__/applications", R"({"name":"docs"})");
  ASSERT_EQ(made.status, 200) << made.raw;
  const std::string item = std::to_string(made.body["id"].get<int64_t>());
  Reply set = send("POST", "/__api__/applications/" + item + "/repo",
                   R"({"repository":")" + url + R"(/site.git","branch":"main","subdirectory":"docs"})");
  ASSERT_EQ(set.status, 200) << set.raw;
  Reply deployed = send("POST", "/__api__/applications/" + item + "/deploy", "{}");
  ASSERT_EQ(deployed.status, 200) << deployed.raw;
  json done = follow(deployed.body["id"]);
  ASSERT_EQ(done["code"], 0) << done << server_->Output();
  const std::string page = capture("curl -s -i" + byPublisher_ + pub_->base + "/content/" +
                                   made.body["guid"].get<std::string>() + "/");
  EXPECT_NE(page.find("<h1>from git</h1>"), std::string::npos) << page;
  // The stored commit has to be the tip of the branch, which ties the page just read to a known
  // state of the repository.
  EXPECT_EQ(sql("SELECT last_known_commit FROM git WHERE app_id = " + item), gt::RevParse(repos + "/site.git", "main"));

  const std::string api = std::to_string(created("api"));
  ASSERT_EQ(send("POST", "/__api__/applications/" + api + "/repo",
                 R"({"repository":")" + url + R"(/api.git","branch":"main"})")
                .status,
            200);
  // The deploy request itself is accepted, and the refusal appears in the finished task. Should
  // the reply carry no id, follow() returns at once and the checks below fail.
  json refused = follow(send("POST", "/__api__/applications/" + api + "/deploy", "{}").body.value("id", ""));
  EXPECT_EQ(refused["result"]["type"], "bundle-validation-failed-error") << refused;
  EXPECT_EQ(refused["code"], 109) << refused;
  // The item must still have no active bundle. SQLite prints a true comparison as 1 and psql
  // prints it as t.
  EXPECT_EQ(sql("SELECT bundle_id IS NULL FROM apps WHERE id = " + api), url_.empty() ? "1" : "t");
  // A bundle cut from git stays stored though it was refused.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM bundles WHERE app_id = " + api), "1");
  EXPECT_TRUE(alive());
}

TEST_P(LegacyApi, OfConcurrentWritersOneCreateAndOneDeploymentWin) {
  std::vector<std::future<Reply>> creates;
  for (int i = 0; i < 6; ++i) {
    // The launch policy gives each request its own thread. Under the default policy a call may be
    // put off until get(), and the requests would then run one after another.
    creates.push_back(std::async(std::launch::async, [this] {
      return send("POST", "/__api__/applications", R"({"name":"race"})");
    }));
  }
  int won = 0, refused = 0;
  for (auto& f : creates) {
    Reply r = f.get();
    won += r.status == 200;
    // Only a 409 with code 26 counts as a proper refusal. With six requests, 1 won and 5 refused
    // leaves no room for any other answer, such as a server error.
    refused += r.status == 409 && r.code() == 26;
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(refused, 5);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM apps WHERE name = 'race'"), "1");

  // Deployments started together read the same active bundle; the one that
  // finishes second must not replace the first one's. Both requests leave
  // one client at once (two clients started one after the other on a busy
  // machine let the first deployment end before the second was asked for),
  // and rounds repeat until one overtakes the other, since a fast build may
  // still finish first.
  const std::string item = std::to_string(created("twice"));
  const std::string deploy = "'" + pub_->base + "/__api__/applications/" + item + "/deploy'";
  bool overtaken = false;
  // Every round uploads two new bundles under names that include the round number. The loop stops
  // at the first overtaking, and after 24 rounds the check below it fails.
  for (int round = 0; round < 24 && !overtaken; ++round) {
    const int64_t a = upload(item, site("a" + std::to_string(round), "a")).body.value("id", int64_t{0});
    const int64_t b = upload(item, site("b" + std::to_string(round), "b")).body.value("id", int64_t{0});
    // An upload whose reply has no id gives 0, and there would be nothing to deploy.
    ASSERT_TRUE(a && b);
    // The first option runs the transfers in parallel; the second makes curl open a new connection
    // at once instead of waiting to share an existing one.
    std::string args = "curl -s -Z --parallel-immediate";
    for (const int64_t bundle : {a, b}) {
      // Separates the two requests, so that each keeps its own body, headers and output file.
      if (bundle == b) args += " --next";
      args += " -X POST" + byPublisher_ + "-H 'Content-Type: application/json' -H 'Expect:' --data '{\"bundle\":" +
              std::to_string(bundle) + "}' -o " + (root_ / ("deployed" + std::to_string(bundle))).string() + " " +
              deploy;
    }
    ASSERT_EQ(run(args), 0) << args;
    // Reads the reply that curl saved for this bundle and returns the task id. There is no -i in
    // this command, so the file holds just the JSON body. An unreadable reply gives an empty id.
    auto task = [&](int64_t bundle) {
      std::ifstream in(root_ / ("deployed" + std::to_string(bundle)));
      const json started = json::parse(in, nullptr, false);
      return started.is_object() ? started.value("id", "") : "";
    };
    const json da = follow(task(a)), db = follow(task(b));
    // Read after both tasks have been followed; earlier, the active bundle could still change.
    const std::string active = sql("SELECT bundle_id FROM apps WHERE id = " + item);
    auto superseded = [](const json& d) {
      return d.contains("result") && d["result"].is_object() && d["result"]["type"] == "deployment-superseded-error";
    };
    ASSERT_TRUE(da["finished"] == true && db["finished"] == true) << da << db;
    if (superseded(da) || superseded(db)) {
      overtaken = true;
      // Exactly one lost, and the winner's bundle is the active one.
      EXPECT_NE(superseded(da), superseded(db)) << da << db;
      // If a was superseded the active bundle must be b, and the other way round. The task that
      // was not superseded must also have ended with code 0.
      EXPECT_EQ(active, std::to_string(superseded(da) ? b : a)) << da << db;
      EXPECT_EQ((superseded(da) ? db : da)["code"], 0);
    } else {
      // Neither overtook the other in this round, so both must have succeeded, and another round
      // is tried.
      EXPECT_EQ(da["code"], 0) << da;
      EXPECT_EQ(db["code"], 0) << db;
    }
  }
  // Without one overtaking the rule was not exercised, so a run of quiet rounds fails instead of
  // passing unnoticed.
  EXPECT_TRUE(overtaken) << "no round had one deployment overtake the other";
  EXPECT_TRUE(alive());
}

// Runs every test above once per backend. The name function puts SQLite or Postgres at the end of
// the test name in place of an index.
INSTANTIATE_TEST_SUITE_P(Backends, LegacyApi, ::testing::Values(Backend::SQLite, Backend::Postgres),
                         [](const auto& info) { return info.param == Backend::SQLite ? "SQLite" : "Postgres"; });

}  // namespace
