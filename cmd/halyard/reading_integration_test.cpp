// What content runs and produced, read from the built server: the content
// search (keyword, owner and negated filters, paging, a viewer who may see
// none); a job's log, download and live tail, its samples and traces from
// a crafted job directory with planted links; the lock file; execution
// environments changed by an administrator and only read by a publisher.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "cmd/halyard/integration_fixture.h"
#include "util/nlohmann_json.h"

namespace {

using namespace hyit;
using nlohmann::json;

// Reads a running server's search, job output, lock file and environment endpoints through curl
// and compares the replies. ContentSearch starts the server and creates three items; ContentOutput
// adds a fourth and plants database rows and files beside the running server, so that logs,
// metrics and traces exist without any content being run. Its SetUp fills guid_ and appId_, and
// makeJob must be called before append because it sets the directory that append writes to. The
// environment test needs none of those rows and works through HTTP alone.
class ContentSearch : public ResolvedServer {
 protected:
  void SetUp() override {
    ResolvedServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"--config", writeConfig(kPublishingConfig)});
    pub_ = SetUpPublishing(*server_, root_);
    ASSERT_TRUE(pub_);
    for (const char* name : {"quarterly-sales", "inventory", "sales-forecast"}) {
      const std::string made = pub_->PostJSON("/__api__/v1/content", std::string("{\"name\":\"") + name + "\"}");
      ASSERT_NE(made.find("HTTP/1.1 200"), std::string::npos) << made;
    }
  }

  // The status and body of a search; auth is curl's own arguments.
  std::pair<int, json> search(const std::string& query, const std::string& auth = "") const {
    // An empty auth stands for the API key. The quotes keep & in the query from the shell, so
    // query must hold no single quote and must already be percent-encoded.
    const std::string raw = capture("curl -s -i " + (auth.empty() ? pub_->byKey : auth) + " '" + pub_->base +
                                    "/__api__/v1/search/content?" + query + "'");
    // Offset 9 is just past "HTTP/1.1 ", and atoi stops at the next space: "HTTP/1.1 200 OK" gives
    // 200. Without a reply the status is 0.
    const int status = raw.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(raw.c_str() + 9) : 0;
    return {status, json::parse(bodyOf(raw), nullptr, false)};
  }
  // An error body has no results and gives the same empty list as a search without matches, so the
  // status has to be checked first.
  static std::vector<std::string> names(const json& page) {
    std::vector<std::string> out;
    if (page.contains("results")) {
      for (const auto& r : page["results"]) out.push_back(r["name"].get<std::string>());
    }
    return out;
  }

  std::unique_ptr<ServerProcess> server_;
  std::optional<Publishing> pub_;
};

