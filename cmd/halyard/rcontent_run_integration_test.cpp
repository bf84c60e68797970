// R content on the real server with R on: an application and a web API
// deployed with an API key, started by their first request as sandboxed R
// jobs and reached through /content/<guid>/ over HTTP and a websocket, a
// bundle whose test package is restored offline from a local repository,
// and an application that never listens.

#include <algorithm>

#include "cmd/halyard/integration_fixture.h"
#include "store/testing/pg_cluster.h"
#include "util/nlohmann_json.h"

namespace hyit {
namespace {

// Runs the same R content tests over SQLite and over Postgres, each against a server process of
// its own. SetUp gathers the config text and, for Postgres, a new database; startServer then fills
// server_ and pub_, which deploying, listing jobs and building content URLs depend on. A test
// packs a manifest and an R script into an archive, deploys it and judges the reply curl gets
// through the content path. The job tags read back from the API show which kind of worker was
// started and how many times.
enum class Backend { SQLite, Postgres };

// Answers with what it saw, its own port among it, and echoes websocket
// text. `setting` is run_app.R's reader of the worker's input.
constexpr const char* kApp = R"(app <- list(
  http = function(req) {
    pkg <- if (requireNamespace("hyrtest", quietly = TRUE)) hyrtest::hyrtest_hello() else "none"
    list(status = 200L, headers = list("Content-Type" = "text/plain"),
         body = sprintf("r app at %s port=%s user=%s secret=%s pkg=%s", req$path, setting("Port"),
                        req$headers[["brisca-server-credentials"]],
                        !is.null(req$headers[["brisca-shared-secret"]]), pkg))
  },
  websocket = function(text) paste0("echo:", text))
)";

// Query values arrive as text, hence as.integer: a=2 and b=40 give {"sum":42}. Only GET /sum is
// listed, so the test can use another path to get a 404.
constexpr const char* kApi = R"(api <- list(
  GET = list("/sum" = function(req) list(status = 200L, headers = list("Content-Type" = "application/json"),
                                         body = sprintf("{\"sum\":%d}", as.integer(req$query$a) + as.integer(req$query$b)))))
)";

// A websocket round trip with the viewer's session cookie.
constexpr const char* kClient = R"(import asyncio, sys, websockets

async def main(url, cookie):
    async with websockets.connect(url, extra_headers=[("Cookie", cookie)]) as ws:
        await ws.send("hello")
        print(await ws.recv())

try:
    asyncio.run(main(sys.argv[1], sys.argv[2]))
except Exception as e:
    print(type(e).__name__, e)
)";

// Names the instances .../SQLite and .../Postgres instead of /0 and /1. googletest takes only
// letters, digits and underscores here, and the names must differ.
std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::SQLite ? "SQLite" : "Postgres";
}

class RContentRun : public ResolvedServer, public ::testing::WithParamInterface<Backend> {
 protected:
  // A skip or fatal failure in the base SetUp returns only from that call, so it has to be checked
  // here before going on.
  void SetUp() override {
    ResolvedServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tempDefaults_ = true;
    ASSERT_TRUE(fs::exists("/usr/bin/R")) << "R is required";
    // cat prints the version without quotes or a newline, so it can be pasted into the manifest's
    // JSON as it is.
    rVersion_ = capture("/usr/bin/Rscript -e 'cat(as.character(getRversion()))'");
    runtimes_ = "[Python]\nEnabled = true\nExecutable = /usr/bin/python3\n[R]\nEnabled = true\nExecutable = /usr/bin/R\n";
    // For SQLite database_ stays empty and adds nothing to the config. For Postgres a cluster that
    // cannot be had skips the test, while a failure to create a database on a cluster that is
    // there fails it.
    if (GetParam() == Backend::Postgres) {
      auto cluster = halyard::store::testing::PgCluster::Shared();
      if (!cluster) GTEST_SKIP() << cluster.error().Message();
      auto url = (*cluster)->CreateDatabase();
      ASSERT_TRUE(url.has_value()) << url.error().Message();
      // The last newline is needed: startServer appends extra right behind this text, and extra
      // may open with a section header.
      database_ = "[Database]\nProvider = Postgres\n[Postgres]\nURL = " + *url + "\n";
    }
  }

