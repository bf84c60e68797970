#include "worker/preflight.h"

namespace halyard::worker {
namespace {

class noPreflightRunner final : public PreflightRunner {
 public:
  Status Run(std::shared_ptr<job::jogger::Logger>, const AppSpec&) override { return Ok(); }
};

}  // namespace

std::shared_ptr<PreflightRunner> NoPreflightRunner() {
  static const std::shared_ptr<PreflightRunner> shared = std::make_shared<noPreflightRunner>();
  return shared;
}

}  // namespace halyard::worker
