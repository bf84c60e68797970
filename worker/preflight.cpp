/*
 * Picks a runner by content mode: one that fails with a fixed error for the two pre-rendered
 * modes, and one that succeeds at once for the rest.
 */
#include "worker/preflight.h"

namespace halyard::worker {
namespace {

class noPreflight final : public PreflightRunner {
 public:
  Status Run(std::shared_ptr<job::jogger::Logger>, const AppSpec&) override { return Ok(); }
};

// The failure comes from running, not from choosing: the factory hands out a non-null runner for
// either kind of mode, so callers handle one error path.
class missingPrerender final : public PreflightRunner {
 public:
  Status Run(std::shared_ptr<job::jogger::Logger>, const AppSpec&) override {
    return Unexpected(errors::New("pre-rendering is not included in this build"));
  }
};

class buildPreflights final : public PreflightFactory {
 public:
  std::shared_ptr<PreflightRunner> NewRunner(apptypes::AppMode mode) override {
    if (mode == apptypes::AppMode::XdmBrisca || mode == apptypes::AppMode::ScrivelBrisca) {
      return std::make_shared<missingPrerender>();
    }
    return NewNoOpPreflightRunner();
  }
};

}  // namespace

std::shared_ptr<PreflightFactory> NewPreflightFactory() { return std::make_shared<buildPreflights>(); }

std::shared_ptr<PreflightRunner> NewNoOpPreflightRunner() { return std::make_shared<noPreflight>(); }

}  // namespace halyard::worker
