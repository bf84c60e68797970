// Model content (mode 6) started as one model-server job per worker under
// the in-session helper, through the runner context's back end. The model
// gets no API key, content-session token or job secret.
#pragma once

#include <memory>
#include <string>

#include "worker/jobprocess/job_parts.h"
#include "worker/process.h"

namespace halyard {
namespace cruntime {
class Environments;
}
namespace job::mounts {
class OwnersService;
}
namespace job::runners {
class Context;
}
namespace util::crypt {
class CA;
class SessionTLSProvider;
}  // namespace util::crypt
namespace zqlog {
class DebugLogger;
}
}  // namespace halyard

namespace halyard::worker {

// "TensorFlow is not available or not configured on this Orvane Halyard
// server.", 403.
Error NewTensorFlowUnavailableError();

class TensorFlowProcessCreator final : public ProcessCreator {
 public:
  TensorFlowProcessCreator(std::shared_ptr<store::Store> cstore, std::shared_ptr<const util::crypt::CA> ca,
                           std::shared_ptr<job::mounts::OwnersService> ownersService,
                           std::shared_ptr<cruntime::Environments> environments,
                           std::shared_ptr<zqlog::DebugLogger> debugLogger,
                           std::shared_ptr<job::runners::Context> runnerCtx,
                           std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider);
  ~TensorFlowProcessCreator() override;

  // Mode 6, never a container.
  bool CanCreate(const AppSpec& spec) override;
  // Fails with NewTensorFlowUnavailableError when TensorFlow is off, and with
  // a rebuild request when the environment has no model server for 2.0.0.
  // The shared secret and the emitter are not used.
  [[nodiscard]] Result<std::shared_ptr<Process>> Create(const Context& ctx,
                                                        std::shared_ptr<job::jogger::Logger> logger,
                                                        const AppSpec& spec, const std::string& sharedSecret,
                                                        const WorkerId& workerId,
                                                        std::shared_ptr<util::CloseScope> scope,
                                                        std::shared_ptr<events::PrescientEmitter> bus) override;

 private:
  std::shared_ptr<store::Store> cstore_;
  std::shared_ptr<zqlog::DebugLogger> debugLogger_;
  std::shared_ptr<job::mounts::OwnersService> ownersService_;
  std::shared_ptr<cruntime::Environments> environments_;
  std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider_;
  std::shared_ptr<job::runners::Context> runnerCtx_;
  JobCreatorCore core_;
};

std::shared_ptr<TensorFlowProcessCreator> NewTensorFlowProcessCreator(
    std::shared_ptr<store::Store> cstore, std::shared_ptr<const util::crypt::CA> ca,
    std::shared_ptr<job::mounts::OwnersService> ownersService, std::shared_ptr<cruntime::Environments> environments,
    std::shared_ptr<zqlog::DebugLogger> debugLogger, std::shared_ptr<job::runners::Context> runnerCtx,
    std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider);

}  // namespace halyard::worker
