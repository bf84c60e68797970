#include "launcher/client.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "job/jogger/listening_logger.h"
#include "launcher/context.h"
#include "launcher/errors.h"
#include "launcher/jobs.h"
#include "launcher/signature.h"
#include "launcher/testing/scripted_server.h"
#include "launcher/wait.h"
#include "otel/api/metric.h"
#include "otel/api/testing/recording.h"
#include "util/encoding.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"
#include "zqlog/logger.h"

namespace halyard::launcher {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The instruments are made once per process: on this recording provider.
std::shared_ptr<otel::api::testing::RecordingMeterProvider> metrics() {
  static const auto m = [] {
    auto p = std::make_shared<otel::api::testing::RecordingMeterProvider>();
    EXPECT_TRUE(InitLauncherMetrics(p->GetMeter("halyard/launcher/client")));
    return p;
  }();
  return m;
}

httpclient::Request get(std::string url) {
  httpclient::Request r;
  r.URL = std::move(url);
  return r;
}

// A header of a logged request, its name in any case.
std::string header(const nlohmann::json& request, std::string_view name) {
  for (const auto& [k, v] : request["headers"].items()) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v.get<std::string>();
    }
  }
  return "";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using testing::ScriptedServer;

class LauncherClient : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)metrics();
    dir_ = fs::temp_directory_path() / ("launcher-client-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    if (!fs::exists(dir_ + "/signing.key")) {
      ASSERT_TRUE(LoadOrCreateSigningKey(dir_ + "/signing.key", dir_ + "/signing.pub"));
    }
    std::ofstream(dir_ + "/cookie") << "cookie-key";
  }
  static void TearDownTestSuite() {
    fs::remove_all(fs::temp_directory_path() / ("launcher-client-" + std::to_string(::getpid())));
  }

  std::shared_ptr<Client> client(RetryConfig retry, const std::string& user = "kelbrook halyard") {
    auto c = NewClient(nullptr, nullptr, user, dir_ + "/cookie", "", retry, readFile(dir_ + "/signing.key"));
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }
  // Whether openssl accepts signature over date, a line feed and body.
  bool opensslVerifies(const std::string& date, const std::string& body, const std::string& signature) {
    std::ofstream(dir_ + "/msg", std::ios::binary) << date << "\n" << body;
    std::ofstream(dir_ + "/sig", std::ios::binary) << *util::Base64Decode(signature);
    const std::string cmd = Sprintf("openssl dgst -sha256 -verify %s/signing.pub -signature %s/sig %s/msg >/dev/null 2>&1",
                                    dir_, dir_, dir_);
    return std::system(cmd.c_str()) == 0;
  }
  static RetryConfig fast(int attempts) { return {true, attempts, Duration(10ms), Duration(80ms)}; }
  static httpclient::Request post(const std::string& url, std::string body) {
    httpclient::Request r;
    r.Method = "POST";
    r.URL = url;
    r.Body = std::move(body);
    return r;
  }

  std::string dir_;
};

