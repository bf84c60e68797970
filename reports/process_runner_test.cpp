/*
 * Drives the render process runner with a scripted job runner whose process ends only when a test,
 * or its stop hook, calls finish. Each test starts a render through the fixture's start helper,
 * ends the process by hand, waits for the job's channel to close, and then inspects what the
 * recording action was given. Because the waiting task runs on another thread, the channel close
 * is what makes the recorded calls ready to read. A scratch directory held by the close scope
 * shows when each scope reference is released.
 */
#include "reports/process_runner.h"

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "config/accessors.h"
#include "config/configuration.h"
#include "job/capabilities/testing_support.h"
#include "job/runners/errors.h"
#include "job/runners/runner.h"
#include "job/runners/testing/job_log.h"
#include "otel/api/testing/recording.h"
#include "util/testing/fs.h"

namespace halyard::reports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using job::runners::testing::jobLog;

// Installed before the package's tracer delegates anywhere else.
const std::shared_ptr<otel::api::testing::RecordingTracerProvider>& spans() {
  return otel::api::testing::InstalledRecordingTracerProvider();
}

// Hands out a process the test ends by hand; it writes the given lines to
// the job log it receives, as the job's output streams would.
class scriptedRunner final : public job::runners::AsynchronousProcessRunner {
 public:
  // When set, the start fails before anything is recorded, so last, lastId and lastCtx keep their
  // earlier values.
  std::optional<Error> startErr;
  std::vector<std::pair<std::string, std::string>> output;
  std::shared_ptr<job::runners::Process> last;
  job::runners::JobIdentity lastId;
  // The job context the runner was given, so tests can see whether something ended it.
  Context lastCtx = Context::Background();
  // What the job's gentle stop does; nothing when unset.
  std::function<void()> onStop;

  Result<std::shared_ptr<job::runners::Process>> Start(std::shared_ptr<job::jogger::Logger> l,
                                                       const job::runners::JobIdentity& id, const launcher::Job& j,
                                                       const std::vector<jobopt::Option>& o) override {
    return StartWithContext(Context::Background(), std::move(l), id, j, o);
  }
  Result<std::shared_ptr<job::runners::Process>> StartWithContext(const Context& ctx,
                                                                  std::shared_ptr<job::jogger::Logger> logger,
                                                                  const job::runners::JobIdentity& id,
                                                                  const launcher::Job&,
                                                                  const std::vector<jobopt::Option>&) override {
    if (startErr) return Unexpected(*startErr);
    lastId = id;
    lastCtx = ctx;
    // Lines are logged before the process is handed back, so the parser has seen all of them by
    // the time a test can finish the process.
    for (const auto& [source, line] : output) logger->Output(source, line);
    // The start time lies three seconds in the past, which makes the reported duration clearly
    // longer than zero.
    last = std::make_shared<job::runners::Process>(
        41, 0, "native-job", std::chrono::system_clock::now() - 3s,
        [this] {
          if (onStop) onStop();
          return Status(Ok());
        },
        [] { return Status(Ok()); });
    return last;
  }
};

// Never reachable: the session watchdog gives up at once.
class unreachable final : public job::hostport::HostPorter {
 public:
  // Failing every dial makes the session look unreachable from the first attempt.
  Result<util::HostPort> DialHostPort(std::string_view, job::hostport::Deadline) override {
    return Unexpected(errors::New("no such job"));
  }
  Result<util::HostPort> ListenHostPort() override { return Unexpected(errors::New("no such job")); }
};

// Records each call and answers with result.
class recordingAction final : public postRenderAction {
 public:
  struct call {
    std::string kind;
    std::string jobKey;
    std::string error;
    std::optional<logparser::LoggedError> logged;
    std::string outputDir;
    Duration duration;
    // Whether the watched directory still existed during the call, which tells if the action ran
    // before the scope was released.
    bool scopeDirExisted = false;
  };
  std::string watched;
  // Returned from both methods; a test sets an error here to check that it becomes the job's final
  // error.
  Status result = Ok();
  // Appended from the waiting thread without a lock. Tests read it after the job's channel has
  // closed, or when no job was started.
  std::vector<call> calls;