  void startServer(const std::string& extra = "") {
    server_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--config", writeConfig(kPublishingConfig + database_ + extra)}, serverEnv());
    pub_ = SetUpPublishing(*server_, root_);
    ASSERT_TRUE(pub_);
  }

  // The manifest of an R bundle of mode appmode with the packages object.
  std::string manifest(const std::string& appmode, const std::string& entry, const std::string& packages = "{}") {
    // packages goes in as raw JSON and must be an object. The other values are put between quotes
    // unescaped, so they may hold no quote or backslash.
    return R"({"version":1,"platform":")" + rVersion_ + R"(","metadata":{"appmode":")" + appmode +
           R"(","entrypoint":")" + entry + R"("},"packages":)" + packages + "}";
  }

  // A gzipped tar of files (name, text) under root_/name.tar.gz.
  std::string archive(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    std::string list;
    for (const auto& [file, text] : files) {
      // The unnamed stream is closed at the end of this statement, so the text is written out
      // before tar reads the file.
      std::ofstream(dir / file) << text;
      list += " " + file;
    }
    const std::string out = (root_ / (name + ".tar.gz")).string();
    // EXPECT rather than ASSERT, since a fatal assertion needs a function that returns void. With
    // -C and bare names the files sit at the archive's top level, not under a directory.
    EXPECT_EQ(run("tar czf " + out + " -C " + dir.string() + list), 0);
    return out;
  }

  // Deploys the archive as an item open to signed-in users; the deployment.
  Publishing::Deployed deploy(const std::string& name, const std::string& bundle, const std::string& extra = "") {
    // extra lands just before the closing brace and so must begin with a comma: ,"init_timeout":3
    // becomes the last member of the object.
    auto d = pub_->Deploy(R"({"name":")" + name + R"(","access_type":"logged_in")" + extra + "}", bundle);
    return d;
  }

  // The tags of the item's jobs as the API lists them.
  std::vector<std::string> jobTags(const std::string& guid) {
    // With exceptions off, a reply that is not JSON parses to a discarded value, which is neither
    // object nor array and gives an empty list.
    auto listed = nlohmann::json::parse(
        capture("curl -s" + pub_->byKey + pub_->base + "/__api__/v1/content/" + guid + "/jobs"), nullptr, false);
    // Accepts a bare array as well as one wrapped in results. The assignment takes its argument by
    // value, so the array is copied before the object around it is replaced.
    if (listed.is_object() && listed.contains("results")) listed = listed["results"];
    std::vector<std::string> out;
    if (listed.is_array()) {
      for (const auto& job : listed) out.push_back(job.value("tag", ""));
    }
    return out;
  }

  // path has no leading slash, as one already follows the guid. A path with a query needs the
  // caller to quote the URL for the shell.
  std::string content(const std::string& guid, const std::string& path = "") const {
    return pub_->base + "/content/" + guid + "/" + path;
  }

  // waitpid gives 0 while the child runs. If it has ended, this call reaps it, and a later wait
  // for the same pid would find no child.
  bool alive() const {
    int status = 0;
    return ::waitpid(server_->Pid(), &status, WNOHANG) == 0;
  }

  std::string rVersion_;
  std::string database_;
  std::unique_ptr<ServerProcess> server_;
  std::optional<Publishing> pub_;
};