TEST_F(LauncherClient, RetriesAreSignedAfreshOverTheSameBody) {
  ScriptedServer s(nlohmann::json{{"POST /v1/jobs", {{{"status", 503}}, {{"status", 503}}, {{"status", 200}, {"body", "{}"}}}}});
  const std::vector<otel::api::KeyValue> postAttrs = {otel::api::StringAttr("http.request.method", "POST")};
  const std::vector<otel::api::KeyValue> ok = {otel::api::StringAttr("http.request.method", "POST"),
                                               otel::api::StringAttr("http.response.status_code", "200")};
  const double retriesBefore = metrics()->Sum("launcher.client.retries", postAttrs);
  const double requestsBefore = metrics()->Sum("launcher.client.requests", ok);
  auto r = client(fast(4))->Do(post(s.URL() + "/v1/jobs", R"({"name":"a<b"})"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->Status, 200);
  auto reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  std::set<std::string> signatures, cookies;
  for (const auto& q : reqs) {
    const std::string date = header(q, "Date");
    const std::string sig = header(q, "X-ZQ-Message-Signature");
    EXPECT_EQ(q["body"].get<std::string>(), R"({"name":"a<b"})");
    EXPECT_EQ(header(q, "Content-Type"), "application/json");
    EXPECT_TRUE(ParseHTTPDate(date)) << date;
    EXPECT_TRUE(opensslVerifies(date, q["body"].get<std::string>(), sig)) << date;
    signatures.insert(sig);
    cookies.insert(header(q, "Cookie"));
    // A space in the user is %20, never "+"; the mac's "+" and "=" escaped.
    const std::string cookie = header(q, "Cookie");
    EXPECT_TRUE(cookie.starts_with("user-id=kelbrook%20halyard|")) << cookie;
    EXPECT_EQ(cookie.find('+'), std::string::npos);
    EXPECT_EQ(cookie.find('='), std::string("user-id").size());
  }
  EXPECT_EQ(signatures.size(), 3u);
  EXPECT_EQ(cookies.size(), 3u);
  EXPECT_EQ(metrics()->Sum("launcher.client.retries", postAttrs) - retriesBefore, 2);
  EXPECT_EQ(metrics()->Sum("launcher.client.requests", ok) - requestsBefore, 1);
}

TEST_F(LauncherClient, GetIsSignedOverTheDateAloneWithoutContentType) {
  ScriptedServer s(nlohmann::json{{"GET /v1/status", {{{"status", 200}}}}});
  auto r = client({})->Do(get(s.URL() + "/v1/status"));
  ASSERT_TRUE(r) << r.error().Message();
  auto q = s.Requests().at(0);
  EXPECT_EQ(header(q, "Content-Type"), "");
  EXPECT_TRUE(opensslVerifies(header(q, "Date"), "", header(q, "X-ZQ-Message-Signature")));
}

TEST_F(LauncherClient, FinalFailureComesBackAsResponseCutTo1024Bytes) {
  const std::string big(3000, 'x');
  struct Case {
    int status;
    RetryConfig retry;
    size_t attempts;
    size_t bodySize;
    double exhausted;
  } cases[] = {{500, fast(4), 5, 1024, 1}, {404, fast(4), 1, 1024, 1}, {404, RetryConfig{}, 1, 3000, 0},
               {501, fast(2), 1, 1024, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(Sprintf("%d %v", c.status, c.retry.Enabled));
    ScriptedServer s(nlohmann::json{{"GET /v1/info", {{{"status", c.status}, {"body", big}}}}});
    const std::vector<otel::api::KeyValue> getAttrs = {otel::api::StringAttr("http.request.method", "GET")};
    const double before = metrics()->Sum("launcher.client.retry.exhausted", getAttrs);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = client(c.retry)->Do(get(s.URL() + "/v1/info"));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)->Status, c.status);
    EXPECT_EQ(httpclient::ReadAll((*r)->Body())->size(), c.bodySize);
    EXPECT_EQ(s.Requests().size(), c.attempts);
    EXPECT_EQ(metrics()->Sum("launcher.client.retry.exhausted", getAttrs) - before, c.exhausted);
    // 10, 20, 40 and 80 ms of backoff between five attempts.
    if (c.attempts == 5) {
      EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
    }
  }
}

TEST_F(LauncherClient, RetryAfterOutranksTheBackoffCap) {
  ScriptedServer s(nlohmann::json{{"GET /v1/info",
                     {{{"status", 429}, {"headers", {{"Retry-After", "1"}}}}, {{"status", 200}, {"body", "{}"}}}}});
  const auto t0 = std::chrono::steady_clock::now();
  auto r = client(fast(4))->Do(get(s.URL() + "/v1/info"));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s);
}

