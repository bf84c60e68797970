/*
 * Drives the metrics and traces routes of one job through the served API and checks status,
 * headers and body against files written into the job's directory. SetUp makes the job and that
 * directory. Each test then writes its files, calls get as the item's owner and reduces the reply
 * to process ids or span names, so that an expected result is a short list. A test may call write
 * again for the same name, since that replaces the file and the next request reads the new
 * content.
 */
#include "api/jobs/v1/telemetry_endpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "api/jobs/v1/testing/jobs_api_fixture.h"

namespace halyard::api::jobs::v1 {
namespace {

namespace fs = std::filesystem;
using router::testing::Reply;
using testing::bodyOf;
using testing::codeOf;

const std::string kTraceA(32, 'a');
// Holds letters as well as digits, so that its upper-case spelling differs and the trace_id case
// below can show that case is ignored.
const std::string kTraceB = "0123456789abcdef0123456789abcdef";

// One export record with one span.
std::string traceLine(const std::string& traceId, int64_t startSeconds, const std::string& tag) {
  // The start time is a JSON string of nanoseconds: nine zeros are appended to the seconds, so
  // 1700000000 becomes "1700000000000000000". The since filter passes over a start time that is
  // not a string.
  return R"({"resourceSpans":[{"scopeSpans":[{"spans":[{"traceId":")" + traceId + R"(","startTimeUnixNano":")" +
         std::to_string(startSeconds) + "000000000\",\"name\":\"" + tag + "\"}]}]}]}";
}

std::string sample(const std::string& time, int pid) {
  return R"({"timestamp":")" + time + R"(","cpu_fraction":0.25,"memory_bytes":1024,"connections":null,"process_id":)" +
         std::to_string(pid) + "}";
}

class JobTelemetryTest : public testing::JobsApiTest {
 protected:
  // The base SetUp runs first because app_, owner_ and jobsDir_ come from it. makeJob only stores
  // a record, so the directory that the job's files go into is created here.
  void SetUp() override {
    JobsApiTest::SetUp();
    job_ = makeJob(app_.Id, "run_app");
    dir_ = job::jobutil::GetJobDir(jobsDir_, job_.AppId, job_.Key.String());
    fs::create_directories(dir_);
    // The target of the links planted below. It lies outside the job's own directory, and its one
    // line is not valid JSON because of the leading words, so reading it would show in either
    // reply.
    secret_ = jobsDir_ + "/secret";
    std::ofstream(secret_) << "TOP-SECRET " << sample("2024-03-05T14:07:00Z", 666) << "\n";
  }
  Reply get(const std::string& tail) {
    return call("GET", jobsOf(app_) + "/" + job_.Key.String() + tail, &owner_);
  }
  // Truncates an existing file and ends every line with a newline, the last one included. An empty
  // string gives a blank line.
  void write(const std::string& name, const std::vector<std::string>& lines) {
    std::ofstream out(fs::path(dir_) / name);
    for (const std::string& l : lines) out << l << "\n";
  }
  std::vector<int> pidsOf(const Reply& r) {
    std::vector<int> out;
    // The parsed body is held in a local because the loop below refers into it; a temporary would
    // be gone before the first step. A null "samples" gives an empty list.
    const auto body = bodyOf(r);
    for (const auto& s : body["samples"]) out.push_back(s["process_id"].get<int>());
    return out;
  }
  // The "name" of each streamed line, in order.
  static std::vector<std::string> namesOf(const Reply& r) {
    std::vector<std::string> out;
    std::istringstream in(r.body);
    for (std::string line; std::getline(in, line);) {
      // Parsing without exceptions lets a malformed line take part in the order checks: it appears
      // as its own text in angle brackets.
      auto j = nlohmann::json::parse(line, nullptr, false);
      out.push_back(j.is_discarded() ? "<" + line + ">"
                                     : j["resourceSpans"][0]["scopeSpans"][0]["spans"][0]["name"].get<std::string>());
    }
    return out;
  }