TEST_F(ContentSearch, FindsPagesAndRefusesOnTheRealServer) {
  // %20 is a space and %22 a double quote. The three items were created with one key and belong to
  // boss, so -owner:boss leaves nothing, while owner:boss forecast is narrowed by its second word
  // alone.
  struct Case {
    std::string query;
    std::vector<std::string> names;
  } cases[] = {
      {"q=sales&sort=name&order=asc", {"quarterly-sales", "sales-forecast"}},
      {"q=owner:boss%20forecast", {"sales-forecast"}},
      {"q=-owner:boss", {}},
      {"q=owner:nobody", {}},
      {"q=%22quarterly-sales%22", {"quarterly-sales"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto [status, body] = search(c.query);
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(names(body), c.names);
    EXPECT_EQ(body["total"], static_cast<int>(c.names.size()));
  }

  // In descending order the names are sales-forecast, quarterly-sales, inventory, so the third
  // page of one item holds inventory. total counts the matches on all pages and stays 3.
  auto [status, page] = search("sort=name&order=desc&page_size=1&page_number=3");
  ASSERT_EQ(status, 200) << page.dump();
  EXPECT_EQ(names(page), std::vector<std::string>{"inventory"});
  EXPECT_EQ(page["current_page"], 3);
  EXPECT_EQ(page["total"], 3);

  // One above the maximum is refused with an error, not cut down to 500.
  auto [tooBig, refused] = search("page_size=501");
  EXPECT_EQ(tooBig, 400);
  EXPECT_EQ(refused["code"], 25);
  EXPECT_EQ(refused["error"], "The parameter page_size=501 is greater than the allowed maximum 500");

  // A 20 KB query is only a long keyword.
  auto [longStatus, longBody] = search("q=" + std::string(20'000, 'x'));
  EXPECT_EQ(longStatus, 200) << longBody.dump();
  EXPECT_EQ(longBody["total"], 0);

  // A signed-in browser must send its XSRF token, even to read.
  auto [forged, forgedBody] = search("", "-b " + pub_->viewerJar);
  EXPECT_EQ(forged, 403);
  EXPECT_EQ(forgedBody["code"], 92);
  const std::string jar = capture("cat " + pub_->viewerJar);
  std::smatch token;
  // token points into jar, which must stay alive and unchanged until the header is built.
  ASSERT_TRUE(std::regex_search(jar, token, std::regex("HLX-XSRF\\s+([^\\s]+)"))) << jar;
  // The viewer holds no permission on any of the three.
  auto [viewerStatus, viewerBody] = search("", "-b " + pub_->viewerJar + " -H 'X-Hlx-Xsrf: " + token[1].str() + "'");
  ASSERT_EQ(viewerStatus, 200) << viewerBody.dump();
  // Items the viewer may not see are left out of the count as well, and the search itself still
  // succeeds.
  EXPECT_EQ(viewerBody["total"], 0);
  EXPECT_EQ(::kill(server_->Pid(), 0), 0) << server_->Output();
}

// The rows a job or bundle needs, written straight into the server's
// database: no content runs here.
class ContentOutput : public ContentSearch {
 protected:
  void SetUp() override {
    ContentSearch::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string made = pub_->PostJSON("/__api__/v1/content", R"({"name":"job-output"})");
    guid_ = jsonField(bodyOf(made), "guid");
    appId_ = jsonField(bodyOf(made), "id");
    // The id is pasted into SQL and into directory names by everything below, so an empty one
    // stops the setup.
    ASSERT_FALSE(appId_.empty()) << made;
  }
  std::string db() const { return (root_ / "data" / "db" / "halyard.db").string(); }
  // The running server uses the same database, so sqlite3 waits up to 5000 ms for a lock instead
  // of failing at once. The statement stands in double quotes for the shell, so its own strings
  // need single quotes. Rows come back with their newline.
  std::string sql(const std::string& statement) const {
    return capture("sqlite3 -cmd '.timeout 5000' " + db() + " \"" + statement + "\"");
  }
  // curl -s -i with the key; more is curl's own arguments.
  std::string get(const std::string& path, const std::string& more = "") const {
    // byKey brings its own spaces on both sides. The time limit keeps a reply that does not end
    // from hanging the test.
    return capture("curl -s -i --max-time 20" + pub_->byKey + more + " '" + pub_->base + "/__api__/v1/content/" +
                   guid_ + path + "'");
  }
  // An active job of the item on another host, which no sweep of this
  // server takes for its own; its directory made.
  std::string makeJob(const std::string& key) {
    // Status 0 is the active state; the tail test later sets 2 to stop the job. The heartbeat lies
    // a day ahead, so it does not grow old while the test runs.
    sql("INSERT INTO jobs (key, app_id, tag, status, hostname, start_time, last_heartbeat_time) VALUES ('" + key +
        "', " + appId_ + ", 'run_app', 0, 'another-host', datetime('now'), datetime('now', '+1 day'))");
    // The path is data/jobs/<app id>/<key>. jobDir_ remembers only the latest job, so append
    // writes to the one made last.
    jobDir_ = root_ / "data" / "jobs" / appId_ / key;
    fs::create_directories(jobDir_);
    return key;
  }
  void append(const std::string& name, const std::string& text) const {
    // Append mode lets a later call add to job.stdout while the tail is reading it, and the text
    // is flushed before the call returns.
    std::ofstream(jobDir_ / name, std::ios::app) << text << std::flush;
  }

  // guid_ names the item in API paths; appId_ is its id in database rows and in the directories
  // under data.
  std::string guid_, appId_;
  fs::path jobDir_;
};

TEST_F(ContentOutput, TagFiltersFindTaggedItemsAndTheirChildTags) {
  // The item carries only Quarterly, the child of Finance, so tag:finance finds it only if the
  // filter also looks at child tags. The queries are in lower case and the tags are not, so case
  // must not matter.
  sql("INSERT INTO tags (name) VALUES ('Finance')");
  sql("INSERT INTO tags (name, parent_id) SELECT 'Quarterly', id FROM tags WHERE name = 'Finance'");
  sql("INSERT INTO tagmap (app_id, tag_id) SELECT " + appId_ + ", id FROM tags WHERE name = 'Quarterly'");
  struct Case {
    std::string query;
    std::vector<std::string> names;
  } cases[] = {
      {"q=tag:finance", {"job-output"}},
      {"q=tag:quarterly%20job", {"job-output"}},
      {"q=-tag:finance%20sales&sort=name&order=asc", {"quarterly-sales", "sales-forecast"}},
      {"q=tag:nothing", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto [status, body] = search(c.query);
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(names(body), c.names);
  }
}

TEST_F(ContentOutput, JobLogDownloadAndTailAnswerAsTheOutputWasWritten) {
  const std::string key = makeJob("TailJob000000001");
  // The stamps interleave the two files: seconds 05 and 07 here, 06 in job.stderr. Getting "first
  // <line>" before "warning" thus shows a merge by time. The _s_flushReact line must appear in
  // neither the log nor the download, and the line without a stamp stays behind the one it
  // follows.
  append("job.stdout", "2026/01/02 03:04:05.000000000 first <line>\n2026/01/02 03:04:07.000000000 "
                       "_s_flushReact tree @ 1.5\n");
  append("job.stderr", "2026/01/02 03:04:06.000000000 warning\nno stamp\n");
  const json log = json::parse(bodyOf(get("/jobs/" + key + "/log?maxLogLines=-1")), nullptr, false);
  ASSERT_TRUE(log.contains("entries")) << log.dump();
  std::vector<std::string> data;
  for (const auto& e : log["entries"]) data.push_back(e["data"]);
  EXPECT_EQ(data, (std::vector<std::string>{"first <line>", "warning", "no stamp"}));

  const std::string download = get("/jobs/" + key + "/download");
  EXPECT_NE(download.find("Content-Disposition: attachment; filename=\"kelbrook-halyard." + appId_ +
                          ".0.0.run_app." + key + ".log\""),
            std::string::npos)
      << download;
  // Unlike the log entries, the download keeps the stamps, again merged by time.
  EXPECT_EQ(bodyOf(download),
            "2026/01/02 03:04:05.000000000 first <line>\n2026/01/02 03:04:06.000000000 warning\nno stamp\n");
  // %0D%0A decodes to a line break, which would start a new header if the name were copied into
  // Content-Disposition; the request is refused instead.
  EXPECT_NE(get("/jobs/" + key + "/download?filename=a%0D%0ASet-Cookie:x=1").find("HTTP/1.1 400"),
            std::string::npos);

  // The tail: lines written after it starts, then "close" once the job has
  // stopped and the drain has passed (up to 40 s).
  const std::string out = (root_ / "tail.out").string();
  // The closing & leaves curl in the background, so run returns while the stream goes on filling
  // the file. -N turns off curl's buffering, so lines land there as they arrive, and 80 seconds
  // outlast the longest wait below.
  run("curl -s -N --max-time 80" + pub_->byKey + "'" + pub_->base + "/__api__/v1/content/" + guid_ + "/jobs/" + key +
      "/tail' > " + out + " 2>&1 &");
  // The tail sends only what is written after it starts, so it gets time to connect before the
  // next line is added.
  std::this_thread::sleep_for(1500ms);
  append("job.stdout", "2026/01/02 03:04:08.000000000 live & well\n");
  const auto read = [&] { return capture("cat " + out); };
  // Looks every 200 ms and once more after the loop, so text that arrives just at the limit still
  // counts.
  const auto waitFor = [&](const std::string& text, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (read().find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(200ms);
    }
    return read().find(text) != std::string::npos;
  };
  EXPECT_TRUE(waitFor("live \\u0026 well", 5s)) << read();
  sql("UPDATE jobs SET status = 2 WHERE key = '" + key + "'");
  const auto stopped = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitFor("event:close", 60s)) << read();
  // The close must not follow the stop at once: at least 25 seconds have to pass, which leaves
  // time for late output.
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, 25s);
  EXPECT_EQ(read().find("first <line>"), std::string::npos);
  EXPECT_NE(read().find("data:{\"message\":\"Job is no longer active\"}"), std::string::npos);
  // A tail asked for after the job has stopped gets an empty 204 instead of a stream.
  EXPECT_NE(get("/jobs/" + key + "/tail").find("HTTP/1.1 204"), std::string::npos);
  EXPECT_EQ(::kill(server_->Pid(), 0), 0) << server_->Output();
}

TEST_F(ContentOutput, MetricsTracesAndTheLockFileComeFromRegularFilesOnly) {
  const std::string key = makeJob("Telemetry0000001");
  // The middle line is not JSON and must not spoil the samples around it. The request's from
  // equals the second stamp, so keeping process_id 2 shows that the bound is inclusive.
  append("metrics.jsonl", R"({"timestamp":"2026-01-02T03:04:05Z","cpu_fraction":0.5,"memory_bytes":10,"connections":null,"process_id":1})"
                          "\nnot json\n"
                          R"({"timestamp":"2026-01-02T03:05:05Z","cpu_fraction":0.25,"memory_bytes":20,"connections":3,"process_id":2})"
                          "\n");
  // Trace id and start time are the same in each span, so only the name tells which file and line
  // one came from.
  const auto span = [](const std::string& name) {
    return R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"traceId":"0123456789abcdef0123456789abcdef","startTimeUnixNano":"1700000000000000000","name":")" +
           name + "\"}]}]}]}\n";
  };
  // Numbers 2 and 10 tell number order from text order, since trace-10 sorts before trace-2 as
  // text. The reply runs from the newest back: ten, then two-b, and limit=2 cuts off two-a while
  // X-Total-Count still says 3.
  append("trace-2.jsonl", span("two-a") + span("two-b"));
  append("trace-10.jsonl", span("ten"));
  fs::create_symlink("/etc/shadow", jobDir_ / "trace-1.jsonl");
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // plain open would stall the request.
  ASSERT_EQ(run("mkfifo " + (jobDir_ / "trace-3.jsonl").string()), 0);

  const json metrics = json::parse(bodyOf(get("/jobs/" + key + "/metrics?from=2026-01-02T03:05:05Z")), nullptr, false);
  ASSERT_TRUE(metrics.contains("samples")) << metrics.dump();
  ASSERT_EQ(metrics["samples"].size(), 1u);
  EXPECT_EQ(metrics["samples"][0]["process_id"], 2);

  const std::string traces = get("/jobs/" + key + "/traces?limit=2");
  EXPECT_NE(traces.find("X-Total-Count: 3\r\n"), std::string::npos) << traces;
  const std::string body = bodyOf(traces);
  EXPECT_LT(body.find("\"ten\""), body.find("\"two-b\"")) << body;
  EXPECT_EQ(body.find("\"two-a\""), std::string::npos);
  // root: begins an entry of the linked file, so its absence shows that the link's target was not
  // sent.
  EXPECT_EQ(body.find("root:"), std::string::npos);

  // A managed Python bundle's lock file, then one whose file is a link.
  const std::string bundle = sql("INSERT INTO bundles (app_id, created_time, updated_time, py_version, "
                                 "py_environment_management) VALUES (" + appId_ +
                                 ", datetime('now'), datetime('now'), '3.11.4', 1) RETURNING id");
  // RETURNING prints the id with a newline, which is cut off before the id goes into SQL and a
  // path.
  const std::string id = bundle.substr(0, bundle.find('\n'));
  // The lock file asked for is that of the bundle the item points to, so the new row has to be set
  // as its bundle.
  sql("UPDATE apps SET bundle_id = " + id + " WHERE id = " + appId_);
  const fs::path python = root_ / "data" / "apps" / appId_ / id / "python";
  fs::create_directories(python);
  std::ofstream(python / "requirements.txt.lock") << "numpy==1.26.0\n";
  const std::string lock = get("/lockfile");
  // 3.11.4 is the py_version of the bundle row above; the file itself names no Python version.
  EXPECT_NE(lock.find("Generated-By: halyard; python=3.11.4\r\n"), std::string::npos) << lock;
  EXPECT_EQ(bodyOf(lock), "numpy==1.26.0\n");
  // create_symlink fails if the path exists, so the regular file goes first. The link then has the
  // very name that was just served, yet the answer is 404.
  fs::remove(python / "requirements.txt.lock");
  fs::create_symlink("/etc/shadow", python / "requirements.txt.lock");
  const std::string refused = get("/lockfile");
  EXPECT_NE(refused.find("HTTP/1.1 404"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("root:"), std::string::npos);
  EXPECT_EQ(::kill(server_->Pid(), 0), 0) << server_->Output();
}

TEST_F(ContentOutput, AnAdministratorChangesEnvironmentsAPublisherOnlyReads) {
  const std::string made = pub_->PostJSON(
      "/__api__/v1/environments",
      R"({"title":"Base","cluster_name":"Kubernetes","name":"ghcr.io/team/base:1","python":{"installations":[{"version":"3.11.4","path":"/opt/python/bin/python3"}]}})");
  ASSERT_NE(made.find("HTTP/1.1 200"), std::string::npos) << made;
  const std::string env = jsonField(bodyOf(made), "guid");
  const std::string base = pub_->base + "/__api__/v1/environments";
  const std::string put = capture("curl -s -i -X PUT" + pub_->byKey + "-H 'Content-Type: application/json' --data "
                                  "'{\"title\":\"Base 2\"}' " + base + "/" + env);
  EXPECT_NE(put.find("\"title\":\"Base 2\""), std::string::npos) << put;
  // The PUT body holds only a title, and the installation given at creation is gone: an update
  // replaces the fields it leaves out.
  EXPECT_NE(put.find("\"installations\":[]"), std::string::npos) << put;

  const std::string user = pub_->PostJSON("/__api__/v1/users",
                                          "{\"username\":\"pat\",\"email\":\"pat@example.com\",\"password\":\"" +
                                              kPassword + "\",\"user_role\":\"publisher\",\"__confirmed\":true}");
  ASSERT_NE(user.find("HTTP/1.1 200"), std::string::npos) << user;
  const std::string jar = (root_ / "pat-cookies").string();
  pub_->Login("pat", jar);
  std::smatch token;
  const std::string cookies = capture("cat " + jar);
  ASSERT_TRUE(std::regex_search(cookies, token, std::regex("HLX-XSRF\\s+([^\\s]+)"))) << cookies;
  // Carries the cookie together with its token, so the refusals below come from the user's role
  // and not from a missing token.
  const std::string as = " -b " + jar + " -H 'X-Hlx-Xsrf: " + token[1].str() + "' ";
  EXPECT_NE(capture("curl -s -i" + as + base).find("\"title\":\"Base 2\""), std::string::npos);
  EXPECT_NE(capture("curl -s -i" + as + base + "/" + env).find("HTTP/1.1 200"), std::string::npos);
  for (const char* method : {"PUT", "DELETE"}) {
    const std::string refused = capture(std::string("curl -s -i -X ") + method + as +
                                        "-H 'Content-Type: application/json' --data '{}' " + base + "/" + env);
    // The reading requests above succeed with the same cookie and token; only the changing methods
    // get code 22.
    EXPECT_NE(refused.find("\"code\":22"), std::string::npos) << method << refused;
  }
  const std::string gone = capture("curl -s -i -X DELETE" + pub_->byKey + base + "/" + env);
  // 204 also shows that the publisher's DELETE removed nothing, as the environment was still there
  // to delete.
  EXPECT_NE(gone.find("HTTP/1.1 204"), std::string::npos) << gone;
  EXPECT_NE(capture("curl -s -i" + as + base + "/" + env).find("\"code\":4"), std::string::npos);
}

}  // namespace