TEST_F(LauncherClient, TransportLimits) {
  ScriptedServer s(nlohmann::json{{"GET /big", {{{"status", 200}, {"body", std::string(5000, 'b')}}}},
                    {"GET /silent", {{{"silent", true}}}},
                    {"GET /moved", {{{"status", 302}, {"headers", {{"Location", "/big"}}}}}}});
  httpclient::Request big = get(s.URL() + "/big");
  big.MaxResponseBytes = 1000;
  auto r = httpclient::Do(big);
  ASSERT_TRUE(r);
  auto read = httpclient::ReadAll((*r)->Body());
  ASSERT_FALSE(read);
  EXPECT_TRUE(errors::Is(read.error(), httpclient::ErrResponseTooLarge)) << read.error().Message();

  httpclient::Request silent = get(s.URL() + "/silent");
  silent.ResponseHeaderTimeout = 300ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto quiet = httpclient::Do(silent);
  ASSERT_FALSE(quiet);
  EXPECT_TRUE(errors::Is(quiet.error(), httpclient::ErrResponseHeaderTimeout)) << quiet.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  auto moved = httpclient::Do(get(s.URL() + "/moved"));
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)->Status, 302);
  EXPECT_EQ((*moved)->Headers.Get("Location"), "/big");
  EXPECT_EQ(s.Requests().size(), 3u);
}

class LauncherJobs : public LauncherClient {
 protected:
  Config config(const ScriptedServer& s, bool errOnEvents = true) {
    Config c;
    c.URL = s.URL();
    c.Cluster = "Local";
    c.KubernetesErrOnJobEventsEnabled = errOnEvents;
    c.KubernetesDefaultServiceAccount = "default";
    return c;
  }
  static std::string paths(const std::vector<nlohmann::json>& reqs) {
    std::string out;
    for (const auto& q : reqs) out += q["key"].get<std::string>() + ";";
    return out;
  }
};

TEST_F(LauncherJobs, UnrecoverableEventCancelsTheJobWithoutReadingItsOutput) {
  ScriptedServer s(nlohmann::json::parse(R"json({
    "GET /v1/jobs/j1/status": [{"chunks": ["{\"id\":\"j1\",\"status\":\"Pending\",\"statusMessage\":\"Back-off pulling image \\\"x\\\"\"}"], "hold": 30}],
    "POST /v1/jobs/j1/control": [{"status": 200, "body": "{\"operationComplete\":true}"}],
    "GET /v1/jobs/j1": [{"status": 200, "body": "{\"id\":\"j1\",\"status\":\"Canceled\"}"}]})json"));
  auto c = client({});
  auto tracer = NewJobOutputTracer([](const JobOutput&) {});
  const auto t0 = std::chrono::steady_clock::now();
  Status result = TraceAndWaitToFinish(config(s), *c, "j1", *tracer);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  ASSERT_FALSE(result);
  const auto* se = errors::As<StatusError>(result.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(result.error().Message(),
            "failed while waiting for job to start: status error: (pending) Back-off pulling image \"x\": "
            "status error: (canceled)");
  EXPECT_EQ(GetExitCode(result), (std::pair{256, true}));
  EXPECT_EQ(paths(s.Requests()), "GET /v1/jobs/j1/status;POST /v1/jobs/j1/control;GET /v1/jobs/j1;");
}

TEST_F(LauncherJobs, StatusStreamAnswered404IsCleanedUpAndDecidedByTheFinalFetch) {
  ScriptedServer s(nlohmann::json{{"GET /v1/jobs/j2/status", {{{"status", 404}}}},
                    {"POST /v1/jobs/j2/control", {{{"status", 409}}, {{"status", 200}, {"body", "{}"}}}},
                    {"GET /v1/jobs/j2", {{{"status", 200}, {"body", R"({"id":"j2","status":"Finished","exitCode":3})"}}}}});
  auto tracer = NewJobOutputTracer([](const JobOutput&) {});
  Status result = TraceAndWaitToFinish(config(s), *client({}), "j2", *tracer);
  ASSERT_FALSE(result);
  // A finished job is judged by its exit code alone.
  EXPECT_EQ(result.error().Message(), "nonzero exit status: 3");
  EXPECT_EQ(GetExitCode(result), (std::pair{3, true}));
  auto reqs = s.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1]["body"], "{\"operation\":\"Cancel\"}\n");
  EXPECT_EQ(reqs[2]["body"], "{\"operation\":\"Stop\"}\n");
}

