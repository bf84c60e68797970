// Content built into its own image, run off host as one job whose entry
// point sits behind the in-session helper. The image names its runtimes,
// so nothing of the execution environments is consulted.
#pragma once

#include <memory>
#include <string>

#include "worker/jobprocess/job_parts.h"
#include "worker/jobprocess/runner_process.h"
#include "worker/process.h"

namespace halyard {
namespace apps::apikey {
class Provisioner;
}
namespace auth::passcache {
class PassGetter;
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

// The content image's process entry point.
inline constexpr std::string_view kContainerEntryPoint = "/cnb/process/app";
// The runtime layer's shared directory inside the content image.
inline constexpr std::string_view kContainerRuntimeLayerDir = "/layers/orvane.halyard.runtime/halyard-runtime/shared";

class ContainerAppProcessCreator final : public ProcessCreator {
 public:
  ContainerAppProcessCreator(std::shared_ptr<store::Store> cstore, std::shared_ptr<const util::crypt::CA> ca,
                             std::shared_ptr<job::mounts::OwnersService> ownersService,
                             std::shared_ptr<auth::passcache::PassGetter> passGetter,
                             std::shared_ptr<apps::apikey::Provisioner> keyProvisioner,
                             std::shared_ptr<zqlog::DebugLogger> debugLogger,
                             std::shared_ptr<job::runners::Context> runnerCtx,
                             std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider);
  ~ContainerAppProcessCreator() override;

  // A container of one of the ten interactive R and Python modes.
  bool CanCreate(const AppSpec& spec) override;
  // A rebuild request cannot be acted on for an image: it is logged and
  // replaced by a plain error.
  [[nodiscard]] Result<std::shared_ptr<Process>> Create(const Context& ctx,
                                                        std::shared_ptr<job::jogger::Logger> logger,
                                                        const AppSpec& spec, const std::string& sharedSecret,
                                                        const WorkerId& workerId,
                                                        std::shared_ptr<util::CloseScope> scope,
                                                        std::shared_ptr<events::PrescientEmitter> bus) override;

 private:
  struct commandContext;
  [[nodiscard]] Result<std::shared_ptr<Process>> create(const Context& ctx,
                                                        const std::shared_ptr<job::jogger::Logger>& logger,
                                                        const AppSpec& spec, const std::string& sharedSecret,
                                                        const WorkerId& workerId, util::CloseScope& scope) const;
  [[nodiscard]] Status setupContext(const Context& createCtx, const std::shared_ptr<job::jogger::Logger>& logger,
                                    const AppSpec& spec, const std::string& sharedSecret, const WorkerId& workerId,
                                    util::CloseScope& scope, const std::shared_ptr<commandContext>& slots) const;

  std::shared_ptr<store::Store> cstore_;
  std::shared_ptr<zqlog::DebugLogger> debugLogger_;
  std::shared_ptr<apps::apikey::Provisioner> keyProvisioner_;
  std::shared_ptr<job::mounts::OwnersService> ownersService_;
  std::shared_ptr<job::runners::Context> runnerCtx_;
  std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider_;
  JobCreatorCore core_;
};

std::shared_ptr<ContainerAppProcessCreator> NewContainerAppProcessCreator(
    std::shared_ptr<store::Store> cstore, std::shared_ptr<const util::crypt::CA> ca,
    std::shared_ptr<job::mounts::OwnersService> ownersService, std::shared_ptr<auth::passcache::PassGetter> passGetter,
    std::shared_ptr<apps::apikey::Provisioner> keyProvisioner, std::shared_ptr<zqlog::DebugLogger> debugLogger,
    std::shared_ptr<job::runners::Context> runnerCtx,
    std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider);

}  // namespace halyard::worker
