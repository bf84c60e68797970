#include "engine/preflight.h"

namespace halyard::engine {

namespace {

class enginePreflightFactory final : public worker::PreflightFactory {
 public:
  std::shared_ptr<worker::PreflightRunner> NewRunner(worker::apptypes::AppMode) override {
    return worker::NoPreflightRunner();
  }
};

}  // namespace

std::shared_ptr<worker::PreflightFactory> NewEnginePreflightFactory() {
  return std::make_shared<enginePreflightFactory>();
}

}  // namespace halyard::engine