TEST_F(LauncherJobs, FollowedJobDeliversEveryLineAndItsExitCode) {
  ScriptedServer s(nlohmann::json::parse(R"json({
    "GET /v1/jobs/j3/status": [{"chunks": ["{\"status\":\"Running\"}"]},
                               {"chunks": ["{\"status\":\"Running\"} ", "{\"status\":\"Finished\"}"], "chunk_delay": 0.1}],
    "GET /v1/jobs/j3/output": [{"chunks": ["{\"output\":\"a\\nb\",\"outputType\":\"stdout\"}",
                                           "{\"output\":\"c\\n\",\"outputType\":\"stdout\"}",
                                           "{\"output\":\"tail\",\"outputType\":\"stderr\"}"]}],
    "GET /v1/jobs/j3": [{"status": 200, "body": "{\"id\":\"j3\",\"status\":\"Finished\",\"exitCode\":0}"}]})json"));
  std::vector<std::pair<std::string, std::string>> lines;
  std::mutex m;
  auto tracer = NewLineJobOutputTracer([&](const JobOutput& o) {
    std::lock_guard lock(m);
    lines.emplace_back(o.Output, o.OutputType);
  });
  Status result = TraceAndWaitToFinish(config(s), *client({}), "j3", *tracer);
  EXPECT_TRUE(result) << result.error().Message();
  // The unfinished last line is delivered before the call returns.
  std::lock_guard lock(m);
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::string>>{{"a", "stdout"}, {"bc", "stdout"}, {"tail", "stderr"}}));
}

TEST_F(LauncherJobs, CancelledOutputStreamEndsAtOnce) {
  ScriptedServer s(nlohmann::json::parse(R"json({
    "GET /v1/jobs/j4/output": [{"chunks": ["{\"output\":\"x\",\"outputType\":\"stdout\"}"], "hold": 30}]})json"));
  auto [ctx, cancel] = WithCancel(halyard::Context::Background());
  std::thread([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  }).detach();
  int pieces = 0;
  const auto t0 = std::chrono::steady_clock::now();
  Status s2 = TraceOutput(ctx, config(s), *client({}), "j4", [&](const JobOutput&) { pieces++; });
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ASSERT_FALSE(s2);
  EXPECT_EQ(s2.error().Message(), "job output tracer cancelled before tracing the full output");
  EXPECT_EQ(pieces, 1);
}

TEST_F(LauncherJobs, KubernetesInfoListsServiceAccounts) {
  ScriptedServer s(nlohmann::json{{"GET /v1/info",
                     {{{"status", 200},
                       {"body", R"({"clusters":[{"name":"Kubernetes","config":[{"name":"serviceAccountName",)"
                                R"("valueType":"enum","value":"default,reports"}]}]})"}}}}});
  LauncherApiInfoProviderImpl info(config(s), client({}));
  auto got = info.GetLauncherApiInfo();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->GetServiceAccounts(), (std::vector<std::string>{"default", "reports"}));
}

TEST_F(LauncherJobs, ControlAnswersByIdentity) {
  ScriptedServer s(nlohmann::json{{"POST /v1/jobs/gone/control", {{{"status", 404}}}},
                    {"POST /v1/jobs/busy/control", {{{"status", 409}}}}});
  auto c = client({});
  auto gone = CancelOrKill(config(s), *c, "gone");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(errors::Is(gone.error(), JobNotFound));
  EXPECT_EQ(gone.error().Message(),
            Sprintf("failed to cancel or kill launcher job: cannot load job control response from "
                    "%s/v1/jobs/gone/control; response code: 404: job not found",
                    s.URL()));
  auto busy = CancelOrStop(config(s), *c, "busy");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(errors::Is(busy.error(), JobConflictError));
  auto none = CancelOrStop(config(s), *c, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "failed to cancel or stop launcher job: no job ID specified");
  EXPECT_EQ(s.Requests().size(), 4u);
}

