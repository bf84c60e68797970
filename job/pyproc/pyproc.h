// Sandboxed processes that run an installed Python on a script.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "job/sandboxed_proc/proc.h"
#include "versioning/installation.h"

namespace halyard::job::pyproc {

// Python on the script as the process sees it; no variables of its own.
class CmdLineBuilder final : public sandboxed_proc::CmdLineBuilder {
 public:
  explicit CmdLineBuilder(versioning::InstallationPtr pyInstall) : pyInstall_(std::move(pyInstall)) {}
  [[nodiscard]] Result<sandboxed_proc::CmdLine> BuildCmdLine(
      const sandboxed_proc::CmdLineBuilderData& data) const override;
  std::vector<launcher::EnvironmentValue> BuildEnvironment() const override { return {}; }

 private:
  versioning::InstallationPtr pyInstall_;
};

class PyProcFactory {
 public:
  explicit PyProcFactory(sandboxed_proc::ProcServices services) : services_(std::move(services)) {}

  // Never fails; output writers, mounts and execution parameters follow.
  std::unique_ptr<sandboxed_proc::Proc> NewPyProc(common_proc::RelIDs rels, versioning::InstallationPtr pyInstall,
                                                  std::string supervisor, const sandboxed_proc::RunAsConfig& runAs,
                                                  int64_t memoryLimit, store::storetypes::JobKey jobKey,
                                                  store::storetypes::JobSecret jobSecret, std::string jobDir,
                                                  std::string jobDirMounted, sandboxed_proc::EnvMap encryptedEnv,
                                                  sandboxed_proc::EnvMap extraEnv) const;

 private:
  sandboxed_proc::ProcServices services_;
};

}  // namespace halyard::job::pyproc
