// The step some content needs once per bundle before its first process
// (pre-rendering an interactive document), chosen by content mode. The
// server's factory lives in worker/render, beside the runners it wraps.
#pragma once

#include <memory>

#include "job/jogger/jogger.h"
#include "util/errors.h"
#include "worker/appspec/app_spec.h"
#include "worker/apptypes/app_mode.h"

namespace halyard::worker {

class PreflightRunner {
 public:
  virtual ~PreflightRunner() = default;
  [[nodiscard]] virtual Status Run(std::shared_ptr<job::jogger::Logger> logger, const AppSpec& spec) = 0;
};

class PreflightFactory {
 public:
  virtual ~PreflightFactory() = default;
  // A runner that does nothing for modes without the step.
  virtual std::shared_ptr<PreflightRunner> NewRunner(apptypes::AppMode mode) = 0;
};

// The shared runner that does nothing and succeeds.
std::shared_ptr<PreflightRunner> NoPreflightRunner();

}  // namespace halyard::worker