TEST_F(LauncherJobs, OutputStreamLeftOpenIsCutAfterTheGrace) {
  ScriptedServer s(nlohmann::json::parse(R"json({
    "GET /v1/jobs/j5/status": [{"chunks": ["{\"status\":\"Running\"}"]}, {"chunks": ["{\"status\":\"Finished\"}"]}],
    "GET /v1/jobs/j5/output": [{"chunks": ["{\"output\":\"last\",\"outputType\":\"stdout\"}"], "hold": 30}],
    "GET /v1/jobs/j5": [{"status": 200, "body": "{\"id\":\"j5\",\"status\":\"Finished\",\"exitCode\":0}"}]})json"));
  const Duration saved = outputWaitTimeout;
  outputWaitTimeout = std::chrono::milliseconds(300);
  std::vector<std::string> lines;
  std::mutex m;
  auto tracer = NewLineJobOutputTracer([&](const JobOutput& o) {
    std::lock_guard lock(m);
    lines.push_back(o.Output);
  });
  const auto t0 = std::chrono::steady_clock::now();
  Status result = TraceAndWaitToFinish(config(s), *client({}), "j5", *tracer);
  const auto took = std::chrono::steady_clock::now() - t0;
  outputWaitTimeout = saved;
  EXPECT_TRUE(result) << result.error().Message();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  // The cut stream still closed the tracer before the call returned.
  std::lock_guard lock(m);
  EXPECT_EQ(lines, std::vector<std::string>{"last"});
}

TEST_F(LauncherJobs, RunAndTraceJobSubmitsAndFollowsToTheExitCode) {
  ScriptedServer s(nlohmann::json::parse(R"json({
    "POST /v1/jobs": [{"status": 200, "body": "{\"id\":\"r1\"}"}],
    "GET /v1/jobs/r1/status": [{"chunks": ["{\"status\":\"Running\"}"]}, {"chunks": ["{\"status\":\"Finished\"}"]}],
    "GET /v1/jobs/r1/output": [{"chunks": ["{\"output\":\"partial\",\"outputType\":\"mixed\"}"]}],
    "GET /v1/jobs/r1": [{"status": 200, "body": "{\"id\":\"r1\",\"status\":\"Finished\",\"exitCode\":3}"}]})json"));
  std::string seen;
  auto tracer = NewJobOutputTracer([&](const JobOutput& o) { seen += o.OutputType + ":" + o.Output; });
  Status result = RunAndTraceJob(zqlog::DefaultLogger(), config(s), *client({}), NewJob("cmd", "Local", "", ""), "",
                                 *tracer);
  ASSERT_FALSE(result);
  EXPECT_EQ(GetExitCode(result), (std::pair{3, true}));
  EXPECT_EQ(seen, "mixed:partial");
}

// Collects what a job log is told.
class recordingLogger final : public job::jogger::SimpleLogger {
 public:
  std::vector<std::string> errors;
  void Logv(zqlog::Level level, std::string_view format, std::span<const Value> args) override {
    if (level == zqlog::Level::Error) errors.push_back(VSprintf(format, args));
  }
  void LogvCtx(const halyard::Context&, zqlog::Level level, std::string_view format,
               std::span<const Value> args) override {
    Logv(level, format, args);
  }
};