  Status continueError(const Context&, const store::storetypes::JobKey& key, const Error& err,
                       const std::optional<logparser::LoggedError>& logged) override {
    calls.push_back({"error", key.String(), err.Message(), logged, {}, {}, fs::exists(watched)});
    lastErr = err;
    return result;
  }
  Status continueSuccess(const Context&, const store::storetypes::JobKey& key, const std::string& outputDir,
                         TimePoint, Duration duration) override {
    calls.push_back({"success", key.String(), {}, std::nullopt, outputDir, duration, fs::exists(watched)});
    return result;
  }
  // Keeps the whole error, since call stores just its message and the exit code is found by
  // looking up the wrapped type.
  std::optional<Error> lastErr;
};

// Replaces the global configuration for the length of a test and puts the previous one back in
// TearDown. The cfg_ pointer stays editable, so a test can change settings between two starts.
class RenderProcessRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    // Called for its side effect: the recording provider has to be in place before the first
    // render opens a span.
    spans();
    cfg_ = job::capabilities::testing::NewRootedConfiguration(tmp_.path());
    cfg_->Applications.SharedRunAsUnixGroup = "sharers";
    previous_ = config::Config();
    config::SetConfig(cfg_);
    scratch_ = tmp_ / "scratch";
    action_->watched = scratch_;
  }
  void TearDown() override { config::SetConfig(previous_); }

  RenderJobIdentity id() const {
    RenderJobIdentity i;
    i.AppId = 7;
    i.AppGuid = "guid-7";
    i.BundleId = store::storetypes::BundleId(3);
    i.VariantId = store::storetypes::VariantId(2);
    i.JobKey = store::storetypes::JobKey("jk");
    i.JobTag = job::jobtag::Tag("build_report");
    return i;
  }

  // Start with the caller's usual bookkeeping: a fresh scope holding one
  // directory, one reference for the runner, the caller's own released as
  // soon as Start returns.
  Result<std::shared_ptr<ReportJob>> start(std::shared_ptr<job::hostport::HostPorter> sessionHP = nullptr,
                                           std::optional<bool> metrics = false,
                                           const Context& ctx = Context::Background()) {
    fs::create_directories(scratch_);
    scope_ = util::NewCloseScope([](std::string_view, std::span<const Value>) {});
    scope_->AddDirectory(scratch_);
    // A new scope starts with the caller's reference; this adds the one that Start takes over and
    // must give back.
    scope_->Acquire();
    auto r = NewDefaultProcessRunner(nullptr, nullptr, runner_)
                 ->Start(ctx, log_.log, scope_, action_, std::move(sessionHP), id(), "/out/temp.1",
                         launcher::Job{}, metrics, {});
    // Sampled between the return of Start and the caller's own release. If a failed start gave
    // back more than its one reference, the directory would already be gone here.
    scopeHeld_ = fs::exists(scratch_);
    scope_->Release();
    return r;
  }

  // The five-second limit turns a lost close signal into a test failure instead of a hang.
  static bool closes(const ReportJob& job) {
    return job.CloseChannel->ReceiveFor(5s).status == util::RecvStatus::kClosed;
  }

  util::testing::TempDir tmp_;
  std::string scratch_;
  std::shared_ptr<config::Configuration> cfg_;
  std::shared_ptr<const config::Configuration> previous_;
  std::shared_ptr<scriptedRunner> runner_ = std::make_shared<scriptedRunner>();
  std::shared_ptr<recordingAction> action_ = std::make_shared<recordingAction>();
  std::shared_ptr<util::CloseScope> scope_;
  jobLog log_;
  bool scopeHeld_ = false;
};

TEST_F(RenderProcessRunner, FailedStartReturnsItsErrorAndReleasesTheScopeOnce) {
  const Error refused = errors::New("launcher refused the job");
  runner_->startErr = refused;
  auto job = start();
  ASSERT_FALSE(job);
  EXPECT_TRUE(errors::Is(job.error(), refused));
  EXPECT_EQ(job.error().Message(), "launcher refused the job");
  // The runner gave its reference back, the caller still held its own.
  EXPECT_TRUE(scopeHeld_);
  // With the caller's reference released too, none is left and the directory is removed. Had the
  // runner kept its reference, the directory would still be there.
  EXPECT_FALSE(fs::exists(scratch_));
  EXPECT_TRUE(action_->calls.empty());
  bool recorded = false;
  // The span has ended by the time Start returns, so no waiting is needed. The provider is shared
  // between tests, so the loop looks for a matching span and does not rely on position or count.
  for (const auto& s : spans()->Ended()) {
    if (s.name != "report.process.start" || s.errors.empty()) continue;
    recorded = s.scope == "halyard/reports" && s.status == otel::api::StatusCode::Error &&
               s.statusDescription == "launcher refused the job";
  }
  EXPECT_TRUE(recorded);
}

