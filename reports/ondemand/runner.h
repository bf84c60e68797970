// The on-demand report runner: starts a requested render in the background
// and reports its outcome into the task the client follows. The variant and
// content render endpoints use a traced one, the parameter endpoint an
// untraced one; all three are this one implementation.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "job/jogger/jogger.h"
#include "reports/execution.h"
#include "tasks/task.h"
#include "util/context.h"

namespace halyard::reports::ondemand {

// Runs work on the control plane after the request has been answered; the
// server's runner counts it in the wait group its shutdown waits for.
using Background = std::function<void(std::function<void()>)>;

class ReportRunner {
 public:
  virtual ~ReportRunner() = default;
  // Starts the render of control and returns at once. ctx is the request's
  // context, only the parent of the start span: the render runs on a root
  // context of its own that ends only with the server. The task is reported
  // exactly once: succeeded, or failed with the "report-running-error" record.
  virtual void Run(const Context& ctx, std::shared_ptr<job::jogger::Logger> jobLogger, const ExecutionControl& control,
                   std::shared_ptr<tasks::Tasker> task) = 0;
};

struct RunnerOptions {
  std::shared_ptr<RunnerFactory> factory;
  // The tracer's scope ("halyard/api/variants"); unused when untraced.
  std::string tracerName;
  bool traced = true;
  // The server's lifetime: cancelled on shutdown, which ends a render still
  // running and fails its task with the cancellation.
  Context lifetime;
  // Null runs the render on a thread of its own, which nothing waits for.
  Background background;
};

std::shared_ptr<ReportRunner> NewReportRunner(RunnerOptions options);

// The control of every on-demand render: reason "requested", the finished
// rendering activated, no mail.
ExecutionControl NewExecutionControl(ExecutionSource source);

// The task's failure record of a render that failed with err: "Unable to
// render: <err>", result type "report-running-error".
Error RenderFailure(const Error& err);

}  // namespace halyard::reports::ondemand