TEST_F(LauncherJobs, SubmissionCompletesACopyOfTheJob) {
  struct Case {
    std::string name;
    std::string defaultAccount;
    bool exposeMetadata;
    std::vector<JobConfig> config;
    std::vector<JobConfig> wantConfig;
    bool wantLoggedError;
  } cases[] = {
      {"default account leaves the settings", "default", false, {{"serviceAccountName", "string", ""}},
       {{"serviceAccountName", "string", ""}}, false},
      {"another default is added", "reports", true, {}, {{"serviceAccountName", "string", "reports"}}, false},
      {"the content's own account wins", "reports", false, {{"serviceAccountName", "string", "own"}},
       {{"serviceAccountName", "string", "own"}}, false},
      {"an empty first entry takes the default everywhere", "reports", false,
       {{"serviceAccountName", "enum", ""}, {"serviceAccountName", "string", "own"}},
       {{"serviceAccountName", "string", "reports"}, {"serviceAccountName", "string", "reports"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer s(nlohmann::json::parse(R"json({"POST /v1/jobs": [{"status": 200, "body": "{\"id\":\"new-1\"}"}]})json"));
    Config cfg = config(s);
    cfg.KubernetesDefaultServiceAccount = c.defaultAccount;
    cfg.ExposeContentJobMetadata = c.exposeMetadata;
    Job job = NewJob("probe <a&b>", "Local", "", "nobody");
    job.Config = c.config;
    job.Container.SupplementalGroupIds = std::vector<int64_t>{7};
    recordingLogger log;
    auto created = CreateJob(log, cfg, *client({}), job, "nogroup");
    ASSERT_TRUE(created) << created.error().Message();
    EXPECT_EQ(created->Id, "new-1");
    EXPECT_EQ(job.Container.RunAsUserId, 0);  // the caller's job is left as it was
    auto reqs = s.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    const std::string body = reqs[0]["body"];
    EXPECT_TRUE(body.ends_with("}\n"));
    EXPECT_NE(body.find(R"("name":"probe \u003ca\u0026b\u003e")"), std::string::npos) << body;
    auto sent = UnmarshalJob(body);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->Container.RunAsUserId, 65534);
    EXPECT_EQ(sent->Container.RunAsGroupId, 65534);
    // Groups the job held come first; the shared group is not repeated.
    ASSERT_TRUE(sent->Container.SupplementalGroupIds);
    EXPECT_EQ(sent->Container.SupplementalGroupIds->front(), 7);
    EXPECT_EQ(std::count(sent->Container.SupplementalGroupIds->begin(), sent->Container.SupplementalGroupIds->end(),
                         65534),
              0);
    std::vector<std::pair<std::string, std::string>> got, want;
    for (const JobConfig& jc : sent->Config.value_or(std::vector<JobConfig>{})) got.emplace_back(jc.ValueType, jc.Value);
    for (const JobConfig& jc : c.wantConfig) want.emplace_back(jc.ValueType, jc.Value);
    EXPECT_EQ(got, want);
    EXPECT_EQ(log.errors.size(), c.wantLoggedError ? 1u : 0u);
    // Job information travels as metadata or as tags, never both.
    EXPECT_EQ(sent->Tags.value_or(std::vector<std::string>{}).empty(), c.exposeMetadata);
    EXPECT_EQ(sent->Metadata.Job.Labels.has_value(), c.exposeMetadata);
  }
}

TEST_F(LauncherJobs, OnlyA200SubmissionSucceeds) {
  struct Case {
    int status;
    std::string body, err;
  } cases[] = {
      {201, "{}", "Launcher error: Post was not OK: Status code: 201"},
      {500, "oops", "Launcher error: Post was not OK: Status code: 500"},
      {200, "[]", "Launcher error: Cannot decode job response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ScriptedServer s(nlohmann::json{{"POST /v1/jobs", {{{"status", c.status}, {"body", c.body}}}}});
    recordingLogger log;
    auto created = CreateJob(log, config(s), *client({}), NewJob("probe", "Local", "", ""), "");
    ASSERT_FALSE(created);
    EXPECT_NE(errors::As<Error>(created.error()), nullptr);
    EXPECT_EQ(created.error().Message().substr(0, c.err.size()), c.err);
  }
}

}  // namespace
}  // namespace halyard::launcher
