/*
 * Makes a task for the caller, wires the job log's listeners, hands both to the runner and then
 * audits the request.
 */
#include "reports/ondemand/start.h"

#include <utility>

#include "auditing/audit.h"
#include "config/configuration.h"
#include "job/jogger/jogger.h"

namespace halyard::reports::ondemand {

Result<tasks::ClientTask> StartRender(const Context& ctx, const StartInputs& in, const StartOptions& options) {
  ExecutionControl control = NewExecutionControl(NewExecutionSource(*in.app, *in.variant, *in.bundle));
  HY_TRY_ASSIGN(std::shared_ptr<tasks::Task> task, in.taskManager->NewTask(in.caller->Id));

  std::shared_ptr<job::jogger::Logger> jobLogger = job::jogger::NewLogger();
  // The listeners are attached before Run, since the render may log from its own thread at once
  // and early lines could otherwise be missed.
  jobLogger->AddListener(job::jogger::NewListener(job::jogger::NewWrappedLogger(options.serviceLogger), {"system"}));
  if (options.contentLog) {
    if (const auto cfg = config::Config()) {
      // Needs a configuration and a logger from it; if either is absent, the render goes on
      // without a content log.
      if (auto content = cfg->ContentLogger(options.serviceLogger, options.logFields)) {
        jobLogger->AddListener(job::jogger::NewStreamListeners(content));
      }
    }
  }
  jobLogger->AddListener(job::jogger::NewListener(task, options.taskSources));

  // The task is passed as a copy, because its view is read below.
  in.runner->Run(ctx, std::move(jobLogger), control, task);

  HY_TRY_ASSIGN(tasks::ClientTask client, task->AsClientTask(0));
  store::AuditObjects objects{{"object", in.variant}};
  if (options.auditContent) objects["subject"] = in.app;
  auditing::AuditByUser(*in.db, *in.caller, store::AuditAction::VariantRender, std::move(objects),
                        in.variant->Id.Int64(), in.variant->Name, in.app->Id);
  return client;
}

}  // namespace halyard::reports::ondemand