  store::JobRecord job_;
  std::string dir_;
  std::string secret_;
};

TEST_P(JobTelemetryTest, MetricsKeepTheInclusiveWindow) {
  // No file has been written yet, and the reply is an empty array. The whole body is compared as
  // text, which also fixes the order of its keys.
  Reply none = get("/metrics");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.body, R"({"content_guid":")" + app_.Guid.String() + R"(","job_key":")" + job_.Key.String() +
                           R"(","samples":[]})");

  // Here the file exists but no line in it yields a sample, since the last one has month 13.
  // "samples" is then null, not the empty array of an absent file.
  write("metrics.jsonl", {"not json", "", R"({"timestamp":"2024-13-01T00:00:00Z"})"});
  EXPECT_EQ(bodyOf(get("/metrics"))["samples"], nullptr);

  // Sample 3 is written with an offset: 15:08:00+01:00 is 14:08:00Z, half a second before sample
  // 2. The times are thus out of order in the file, which shows that replies keep file order and
  // compare instants, not text.
  write("metrics.jsonl", {sample("2024-03-05T14:07:00Z", 1), "{broken", sample("2024-03-05T14:08:00.5Z", 2),
                          sample("2024-03-05T15:08:00+01:00", 3), sample("2024-03-05T14:09:00Z", 4)});
  struct Case {
    std::string query;
    int status;
    std::vector<int> pids;
  } cases[] = {
      {"", 200, {1, 2, 3, 4}},
      {"?from=2024-03-05T14:08:00.5Z", 200, {2, 4}},
      {"?to=2024-03-05T14:08:00Z", 200, {1, 3}},
      {"?from=2024-03-05T14:08:00Z&to=2024-03-05T14:08:00Z", 200, {3}},
      {"?from=2024-03-05T14:08:01Z&to=2024-03-05T14:08:00Z", 400, {}},
      {"?from=yesterday", 400, {}},
  };
  // Both bounds are inclusive: from and to at 14:08:00Z together still select sample 3. A from
  // later than to is refused with code 25, as is a time that does not parse.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = get("/metrics" + c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(pidsOf(r), c.pids);
    } else {
      EXPECT_EQ(codeOf(r), 25);
    }
  }
  EXPECT_EQ(bodyOf(get("/metrics?from=yesterday"))["error"],
            "The parameter from cannot be deserialized: parsing time \"yesterday\" as "
            "\"2006-01-02T15:04:05Z07:00\": cannot parse \"yesterday\" as \"2006\"");
  auto first = bodyOf(get("/metrics"))["samples"][0];
  EXPECT_EQ(first["cpu_fraction"], 0.25);
  EXPECT_EQ(first["memory_bytes"], 1024);
  EXPECT_EQ(first["connections"], nullptr);

  // The 70,000 leading spaces are harmless to JSON but push the line past the length limit. This
  // fails the whole request, whereas a malformed line is merely skipped.
  write("metrics.jsonl", {std::string(70000, ' ') + sample("2024-03-05T14:07:00Z", 1)});
  Reply tooLong = get("/metrics");
  EXPECT_EQ(tooLong.status, 500);
  EXPECT_EQ(bodyOf(tooLong)["error"], "Failed to read metrics data for this job.");
}

TEST_P(JobTelemetryTest, PlantedLinksAndFifosReadAsAbsent) {
  fs::create_symlink(secret_, fs::path(dir_) / "metrics.jsonl");
  fs::create_symlink(secret_, fs::path(dir_) / "trace-1.jsonl");
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that opened
  // this one in the plain way would hang the test.
  ASSERT_EQ(::mkfifo((dir_ + "/trace-3.jsonl").c_str(), 0644), 0);
  write("trace-2.jsonl", {traceLine(kTraceA, 1700000000, "kept")});

  Reply metrics = get("/metrics");
  EXPECT_EQ(metrics.status, 200);
  // An empty array means that the file counted as absent. Had the link been followed, the
  // malformed line behind it would have given null, as in the window test.
  EXPECT_EQ(bodyOf(metrics)["samples"], nlohmann::json::array());
  Reply traces = get("/traces");
  EXPECT_EQ(traces.status, 200);
  EXPECT_EQ(namesOf(traces), std::vector<std::string>{"kept"});
  // The count and the size cover trace-2 alone; neither the link nor the FIFO adds to them.
  EXPECT_EQ(traces.headers["x-total-count"], "1");
  EXPECT_EQ(traces.headers["x-trace-file-size"], std::to_string(fs::file_size(fs::path(dir_) / "trace-2.jsonl")));

  // The link has to go first, because mkfifo fails on a name that already exists.
  fs::remove(fs::path(dir_) / "metrics.jsonl");
  ASSERT_EQ(::mkfifo((dir_ + "/metrics.jsonl").c_str(), 0644), 0);
  EXPECT_EQ(bodyOf(get("/metrics"))["samples"], nlohmann::json::array());
}