TEST_F(RenderProcessRunner, SuccessPublishesTheOutputDirectoryBeforeTheScopeAndTheCloseSignal) {
  auto job = start();
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_EQ(runner_->lastId.SharedGroup, "sharers");
  EXPECT_EQ(runner_->lastId.Tag.String(), "build_report");
  EXPECT_EQ(runner_->lastId.VariantId.Int64(), 2);
  const auto end = std::chrono::system_clock::now();
  // Wakes the waiting task. The end time is chosen here so the duration can be compared exactly
  // below, with no tolerance.
  runner_->last->finish(std::nullopt, 0, end);
  ASSERT_TRUE(closes(**job));
  EXPECT_FALSE((*job)->Error.has_value());
  ASSERT_EQ(action_->calls.size(), 1u);
  const auto& c = action_->calls[0];
  EXPECT_EQ(c.kind, "success");
  EXPECT_EQ(c.jobKey, "jk");
  EXPECT_EQ(c.outputDir, "/out/temp.1");
  EXPECT_EQ(c.duration, Duration(end - runner_->last->StartTime));
  // The action runs while the scope still holds the directories; the
  // caller is woken only after they are gone.
  EXPECT_TRUE(c.scopeDirExisted);
  EXPECT_FALSE(fs::exists(scratch_));
}

TEST_F(RenderProcessRunner, TheEndOfTheRendersContextStopsItsJob) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Plays the part of a job obeying its stop request. The waiting task blocks until finish is
  // called, so without this hook the cancelled render would not end.
  runner_->onStop = [this] {
    runner_->last->finish(errors::New("signal: terminated"), -1, std::chrono::system_clock::now());
  };
  auto job = start(nullptr, false, ctx);
  ASSERT_TRUE(job) << job.error().Message();
  // Shows that the job does not end on its own: for 50 ms before the cancel the channel must stay
  // open.
  EXPECT_NE((*job)->CloseChannel->ReceiveFor(50ms).status, util::RecvStatus::kClosed);
  cancel();
  ASSERT_TRUE(closes(**job));
  ASSERT_EQ(action_->calls.size(), 1u);
  // A render stopped through its context takes the failure path, so the action still runs exactly
  // once.
  EXPECT_EQ(action_->calls[0].kind, "error");
}

TEST_F(RenderProcessRunner, FailureReachesTheActionWithTheErrorOnlyStandardOutputExplains) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> output;
    // The code the parser should find, or nullopt where the same two lines, or just the error
    // line, arrive on a source the parser does not listen to.
    std::optional<std::string> wantCode;
  };
  const std::vector<Case> cases = {
      {"stdout", {{"stdout", "processing file: index.Xdm"}, {"stdout", "Error in f(x) : boom"}}, "render-r-code-error"},
      {"stderr", {{"stdout", "processing file: index.Xdm"}, {"stderr", "Error in f(x) : boom"}}, std::nullopt},
      {"system", {{"system", "processing file: index.Xdm"}, {"system", "Error in f(x) : boom"}}, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The action object is shared by all cases, so earlier calls are dropped to keep the size
    // check at one.
    action_->calls.clear();
    // Differs from the process error on purpose: the job must end with what the action returned,
    // not with "exit status 1".
    action_->result = Status(Unexpected(errors::New("mapped by the action")));
    runner_->output = tc.output;
    auto job = start();
    ASSERT_TRUE(job);
    runner_->last->finish(errors::New("exit status 1"), 1, std::chrono::system_clock::now());
    ASSERT_TRUE(closes(**job));
    ASSERT_EQ(action_->calls.size(), 1u);
    EXPECT_EQ(action_->calls[0].kind, "error");
    ASSERT_TRUE(action_->lastErr);
    // The action receives a wrapper, not the bare process error. Finding this type inside it
    // proves that the exit code 1 travelled along.
    const auto* detail = errors::As<job::runners::ProcessResultError>(*action_->lastErr);
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->ExitCode(), 1);
    if (tc.wantCode) {
      ASSERT_TRUE(action_->calls[0].logged);
      EXPECT_EQ(action_->calls[0].logged->Code, *tc.wantCode);
    } else {
      EXPECT_FALSE(action_->calls[0].logged);
    }
    ASSERT_TRUE((*job)->Error);
    EXPECT_EQ((*job)->Error->Message(), "mapped by the action");
  }
}

