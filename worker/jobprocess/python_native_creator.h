// The engine runner's Python creator: the server's nine Python modes, run by
// python/run_app.py as a direct child of the engine rather than as a job.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "worker/appspec/metadata.h"
#include "worker/jobprocess/python_creator.h"

namespace halyard {
namespace auth::jwt {
class ContentSessionTokenCreator;
}
namespace job::pyproc {
class PyProcFactory;
}
namespace zqlog {
class DebugLogger;
}
}  // namespace halyard

namespace halyard::worker {

// "Python support is not available.", 403: the engine was started without
// a Python command.
Error NewPythonUnavailableEngineError();

class PythonAppNativeProcessCreator final : public pythonAppBaseProcessCreator {
 public:
  PythonAppNativeProcessCreator(std::shared_ptr<store::Store> cstore,
                                std::shared_ptr<job::mounts::OwnersService> ownersService,
                                std::shared_ptr<cruntime::Environments> environments,
                                std::shared_ptr<job::pyproc::PyProcFactory> pyprocf,
                                std::shared_ptr<apps::apikey::Provisioner> keyProvisioner,
                                std::shared_ptr<appspec::AppMetadataProvider> metadataProvider);

  // Outside the engine edition it fails "the Python application native
  // process creator only supports halyard-engine" before anything else.
  [[nodiscard]] Result<std::shared_ptr<Process>> Create(const Context& ctx,
                                                        std::shared_ptr<job::jogger::Logger> logger,
                                                        const AppSpec& spec, const std::string& sharedSecret,
                                                        const WorkerId& workerId,
                                                        std::shared_ptr<util::CloseScope> scope,
                                                        std::shared_ptr<events::PrescientEmitter> bus) override;

  // The input as JSON with the secret blanked, on the "pyproc" debug log only.
  void DebugPyAppInput(std::string_view message, const nlohmann::ordered_json& input) const;

 private:
  std::shared_ptr<zqlog::DebugLogger> debugLogger_;
  std::shared_ptr<job::mounts::OwnersService> ownersService_;
  std::shared_ptr<cruntime::Environments> environments_;
  std::shared_ptr<job::pyproc::PyProcFactory> pyprocf_;
  std::shared_ptr<apps::apikey::Provisioner> keyProvisioner_;
  std::shared_ptr<auth::jwt::ContentSessionTokenCreator> contentSessionTokenCreator_;
  std::shared_ptr<appspec::AppMetadataProvider> metadataProvider_;
};

std::shared_ptr<PythonAppNativeProcessCreator> NewPythonAppNativeProcessCreator(
    std::shared_ptr<store::Store> cstore, std::shared_ptr<job::mounts::OwnersService> ownersService,
    std::shared_ptr<cruntime::Environments> environments, std::shared_ptr<job::pyproc::PyProcFactory> pyprocf,
    std::shared_ptr<apps::apikey::Provisioner> keyProvisioner,
    std::shared_ptr<appspec::AppMetadataProvider> metadataProvider);

}  // namespace halyard::worker