// The steps build on each other: the first reply's body tells the R port, which the direct request
// and the check after shutdown both use.
TEST_P(RContentRun, AnAppRStartsOnItsFirstRequestServesTheViewerAndEchoesAWebsocket) {
  startServer();
  const auto d = deploy("rapp", archive("rapp", {{"manifest.json", manifest("brisca", "app.R")}, {"app.R", kApp}}));
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output << server_->Output();
  // Deploying starts nothing; the viewer's first request does.
  const auto before = jobTags(d.guid);
  EXPECT_EQ(std::count(before.begin(), before.end(), "run_app"), 0) << nlohmann::json(before).dump();
  EXPECT_TRUE(capture("curl -s -i " + content(d.guid)).starts_with("HTTP/1.1 401 "));

  // The app prints secret=TRUE if it sees a shared secret header, so secret=FALSE below means that
  // neither the forged value nor the worker's own reaches the app's code.
  const std::string reply = capture("curl -s -i -b " + pub_->viewerJar + " -H 'BRISCA-SHARED-SECRET: forged' " +
                                    content(d.guid, "page"));
  ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply << server_->Output();
  std::smatch m;
  const std::string body = bodyOf(reply);
  // regex_match has to cover the whole body, so extra text fails too. m keeps iterators into body,
  // which must therefore stay unchanged while m[1] is still read further down.
  ASSERT_TRUE(std::regex_match(body, m, std::regex("r app at /page port=([0-9]+) user=(.*) secret=FALSE pkg=none")))
      << body;
  EXPECT_EQ(m[2].str(), R"({"user":"vic","groups":[]})");
  const auto tags = jobTags(d.guid);
  EXPECT_EQ(std::count(tags.begin(), tags.end(), "run_app"), 1) << nlohmann::json(tags).dump();

  // The R port itself refuses a request without the worker's secret.
  const std::string direct = capture("curl -s -i --max-time 5 -H 'BRISCA-SHARED-SECRET: forged' http://127.0.0.1:" +
                                     m[1].str() + "/page");
  EXPECT_TRUE(direct.starts_with("HTTP/1.1 403 Forbidden\r\n")) << direct;

  std::ifstream jar(pub_->viewerJar);
  const std::string cookies((std::istreambuf_iterator<char>(jar)), std::istreambuf_iterator<char>());
  std::smatch session;
  // In curl's cookie jar the value follows the name after a tab, so the group takes the next word
  // after dockhand.
  ASSERT_TRUE(std::regex_search(cookies, session, std::regex("\\sdockhand\\s+([^\\s]+)"))) << cookies;
  std::ofstream(root_ / "ws_client.py") << kClient;
  const std::string ws = "ws" + pub_->base.substr(4) + "/content/" + d.guid + "/websocket/";
  // The client prints an exception's type and text in place of the echo, so a failed connection
  // shows up in this comparison.
  EXPECT_EQ(capture("/usr/bin/python3 " + (root_ / "ws_client.py").string() + " " + ws + " 'dockhand=" +
                    session[1].str() + "' 2>&1"),
            "echo:hello\n")
      << server_->Output();
  // A running R job does not hold up a clean stop, and ends with it.
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0) << server_->Output();
  std::string code;
  // curl prints 000 when it gets no HTTP reply, as from a port where nothing listens. Fifty tries
  // with 100 ms pauses give the R process about five seconds to go away if the answers come
  // quickly.
  for (int i = 0; i < 50 && code != "000"; i++) {
    code = capture("curl -s -o /dev/null -w '%{http_code}' --max-time 2 http://127.0.0.1:" + m[1].str() + "/");
    if (code != "000") std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(code, "000") << "the R process outlived the server";
}

TEST_P(RContentRun, AnApiRAnswersThroughTheContentPath) {
  startServer();
  const auto d = deploy("rapi", archive("rapi", {{"manifest.json", manifest("api", "api.R")}, {"api.R", kApi}}));
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output << server_->Output();
  // The quotes keep the shell from taking & as the end of the command, which would lose b=40.
  const std::string reply = capture("curl -s -i -b " + pub_->viewerJar + " '" + content(d.guid, "sum?a=2&b=40") + "'");
  EXPECT_EQ(headAndBody(reply, {"Content-Type"}), "HTTP/1.1 200 OK\nContent-Type: application/json\n\n{\"sum\":42}")
      << reply << server_->Output();
  EXPECT_TRUE(capture("curl -s -i -b " + pub_->viewerJar + " " + content(d.guid, "nope")).starts_with("HTTP/1.1 404 "));
  const auto tags = jobTags(d.guid);
  // Two requests have been made by now, so a count of 1 also shows that the second one started no
  // new job.
  EXPECT_EQ(std::count(tags.begin(), tags.end(), "run_api"), 1) << nlohmann::json(tags).dump();
  EXPECT_TRUE(alive());
}

