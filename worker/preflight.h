// The step some content needs once per bundle before its first process
// (pre-rendering an interactive document), chosen by content mode.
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

// This build's factory: nothing to do for any mode but the interactive
// documents (2 and 13), whose runners fail "pre-rendering is not included
// in this build".
std::shared_ptr<PreflightFactory> NewPreflightFactory();

// The runner of modes without the step: it does nothing and never fails.
std::shared_ptr<PreflightRunner> NewNoOpPreflightRunner();

}  // namespace halyard::worker
