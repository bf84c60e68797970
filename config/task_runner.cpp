#include "config/task_runner.h"

#include <optional>

#include "zqlog/logger.h"

namespace halyard::config {

void resolveTaskRunner::Add(std::string name, ResolveTaskFunc f) {
  tasks_.push_back({std::move(name), std::move(f)});
}

Status resolveTaskRunner::Run(const Context& ctx) {
  if (tasks_.empty()) return Ok();
  logger_->Infof("Configuration tasks: starting");
  std::optional<Error> first;
  for (const resolveTask& t : tasks_) {
    // A cancelled run ends quietly with what it has so far.
    if (ctx.Done()) return first ? Status(Unexpected(*first)) : Ok();
    logger_->Infof("Configuration task: %s: starting", t.name);
    Status st = t.f(ctx);
    if (st) {
      logger_->Infof("Configuration task: %s: complete", t.name);
      continue;
    }
    logger_->Warnf("Warning: Error encountered running configuration task %s: %s", t.name, st.error());
    if (!first) first = st.error();
  }
  if (first) {
    logger_->Errorf("Warning: Errors encountered running configuration tasks, including: %v", *first);
    return Unexpected(*first);
  }
  logger_->Infof("Configuration tasks: complete");
  return Ok();
}

}  // namespace halyard::config
