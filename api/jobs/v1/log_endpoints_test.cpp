/*
 * Exercises the log, download and tail endpoints over HTTP. A test makes a job row through the
 * fixture, writes job.stdout and job.stderr into that job's directory and compares what a client
 * receives. The log and download tests use plain calls; the tail tests speak HTTP over a raw
 * connection, because that response stays open while the test goes on writing output. Descriptors
 * are counted through /proc/self/fd, which works because the server runs inside the test process.
 */
#include "api/jobs/v1/log_endpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "api/jobs/v1/testing/jobs_api_fixture.h"
#include "util/testing/raw_client.h"

namespace halyard::api::jobs::v1 {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using router::testing::Reply;
using testing::bodyOf;
using testing::codeOf;

// Builds a line in the stored format: a 29-byte stamp, a space, the text and a line break. The
// zero padding keeps the stamp at its fixed width, so second must stay between 0 and 59.
// stamped(3, "out3") gives "2024/03/05 14:07:03.000000000 out3".
std::string stamped(int second, std::string_view text) {
  return "2024/03/05 14:07:" + std::string(second < 10 ? "0" : "") + std::to_string(second) + ".000000000 " +
         std::string(text) + "\n";
}

class JobLogTest : public testing::JobsApiTest {
 protected:
  // Computes the path without creating anything, so a test that plants its own entries has to
  // create the directory first.
  std::string dirOf(const store::JobRecord& job) {
    return job::jobutil::GetJobDir(jobsDir_, job.AppId, job.Key.String());
  }
  std::string jobPath(const store::JobRecord& job, const std::string& tail) {
    return jobsOf(app_) + "/" + job.Key.String() + tail;
  }
  // Keeps the text of the entries in response order, so one comparison covers filtering, merging
  // and the line limit together.
  std::vector<std::string> dataOf(const Reply& r) {
    std::vector<std::string> out;
    const auto body = bodyOf(r);
    for (const auto& e : body["entries"]) out.push_back(e["data"].get<std::string>());
    return out;
  }
  // Descriptors of this process open on path.
  static int openCount(const std::string& path) {
    // Entries of /proc/self/fd are links to what a descriptor has open. The error code overload
    // keeps a descriptor that closes between listing and reading from throwing; it merely fails to
    // match. The path has to be given in the resolved form the kernel reports.
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(e.path(), ec) == path) n++;
    }
    return n;
  }
  // Appends instead of rewriting, so bytes a running tail has already passed stay where they are.
  // A missing file is created, which is how job.stderr first appears in the tail test.
  void appendOutput(const store::JobRecord& job, const std::string& name, const std::string& text) {
    std::ofstream(fs::path(dirOf(job)) / name, std::ios::app) << text << std::flush;
  }
};

TEST_P(JobLogTest, LogMergesTheLatestLinesOfBothSourcesByTime) {
  store::JobRecord job = makeJob(app_.Id, "run_app");
  // Before output is written the answer is an empty list, not an error.
  EXPECT_EQ(call("GET", jobPath(job, "/log"), &owner_).body, R"({"entries":[]})");

  std::string out;
  for (int s : {1, 3, 5, 7, 9}) out += stamped(s, "out" + std::to_string(s));
  // The same flush text goes to both sources. The one copy in the wanted lists is the standard
  // error line of second 11, as the filter applies to standard output.
  out += stamped(10, "_s_flushReact tree @ 1.5");
  // Without a stamp this line sorts behind the standard error line of second 11, though it belongs
  // to standard output.
  out += "no stamp\n";
  writeOutput(job, "job.stdout", out);
  writeOutput(job, "job.stderr", stamped(8, "err8") + stamped(11, "_s_flushReact tree @ 1.5"));

  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"out1", "out3", "out5", "out7", "err8", "out9", "_s_flushReact tree @ 1.5", "no stamp"}},
      {"?maxLogLines=abc", {"out1", "out3", "out5", "out7", "err8", "out9", "_s_flushReact tree @ 1.5", "no stamp"}},
      {"?maxLogLines=-1", {"out1", "out3", "out5", "out7", "err8", "out9", "_s_flushReact tree @ 1.5", "no stamp"}},
      {"?maxLogLines=0", {"out1", "out3", "out5", "out7", "err8", "out9", "_s_flushReact tree @ 1.5", "no stamp"}},
      {"?maxLogLines=1000000000000",
       {"out1", "out3", "out5", "out7", "err8", "out9", "_s_flushReact tree @ 1.5", "no stamp"}},
      // Two per source, then the two last of the merge: the unstamped line
      // sorts last and is kept.
      {"?maxLogLines=2", {"_s_flushReact tree @ 1.5", "no stamp"}},
      {"?maxLogLines=3", {"out9", "_s_flushReact tree @ 1.5", "no stamp"}},
  };
  // With maxLogLines=3 standard output gives out7, out9 and the unstamped line, and standard error
  // gives err8 and its flush line. Merged by time and cut to the last three, that leaves out9, the
  // flush line and the unstamped line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = call("GET", jobPath(job, "/log" + c.query), &owner_);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(dataOf(r), c.want);
  }
  auto first = bodyOf(call("GET", jobPath(job, "/log"), &owner_))["entries"][0];
  // The first entry is out1. Its nine zero fraction digits disappear from the JSON time.
  EXPECT_EQ(first["source"], "stdout");
  EXPECT_EQ(first["timestamp"], "2024-03-05T14:07:01Z");

  EXPECT_EQ(codeOf(call("GET", jobPath(job, "/log"), &viewer_)), 19);
  EXPECT_EQ(call("GET", jobsOf(app_) + "/NoSuchJobKey0000/log", &owner_).status, 404);
}

