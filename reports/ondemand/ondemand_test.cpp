/*
 * Runs StartRender with the real runner and task manager, replacing just the render itself with
 * one that blocks on a channel. A test can so look at the task, the audit log and the spans while
 * the render is going and again after it ends. The factory, shared by the fixture and its renders,
 * carries that channel and the outcome to return. A test that waits for a task first closes the
 * channel or cancels the server's lifetime. Renders run on detached threads counted in a wait
 * group, which TearDown waits for.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "otel/api/testing/recording.h"
#include "otel/api/tracer.h"
#include "reports/ondemand/runner.h"
#include "reports/ondemand/start.h"
#include "store/audit.h"
#include "store/bundles.h"
#include "store/testing/report_test_fixture.h"
#include "tasks/manager.h"
#include "util/sync.h"
#include "zqlog/capturing_logger.h"

namespace halyard::reports::ondemand {
namespace {

// A render that says one line on each source, then waits for release (or
// for its context to end) and returns outcome.
class heldRender final : public RebuildingReportRunner {
 public:
  heldRender(std::shared_ptr<job::jogger::Logger> log, std::shared_ptr<util::Channel<bool>> release,
             std::optional<Error> outcome, std::shared_ptr<std::optional<Context>> seen)
      : log_(std::move(log)), release_(std::move(release)), outcome_(std::move(outcome)), seen_(std::move(seen)) {}

  Status Run(const Context& ctx, const std::vector<jobopt::Option>&) override {
    *seen_ = ctx;
    log_->Infof("Rendering the report");
    log_->Output(job::jogger::SourceStdout, "cell output");
    log_->Output(job::jogger::SourceStderr, "cell warning");
    // Receive knows nothing of the context, so a cancelled context closes the channel to wake it;
    // without this a server stop would leave the render blocked.
    const uint64_t id = ctx.OnDone([release = release_] { release->Close(); });
    (void)release_->Receive();
    ctx.RemoveOnDone(id);
    // A cancelled context and a released channel wake the same Receive, so the context is asked
    // first and cancellation wins over the set outcome.
    if (auto err = ctx.Err()) return Unexpected(*err);
    if (outcome_) return Unexpected(*outcome_);
    return Ok();
  }

 private:
  std::shared_ptr<job::jogger::Logger> log_;
  std::shared_ptr<util::Channel<bool>> release_;
  std::optional<Error> outcome_;
  std::shared_ptr<std::optional<Context>> seen_;
};

// Hands its renders one shared release channel, so a single Close lets go of the renders already
// waiting and of those made later.
class heldFactory final : public RunnerFactory {
 public:
  std::shared_ptr<RebuildingReportRunner> NewRebuildingReportRunner(std::shared_ptr<job::jogger::Logger> logger,
                                                                    const ExecutionControl& control) override {
    // Recorded on the thread that calls Run, before the background work is started, so a test can
    // read it as soon as Start returns.
    controls.push_back(control);
    return std::make_shared<heldRender>(std::move(logger), release, outcome, seen);
  }
  Result<std::shared_ptr<reports::ReportRunner>> NewReportRunner(const worker::AppSpec&,
                                                                 std::shared_ptr<job::jogger::Logger>,
                                                                 const ExecutionControl&) override {
    return Unexpected(errors::New("not used"));
  }

  std::vector<ExecutionControl> controls;
  std::shared_ptr<util::Channel<bool>> release = std::make_shared<util::Channel<bool>>();
  // Empty means success. The value is copied into a render when it is made, so a change after
  // Start no longer reaches that render.
  std::optional<Error> outcome;
  std::shared_ptr<std::optional<Context>> seen = std::make_shared<std::optional<Context>>();
};

class OnDemandTest : public store::testing::ReportTest {
 protected:
  void SetUp() override {
    ReportTest::SetUp();
    app_.AppMode = worker::apptypes::AppMode::JupyterStatic;
    bundle_.AppId = app_.Id;
    bundle_.CreatedTime = std::chrono::system_clock::now();
    bundle_.UpdatedTime = bundle_.CreatedTime;
    ASSERT_TRUE(store::CreateBundleRecord(*store_, bundle_));
    // Set before a test makes its runner, because a traced runner fetches its tracer in its
    // constructor.
    otel::api::SetTracerProvider(recorder_);
    std::tie(lifetime_, stopServer_) = WithCancel(Context::Background());
  }
  // The order matters: closing the channel frees a render still held, and without that Wait would
  // not return. The threads use renders_ and the task, so the wait comes before the base fixture
  // is torn down.
  void TearDown() override {
    factory_->release->Close();
    renders_.Wait();
    otel::api::SetTracerProvider(nullptr);
    stopServer_();
    ReportTest::TearDown();
  }

  std::shared_ptr<ReportRunner> Runner(bool traced) {
    RunnerOptions o;
    o.factory = factory_;
    o.tracerName = "halyard/api/variants";
    o.traced = traced;
    o.lifetime = lifetime_;
    o.background = [this](std::function<void()> work) {
      // Counted before the thread exists, so a Wait right after Start cannot find the count at
      // zero and miss the render.
      renders_.Add();
      std::thread([this, work = std::move(work)] {
        work();
        renders_.Done();
      }).detach();
    };
    return NewReportRunner(std::move(o));
  }

  Result<tasks::ClientTask> Start(const Context& request, ReportRunner& runner, const StartOptions& options) {
    StartInputs in{&app_, &default_, &bundle_, &owner_, store_.get(), tasks_.get(), &runner};
    return StartRender(request, in, options);
  }

  // The task once its render has reported.
  tasks::ClientTask Finished(const std::string& id) {
    // Waits without a time limit, so the render must have been released or cancelled beforehand,
    // or the test hangs.
    auto task = tasks_->Get(id);
    EXPECT_NE(task, nullptr);
    (void)task->Done()->Receive();
    auto view = task->AsClientTask(0);
    EXPECT_TRUE(view);
    return *view;
  }

  store::BundleRecord bundle_;
  std::shared_ptr<heldFactory> factory_ = std::make_shared<heldFactory>();
  std::shared_ptr<tasks::Manager> tasks_ = tasks::NewManager();
  std::shared_ptr<otel::api::testing::RecordingTracerProvider> recorder_ =
      std::make_shared<otel::api::testing::RecordingTracerProvider>();
  std::shared_ptr<zqlog::CapturingLogger> log_ = zqlog::NewCapturingLogger({zqlog::LogLevelDebug});
  util::WaitGroup renders_;
  Context lifetime_;
  CancelFunc stopServer_;
};

TEST_P(OnDemandTest, AnswersAnUnfinishedTaskAndReportsSuccessWithoutMail) {
  auto runner = Runner(true);
  // The options in order: service log, no log fields, content log on, "system" lines for the task,
  // and the content as audit subject.
  auto client = Start(Context::Background(), *runner, {log_, {}, true, {"system"}, true});
  ASSERT_TRUE(client) << client.error().Message();
  // Certain rather than a race, since the render cannot get past its Receive until release is
  // closed below.
  EXPECT_FALSE(client->Finished);
  EXPECT_EQ(client->UserId, owner_.Id);

  ASSERT_EQ(factory_->controls.size(), 1u);
  const ExecutionControl& control = factory_->controls[0];
  EXPECT_EQ(control.Reason, "requested");
  EXPECT_TRUE(control.Activate);
  EXPECT_FALSE(control.Email);
  EXPECT_EQ(control.Source.VariantId, default_.Id);
  EXPECT_EQ(control.Source.BundleId, bundle_.Id);

  factory_->release->Close();
  tasks::ClientTask done = Finished(client->Id);
  EXPECT_TRUE(done.Finished);
  EXPECT_EQ(done.ErrorCode, 0);
  EXPECT_EQ(done.Error, "");

  auto entries = store::GetAuditLogs(*store_, {.Limit = 10});
  ASSERT_TRUE(entries) << entries.error().Message();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Action, "variant_render");
  EXPECT_EQ((*entries)[0].EventDescription,
            Sprintf("Received a request to render variant %d (default) for app %d", default_.Id.Int64(), app_.Id));
  auto objects = store::GetAuditActionObjects(*store_, (*entries)[0]);
  ASSERT_TRUE(objects) << objects.error().Message();
  EXPECT_EQ(objects->size(), 3u);  // subject, object, actor
}

TEST_P(OnDemandTest, RecordsAFailedRenderInTheTask) {
  factory_->outcome = errors::New("exit status 1");
  factory_->release->Close();
  auto runner = Runner(false);
  auto client = Start(Context::Background(), *runner, {log_, {}, false, {"system", "stdout", "stderr"}, false});
  ASSERT_TRUE(client) << client.error().Message();
  tasks::ClientTask done = Finished(client->Id);
  EXPECT_EQ(done.ErrorCode, 1);
  EXPECT_EQ(done.Error, "Unable to render: exit status 1");
  ASSERT_TRUE(done.Result.has_value());
  EXPECT_EQ(done.Result->Type, "report-running-error");
  EXPECT_EQ(done.Result->Data.AsString(), "An error occurred attempting to render the report");

  auto entries = store::GetAuditLogs(*store_, {.Limit = 10});
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  auto objects = store::GetAuditActionObjects(*store_, (*entries)[0]);
  ASSERT_TRUE(objects);
  EXPECT_EQ(objects->size(), 2u);  // object, actor: no subject
}

TEST_P(OnDemandTest, TaskSeesOnlyTheSourcesItsEndpointChose) {
  struct Case {
    std::string name;
    std::vector<std::string> sources;
    std::vector<std::string> want;
  };
  // The render writes the same three lines in both cases; the source list alone decides whether
  // the client gets one or three of them.
  const std::vector<Case> cases = {
      {"render endpoints", {"system"}, {"Rendering the report"}},
      {"parameter variant", {"system", "stdout", "stderr"}, {"Rendering the report", "cell output", "cell warning"}},
  };
  // One close serves both cases, as a closed channel answers every later Receive at once.
  factory_->release->Close();
  auto runner = Runner(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Start(Context::Background(), *runner, {log_, {}, false, c.sources, false});
    ASSERT_TRUE(client);
    EXPECT_EQ(Finished(client->Id).StatusMessages, c.want);
  }
  // The "system" lines also reach the service log.
  EXPECT_EQ(log_->Messages(), (std::vector<std::string>{"Rendering the report", "Rendering the report"}));
}

TEST_P(OnDemandTest, RenderOutlivesTheRequestButNotTheServer) {
  auto [request, endRequest] = WithCancel(Context::Background());
  auto runner = Runner(true);
  auto client = Start(request, *runner, {log_, {}, true, {"system"}, true});
  ASSERT_TRUE(client);
  endRequest();
  auto task = tasks_->Get(client->Id);
  ASSERT_NE(task, nullptr);
  // Expects the wait to time out: had the ended request reached the render, its task would be done
  // and the wait would return early.
  EXPECT_EQ(task->Done()->ReceiveFor(std::chrono::milliseconds(100)).status, util::RecvStatus::kTimeout);

  // Cancels lifetime_, whose OnDone callback closes the channel; the render then returns the
  // context's error, "context canceled".
  stopServer_();
  tasks::ClientTask done = Finished(client->Id);
  EXPECT_EQ(done.ErrorCode, 1);
  EXPECT_EQ(done.Error, "Unable to render: context canceled");
}

TEST_P(OnDemandTest, StartSpanEndsAtTheStartAndTheRenderIsALinkedRoot) {
  factory_->outcome = errors::New("exit status 2");
  auto runner = Runner(true);
  auto [requestCtx, requestSpan] = otel::api::GetTracer("halyard/test")->Start(Context::Background(), "request");
  auto client = Start(requestCtx, *runner, {log_, {}, true, {"system"}, true});
  ASSERT_TRUE(client);
  // Spans are listed as they end, and the request span stays open until the last line of the test,
  // so it adds to neither count.
  std::vector<otel::api::testing::RecordedSpan> ended = recorder_->Ended();
  ASSERT_EQ(ended.size(), 1u);  // the render is still held
  const otel::api::testing::RecordedSpan start = ended[0];
  EXPECT_EQ(start.name, "api.variant.render");
  EXPECT_EQ(start.scope, "halyard/api/variants");
  EXPECT_EQ(start.parent.GetSpanID(), requestSpan->GetSpanContext().GetSpanID());
  std::vector<std::string> keys;
  for (const auto& kv : start.attributes) keys.push_back(kv.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"execution.reason", "content.name", "content.id", "content.bundle.id",
                                            "content.variant.id", "content.app_mode", "execution.should_activate",
                                            "execution.should_send_email"}));
  EXPECT_EQ(start.attributes[5].Value, otel::api::AttrValue::String("jupyter-static"));

  factory_->release->Close();
  (void)Finished(client->Id);
  // The task is reported before the execute span ends, so waiting for the task is not enough; the
  // thread's work has to finish for the second span to be recorded.
  renders_.Wait();
  ended = recorder_->Ended();
  ASSERT_EQ(ended.size(), 2u);
  const otel::api::testing::RecordedSpan exec = ended[1];
  EXPECT_EQ(exec.name, "api.variant.render.execute");
  EXPECT_FALSE(exec.parent.IsValid());
  ASSERT_EQ(exec.links.size(), 1u);
  EXPECT_EQ(exec.links[0].GetSpanID(), start.context.GetSpanID());
  EXPECT_EQ(exec.status, otel::api::StatusCode::Error);
  // The span carries the render's bare error, while the task's text has the "Unable to render: "
  // prefix.
  EXPECT_EQ(exec.statusDescription, "exit status 2");
  EXPECT_EQ(exec.errors, std::vector<std::string>{"exit status 2"});
  requestSpan->End();
}

HALYARD_INSTANTIATE_BACKENDS(OnDemandTest);

}  // namespace
}  // namespace halyard::reports::ondemand
