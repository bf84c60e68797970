// The job log of a background task started by a request: "system" messages
// to the request's logger, the process streams to the content log when one
// is configured, and everything the client follows to the task.
#pragma once

#include <memory>

#include "config/configuration.h"
#include "job/jogger/jogger.h"
#include "tasks/task.h"
#include "zqlog/logger.h"

namespace halyard::api::apps::helpers {

inline std::shared_ptr<job::jogger::Logger> NewTaskJobLog(const std::shared_ptr<zqlog::Logger>& taskLog,
                                                          const zqlog::Fields& fields,
                                                          const std::shared_ptr<::halyard::tasks::Task>& task) {
  auto jobLog = job::jogger::NewLogger();
  jobLog->AddListener(job::jogger::NewListener(job::jogger::NewWrappedLogger(taskLog), {"system"}));
  if (const auto cfg = config::Config()) {
    if (auto content = cfg->ContentLogger(taskLog, fields)) jobLog->AddListener(job::jogger::NewStreamListeners(content));
  }
  jobLog->AddListener(job::jogger::NewListener(task, {"system", "stdout", "stderr"}));
  return jobLog;
}

}  // namespace halyard::api::apps::helpers