TEST_P(JobLogTest, DownloadMergesInStampOrderAndNamesTheFileSafely) {
  store::JobRecord app = makeJob(app_.Id, "run_app");
  store::JobRecord report = makeJob(app_.Id, "build_report");
  // Both jobs hold this line on standard output, so the two wanted bodies differ just by it:
  // run_app loses it, build_report keeps it.
  const std::string flush = stamped(2, "_s_flushReact tree @ 1.5");
  for (const auto* job : {&app, &report}) {
    // 5000 bytes is past the 4096 at which log entries cut stamped text, so a download that went
    // through the same cut would show here.
    writeOutput(*job, "job.stdout", stamped(1, "out1") + flush + stamped(3, "out3") + std::string(5000, 'y') + "\n");
    // The carriage return is missing from the wanted bodies. The unstamped lines come after the
    // stamped ones because digits sort before letters, and "unstamped" comes before the run of
    // "y".
    writeOutput(*job, "job.stderr", stamped(1, "out1") + stamped(2, "err2") + "unstamped\r\n");
  }

  Reply r = call("GET", jobPath(app, "/download"), &owner_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["content-disposition"],
            "attachment; filename=\"kelbrook-halyard." + std::to_string(app_.Id) + ".0.0.run_app." + app.Key.String() +
                ".log\"");
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers["cache-control"], "no-cache, no-store, must-revalidate");
  // Byte order, standard output first on equal text; its flush line only
  // dropped for applications; long lines whole.
  EXPECT_TRUE(r.body == stamped(1, "out1") + stamped(1, "out1") + stamped(2, "err2") + stamped(3, "out3") +
                            "unstamped\n" + std::string(5000, 'y') + "\n");
  EXPECT_TRUE(call("GET", jobPath(report, "/download"), &owner_).body ==
              stamped(1, "out1") + stamped(1, "out1") + flush + stamped(2, "err2") + stamped(3, "out3") +
                  "unstamped\n" + std::string(5000, 'y') + "\n");

  struct Case {
    std::string query;
    int status;
    std::string disposition;
  } cases[] = {
      {"?filename=my%22log%5C.txt", 200, R"(attachment; filename="my\"log\\.txt")"},
      {"?filename=", 200, ""},
      {"?filename=a%0D%0ASet-Cookie:%20x=1", 400, ""},
      {"?filename=a%0Ab", 400, ""},
      {"?filename=a%00b", 400, ""},
      {"?filename=a%7Fb", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Reply got = call("GET", jobPath(app, "/download" + c.query), &owner_);
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(got.headers.count("set-cookie"), 0u);
    if (c.status == 400) {
      EXPECT_EQ(codeOf(got), 25);
    }
    // An empty disposition in the table means the header is not compared, as for the empty
    // filename, where the status alone is checked.
    if (!c.disposition.empty()) {
      EXPECT_EQ(got.headers["content-disposition"], c.disposition);
    }
  }
  // Any failure to establish the caller is 24; a viewer is refused after.
  EXPECT_EQ(codeOf(call("GET", jobPath(app, "/download"), nullptr)), 24);
  EXPECT_EQ(codeOf(call("GET", jobPath(app, "/download"), &viewer_)), 19);
}

TEST_P(JobLogTest, PlantedLinksAndFifosInTheJobDirectoryReachNoClient) {
  const std::string secret = "TOP-SECRET-LINE";
  const std::string target = jobsDir_ + "/secret.txt";
  // The target lies outside both job directories and holds a well-formed line, so following the
  // link would produce a visible entry.
  std::ofstream(target) << stamped(1, secret);
  store::JobRecord linked = makeJob(app_.Id, "run_app");
  store::JobRecord fifo = makeJob(app_.Id, "run_app");
  fs::create_directories(dirOf(linked));
  fs::create_directories(dirOf(fifo));
  fs::create_symlink(target, fs::path(dirOf(linked)) / "job.stdout");
  // Nothing writes to this FIFO, so a plain blocking open for reading would hang the request
  // instead of giving an answer.
  ASSERT_EQ(::mkfifo((dirOf(fifo) + "/job.stderr").c_str(), 0644), 0);

  // One directory has just a bad job.stdout, the other just a bad job.stderr. A single bad entry
  // has to fail the four endpoints, whichever output it stands for.
  for (const auto* job : {&linked, &fifo}) {
    for (const char* tail : {"/log", "/download", "/tail", "/error"}) {
      SCOPED_TRACE(std::string(tail));
      Reply r = call("GET", jobPath(*job, tail), &owner_);
      EXPECT_EQ(r.status, 500);
      EXPECT_EQ(r.body.find(secret), std::string::npos);
    }
  }
}