TEST_P(JobTelemetryTest, TracesStreamNewestFirstWithOffsetBeforeFiltersAndTotalsAfter) {
  Reply empty = get("/traces");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.headers["content-type"], "application/x-ndjson");
  EXPECT_EQ(empty.headers["x-total-count"], "0");
  EXPECT_EQ(empty.headers["x-trace-file-size"], "0");
  EXPECT_EQ(empty.body, "");

  // In file order; each file is read last line first, trace-10 before trace-2.
  write("trace-2.jsonl", {traceLine(kTraceA, 1600000000, "a1"), traceLine(kTraceB, 1700000000, "b2"),
                          "malformed line"});
  write("trace-10.jsonl", {traceLine(kTraceB, 1700000001, "b3"), traceLine(kTraceA, 1700000002, "a4"), "",
                           traceLine(kTraceA, 1700000003, "a5")});
  // Neither this file nor the next has a number in its name, so their lines must not appear in any
  // case below.
  write("trace-a.jsonl", {traceLine(kTraceA, 1700000000, "odd name")});
  write("traces-latest.jsonl", {traceLine(kTraceA, 1700000000, "latest")});

  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  struct Case {
    std::string query;
    std::vector<std::string> names;
    std::string total;
  } cases[] = {
      {"", {"a5", "a4", "b3", "<malformed line>", "b2", "a1"}, "6"},
      {"?limit=0", {"a5", "a4", "b3", "<malformed line>", "b2", "a1"}, "6"},
      {"?limit=1", {"a5"}, "6"},
      {"?offset=5", {"a1"}, "6"},
      {"?offset=2&limit=2", {"b3", "<malformed line>"}, "6"},
      {"?trace_id=" + kTraceB, {"b3", "b2"}, "2"},
      {"?trace_id=" + upper, {"b3", "b2"}, "2"},
      // The offset passes over the newest lines whatever their trace.
      {"?offset=3&trace_id=" + kTraceA, {"a1"}, "3"},
      {"?since=1700000001", {"a5", "a4", "b3"}, "3"},
      {"?since=2023-11-14T22:13:21Z", {"a5", "a4", "b3"}, "3"},
      {"?since=1700000002&trace_id=" + kTraceB, {}, "0"},
      {"?offset=&limit=", {"a5", "a4", "b3", "<malformed line>", "b2", "a1"}, "6"},
  };
  // The total follows trace_id and since but not offset or limit: "?offset=5" returns one line and
  // still reports 6. The malformed line counts while no filter is set and drops out under either
  // filter.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = get("/traces" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(namesOf(r), c.names);
    EXPECT_EQ(r.headers["x-total-count"], c.total);
  }

  // The last two cases parse as times but lie before 1970. The reader refuses a negative since, so
  // they end in 500, not 400.
  struct Bad {
    std::string query;
    int status;
    std::string message;
  } bad[] = {
      {"?offset=-1", 400, "offset must be a non-negative integer"},
      {"?limit=x", 400, "limit must be a non-negative integer"},
      {"?trace_id=" + kTraceA.substr(1), 400, "trace_id must be a 32-character hex string"},
      {"?trace_id=g" + kTraceA.substr(1), 400, "trace_id must contain only hex characters"},
      {"?since=soon", 400, "since must be an RFC3339 timestamp or Unix seconds"},
      {"?since=99999999999999999", 400, "since must be an RFC3339 timestamp or Unix seconds"},
      {"?since=1969-12-31T23:59:59Z", 500, "Failed to initialize trace reader for this job."},
      {"?since=-5", 500, "Failed to initialize trace reader for this job."},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.query);
    Reply r = get("/traces" + c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(bodyOf(r)["error"], c.message);
  }
  EXPECT_EQ(codeOf(call("GET", jobsOf(app_) + "/" + job_.Key.String() + "/traces", &viewer_)), 19);
}

HALYARD_INSTANTIATE_BACKENDS(JobTelemetryTest);

}  // namespace
}  // namespace halyard::api::jobs::v1