TEST_P(RContentRun, ABundleNamingATestPackageRestoresItOfflineAndItsAppLoadsIt) {
  // A source package in a local repository: no network.
  const fs::path src = root_ / "src" / "hyrtest", contrib = root_ / "repo" / "src" / "contrib";
  fs::create_directories(src / "R");
  fs::create_directories(contrib);
  std::ofstream(src / "DESCRIPTION") << "Package: hyrtest\nVersion: 1.0\nTitle: Test\nDescription: Test.\n"
                                        "License: MIT\nAuthor: t\nMaintainer: t <t@example.org>\n";
  std::ofstream(src / "NAMESPACE") << "export(hyrtest_hello)\n";
  std::ofstream(src / "R" / "hello.R") << "hyrtest_hello <- function() \"restored\"\n";
  // R CMD build leaves its tarball in the current directory, hence the cd; write_PACKAGES then
  // indexes that same directory.
  ASSERT_EQ(run("cd " + contrib.string() + " && /usr/bin/R CMD build " + src.string() + " >/dev/null 2>&1 && " +
                "/usr/bin/Rscript -e 'tools::write_PACKAGES(\".\", type=\"source\")'"),
            0);
  const std::string repo = "file://" + (root_ / "repo").string();
  startServer("[RPackageRepository \"CRAN\"]\nURL = " + repo + "\n");
  // Source names the repository section given to the server, and Repository repeats its URL.
  const std::string packages = R"({"hyrtest":{"Source":"CRAN","Repository":")" + repo +
                               R"(","description":{"Package":"hyrtest","Version":"1.0"}}})";
  const auto d =
      deploy("rpkg", archive("rpkg", {{"manifest.json", manifest("brisca", "app.R", packages)}, {"app.R", kApp}}));
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output << server_->Output();
  EXPECT_NE(d.output.find("Completed stowaway build using"), std::string::npos) << d.output;
  const std::string reply = capture("curl -s -i -b " + pub_->viewerJar + " " + content(d.guid));
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply << server_->Output();
  // Without the package the app falls back to pkg=none and still answers 200, so the status alone
  // would not show a failed restore.
  EXPECT_NE(bodyOf(reply).find("pkg=restored"), std::string::npos) << reply;
}

TEST_P(RContentRun, AnAppThatNeverListensFailsItsRequestAndTheServerStaysUp) {
  startServer();
  // The script sleeps for an hour before app is even defined, so the worker cannot begin to listen
  // within the 3 seconds of init_timeout.
  const auto d = deploy("rsleep", archive("rsleep", {{"manifest.json", manifest("brisca", "app.R")},
                                                     {"app.R", "Sys.sleep(3600)\napp <- list()\n"}}),
                        R"(,"init_timeout":3)");
  ASSERT_NE(d.last.find("\"finished\":true,\"code\":0,"), std::string::npos) << d.output << server_->Output();
  const auto began = std::chrono::steady_clock::now();
  const std::string reply = capture("curl -s -i --max-time 60 -b " + pub_->viewerJar + " " + content(d.guid));
  // The bound lies above the 3 second timeout and below curl's 60, so it tells the server's own
  // answer from curl giving up.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 500 ")) << reply;
  // 3.00 shows that the item's init_timeout was the one applied.
  EXPECT_NE(reply.find("Unable to connect to worker after 3.00 seconds"), std::string::npos) << reply;
  EXPECT_TRUE(alive()) << server_->Output();
}

INSTANTIATE_TEST_SUITE_P(Backends, RContentRun, ::testing::Values(Backend::SQLite, Backend::Postgres), backendName);

}  // namespace
}  // namespace hyit