TEST_F(RenderProcessRunner, ContentMetricsSettingOverridesTheServerDefault) {
  struct Case {
    std::optional<bool> content;
    bool server;
    bool wantWriter;
  };
  // Without a job directory an attempted writer shows as its warning.
  for (const Case& tc : std::vector<Case>{{std::nullopt, true, true},
                                          {std::nullopt, false, false},
                                          {false, true, false},
                                          {true, false, true}}) {
    SCOPED_TRACE(Sprintf("content %v server %v", tc.content ? Value(*tc.content) : Value(), tc.server));
    cfg_->Applications.MetricsCollectionEnabled = tc.server;
    // A new log for each case, so a warning from an earlier case cannot satisfy a later one.
    jobLog log;
    log_.log = log.log;
    auto job = start(nullptr, tc.content);
    ASSERT_TRUE(job);
    runner_->last->finish(std::nullopt, 0, std::chrono::system_clock::now());
    ASSERT_TRUE(closes(**job));
    bool warned = false;
    // A warning means a writer was attempted, and no warning means the no-op was chosen directly.
    // For content true with server false, the content setting wins and the warning must appear.
    for (const auto& e : log.entries(log.system)) {
      warned = warned || (e.level == "warning" && e.message.starts_with("Failed to create metrics writer for job jk: "));
    }
    EXPECT_EQ(warned, tc.wantWriter);
  }
}

TEST_F(RenderProcessRunner, SessionWatchdogRunsOnlyWithASessionHostPorter) {
  auto without = start();
  ASSERT_TRUE(without);
  // Wait returns false when the time runs out with the context still alive. Here 300 ms pass
  // without a watchdog ending it.
  EXPECT_FALSE(runner_->lastCtx.Wait(300ms));
  runner_->last->finish(std::nullopt, 0, std::chrono::system_clock::now());
  ASSERT_TRUE(closes(**without));

  auto with = start(std::make_shared<unreachable>());
  ASSERT_TRUE(with);
  // The watchdog ends the job context of a session it cannot reach.
  EXPECT_TRUE(runner_->lastCtx.Wait(5s));
  // The scripted process does not react to its context, so the test ends it by hand, as a real
  // runner would once the context is cancelled.
  runner_->last->finish(errors::New("context canceled"), 258, std::chrono::system_clock::now());
  ASSERT_TRUE(closes(**with));
  EXPECT_EQ(action_->calls.back().kind, "error");
}

TEST_F(RenderProcessRunner, TokenRefresherRunsOnlyWithIntegrationsAndAPositiveInterval) {
  struct Case {
    const char* name;
    bool oauth;
    int64_t intervalSeconds;
    bool wantToken;
  };
  for (const Case& c : std::vector<Case>{{"on", true, 60, true}, {"interval zero", true, 0, false},
                                         {"integrations off", false, 60, false}}) {
    SCOPED_TRACE(c.name);
    cfg_->Applications.OAuthIntegrationsEnabled = c.oauth;
    // An interval of zero switches the refresher off even with integrations enabled, which the
    // second case checks.
    cfg_->Applications.ContentSessionTokenRefreshInterval = config::Duration(std::chrono::seconds(c.intervalSeconds));
    cfg_->Server.Address = "https://h.example";
    // Uses the same app id and job key as id(), so this is the directory the refresher is given.
    const std::string jobDir = config::JobDir(cfg_->Server, 7, "jk");
    // Recreated for each case. Otherwise the token written by the "on" case would still be there
    // when the next two expect none.
    fs::remove_all(jobDir);
    fs::create_directories(jobDir);
    auto job = start();
    ASSERT_TRUE(job);
    // Checked right after start without waiting, so the first token has to be written before Start
    // returns and not by a later background refresh.
    EXPECT_EQ(fs::exists(jobDir + "/.halyard/session-token"), c.wantToken);
    runner_->last->finish(std::nullopt, 0, std::chrono::system_clock::now());
    ASSERT_TRUE(closes(**job));
  }
}

}  // namespace
}  // namespace halyard::reports
