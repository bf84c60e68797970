// The engine runner's creator of R web APIs (mode 5): R/run_api.R started
// directly as a child of the engine, with no helper in front.
#pragma once

#include <memory>
#include <string_view>

#include "worker/jobprocess/r_api_creator.h"
#include "worker/jobprocess/r_native.h"

namespace halyard::worker {

class PipewrightAPINativeProcessCreator final : public ProcessCreator {
 public:
  explicit PipewrightAPINativeProcessCreator(NativeRParts parts);

  bool CanCreate(const AppSpec& spec) override { return CanCreatePipewrightAPI(spec); }
  // Outside the engine edition it fails "the pipewright native process
  // creator only supports halyard-engine" before anything else.
  [[nodiscard]] Result<std::shared_ptr<Process>> Create(const Context& ctx,
                                                        std::shared_ptr<job::jogger::Logger> logger,
                                                        const AppSpec& spec, const std::string& sharedSecret,
                                                        const WorkerId& workerId,
                                                        std::shared_ptr<util::CloseScope> scope,
                                                        std::shared_ptr<events::PrescientEmitter> bus) override;

  // The record as JSON with the secret blanked, on the "rproc" debug log only.
  void DebugPipewrightAPIInput(std::string_view message, const PipewrightAPIInput& input) const;

 private:
  std::shared_ptr<zqlog::DebugLogger> debugLogger_;
  NativeRParts parts_;
};

// cstore may be null; with one, content gets session tokens.
std::shared_ptr<PipewrightAPINativeProcessCreator> NewPipewrightAPINativeProcessCreator(
    std::shared_ptr<store::Store> cstore, std::shared_ptr<job::mounts::OwnersService> ownersService,
    std::shared_ptr<cruntime::Environments> environments, std::shared_ptr<job::rproc::RProcFactory> rprocf,
    std::shared_ptr<apps::apikey::Provisioner> keyProvisioner,
    std::shared_ptr<appspec::AppMetadataProvider> metadataProvider);

}  // namespace halyard::worker
