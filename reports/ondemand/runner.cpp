/*
 * Starts a render in the background and reports its end into a task. Run builds the render from
 * the factory on the caller's thread, then hands a closure to the configured background function
 * or to a detached thread. With a tracer, a short span under the request covers the start, and a
 * second, root span that links to it covers the render. The closures own copies of what they need
 * and do not hold the runner, so they may outlive both it and the request.
 */
#include "reports/ondemand/runner.h"

#include <thread>
#include <utility>
#include <vector>

#include "otel/api/tracer.h"
#include "tasks/task_error.h"
#include "util/detached.h"
#include "util/fmt.h"

namespace halyard::reports::ondemand {
namespace {

using otel::api::AttrValue;
using otel::api::KeyValue;

// What the background render needs, copied out of the request.
struct renderJob {
  std::shared_ptr<RebuildingReportRunner> runner;
  std::shared_ptr<tasks::Tasker> task;
  Context lifetime;
};

// Runs the render to its end and reports it; returns the failure, if any.
std::optional<Error> render(const renderJob& job, const Context& ctx) {
  Status s = job.runner->Run(ctx, {});
  if (s) {
    job.task->ReportSucceeded();
    return std::nullopt;
  }
  // The task gets the wrapped text, such as "Unable to render: exit status 2"; the bare "exit
  // status 2" is returned for the execute span.
  job.task->ReportFailed(RenderFailure(s.error()));
  return s.error();
}

class defaultReportRunner final : public ReportRunner {
 public:
  explicit defaultReportRunner(RunnerOptions options) : options_(std::move(options)) {
    // A tracer_ left null is what sends Run down the untraced path.
    if (options_.traced) tracer_ = otel::api::GetTracer(options_.tracerName);
  }

  void Run(const Context& ctx, std::shared_ptr<job::jogger::Logger> jobLogger, const ExecutionControl& control,
           std::shared_ptr<tasks::Tasker> task) override {
    renderJob job{options_.factory->NewRebuildingReportRunner(std::move(jobLogger), control), std::move(task),
                  options_.lifetime};
    if (!tracer_) {
      start([job] { (void)render(job, job.lifetime); });
      return;
    }
    const ExecutionSource& src = control.Source;
    otel::api::SpanStartOptions opts;
    opts.attributes = {
        {"execution.reason", AttrValue::String(control.Reason)},
        {"content.name", AttrValue::String(src.Name)},
        {"content.id", AttrValue::Int64(src.AppId)},
        {"content.bundle.id", AttrValue::Int64(src.BundleId.Int64())},
        {"content.variant.id", AttrValue::Int64(src.VariantId.Int64())},
        // The mode's name reads better in a trace than its number.
        {"content.app_mode", AttrValue::String(src.AppMode.String())},
        {"execution.should_activate", AttrValue::Bool(control.Activate)},
        {"execution.should_send_email", AttrValue::Bool(control.Email)},
    };
    auto [spanCtx, span] = tracer_->Start(ctx, "api.variant.render", opts);
    const otel::api::SpanContext parent = otel::api::SpanContextFromContext(spanCtx);
    // src refers into control, which belongs to the caller, so the two ids are copied out for the
    // later thread.
    start([job, parent, tracer = tracer_, appId = src.AppId, variantId = src.VariantId.Int64()] {
      otel::api::SpanStartOptions execOpts;
      execOpts.links = {parent};
      execOpts.attributes = {{"content.id", AttrValue::Int64(appId)},
                             {"content.variant.id", AttrValue::Int64(variantId)}};
      // A root span on an empty context: the request's trace is only linked.
      auto [execCtx, execSpan] = tracer->Start(Context::Background(), "api.variant.render.execute", execOpts);
      // The base is the lifetime and not execCtx, which comes from an empty context: the lifetime
      // brings the server's cancellation, and the span is added to it.
      std::optional<Error> failed = render(job, otel::api::ContextWithSpan(job.lifetime, execSpan));
      if (failed) {
        execSpan->RecordError(*failed);
        execSpan->SetStatus(otel::api::StatusCode::Error, failed->Message());
      }
      execSpan->End();
    });
    // Ends once the render is handed over, so this span measures the start and not the render.
    span->End();
  }

 private:
  void start(std::function<void()> work) const {
    if (options_.background) {
      options_.background(std::move(work));
      return;
    }
    util::Detach(std::move(work));
  }

  const RunnerOptions options_;
  std::shared_ptr<otel::api::Tracer> tracer_;
};

}  // namespace

std::shared_ptr<ReportRunner> NewReportRunner(RunnerOptions options) {
  return std::make_shared<defaultReportRunner>(std::move(options));
}

ExecutionControl NewExecutionControl(ExecutionSource source) {
  ExecutionControl control;
  control.Source = std::move(source);
  control.Reason = "requested";
  control.Activate = true;
  control.Email = false;
  return control;
}

Error RenderFailure(const Error& err) {
  return tasks::NewError(Errorf("Unable to render: %s", err.Message()), "report-running-error",
                         "An error occurred attempting to render the report");
}

}  // namespace halyard::reports::ondemand