TEST_P(JobLogTest, TailStreamsNewLinesUntilTheJobEndsThenCloses) {
  store::JobRecord done = makeJob(app_.Id, "run_app", store::JobStatus::JobStatusFinalized);
  Reply finished = call("GET", jobPath(done, "/tail"), &owner_);
  EXPECT_EQ(finished.status, 204);
  EXPECT_EQ(finished.body, "");

  store::JobRecord job = makeJob(app_.Id, "run_app");
  // Standard error does not exist yet: the tail takes it up once made.
  writeOutput(job, "job.stdout", stamped(1, "before the request"));
  util::testing::RawClient c(server_->base().substr(7));
  c.Send("GET /__api__/v1" + jobPath(job, "/tail") + " HTTP/1.1\r\nHost: h\r\nX-Test-User: " +
         std::to_string(owner_.Id) + "\r\n\r\n");
  // The head is awaited before appending, so the request has been taken up and the lines below
  // count as new.
  std::string head = c.ReadUntil("\r\n\r\n");
  EXPECT_THAT(head, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(head, ::testing::HasSubstr("Content-Type: text/event-stream\r\n"));
  EXPECT_THAT(head, ::testing::HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(head, ::testing::HasSubstr("Cache-Control: no-cache, no-store, must-revalidate\r\n"));

  appendOutput(job, "job.stdout", stamped(2, "<out> & more") + stamped(3, "_s_flushReact tree @ 1.5"));
  // The last piece has neither a stamp nor a line break, so it must be held back until its line is
  // complete.
  appendOutput(job, "job.stderr", stamped(4, "_s_flushReact tree @ 1.5") + "half a li");
  // The standard output copy of the flush line is filtered, so this marker should first be met in
  // the standard error entry stamped 14:07:04.
  std::string got = c.ReadUntil("@ 1.5\"}");
  EXPECT_THAT(got, ::testing::HasSubstr(
                       "event:entry\ndata:{\"source\":\"stdout\",\"timestamp\":\"2024-03-05T14:07:02Z\","
                       "\"data\":\"\\u003cout\\u003e \\u0026 more\"}\n\n"));
  EXPECT_THAT(got, ::testing::HasSubstr("\"source\":\"stderr\",\"timestamp\":\"2024-03-05T14:07:04Z\""));
  EXPECT_EQ(got.find("before the request"), std::string::npos);
  EXPECT_EQ(got.find("\"source\":\"stdout\",\"timestamp\":\"2024-03-05T14:07:03Z\""), std::string::npos);

  // The job stops: lines written while it drains still arrive, then the
  // close event ends the response.
  ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE jobs SET status = 2 WHERE id = ?"), job.Id));
  // The pause gives the tail time to notice the change, so that the rest of the line lands in the
  // drain.
  std::this_thread::sleep_for(300ms);
  // Completes "half a li" from the earlier append. The two writes have to come out as one entry,
  // "half a line".
  appendOutput(job, "job.stderr", "ne\n");
  const auto stopped = std::chrono::steady_clock::now();
  // A zero-length chunk ends a chunked body, so reading up to it takes in the whole rest of the
  // response.
  got = c.ReadUntil("0\r\n\r\n", 5000ms);
  // The clock starts after the append, not at the status change, so a tail that closed on first
  // seeing the stopped job would fail this.
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, 150ms);
  EXPECT_THAT(got, ::testing::HasSubstr("\"data\":\"half a line\"}"));
  // The blank line ends the event, the next line break ends its chunk and the empty chunk ends the
  // body, so nothing may follow the close event.
  EXPECT_THAT(got, ::testing::EndsWith("event:close\ndata:{\"message\":\"Job is no longer active\"}\n\n\r\n0\r\n\r\n"));
  EXPECT_TRUE(c.ClosedWithin(2000ms));
}

TEST_P(JobLogTest, ALeavingClientEndsTheTailAndItsFiles) {
  store::JobRecord job = makeJob(app_.Id, "run_app");
  // The file must exist, even if empty, for the tail to have a descriptor that can be counted.
  writeOutput(job, "job.stdout", "");
  const std::string out = (fs::path(dirOf(job)) / "job.stdout").string();
  {
    util::testing::RawClient c(server_->base().substr(7));
    c.Send("GET /__api__/v1" + jobPath(job, "/tail") + " HTTP/1.1\r\nHost: h\r\nX-Test-User: " +
           std::to_string(owner_.Id) + "\r\n\r\n");
    EXPECT_THAT(c.ReadUntil("\r\n\r\n"), ::testing::StartsWith("HTTP/1.1 200 OK"));
    EXPECT_EQ(openCount(out), 1);
  }
  // The server learns of the closed connection in its own time, so the count is polled for up to
  // three seconds before it is judged.
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (openCount(out) != 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(openCount(out), 0);
}

HALYARD_INSTANTIATE_BACKENDS(JobLogTest);

}  // namespace
}  // namespace halyard::api::jobs::v1
