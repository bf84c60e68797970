// Sandboxed processes that run an installed R on a script.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "job/sandboxed_proc/proc.h"
#include "versioning/installation.h"

namespace halyard::job::rproc {

// R on the script as the process sees it, after the extra arguments;
// R_CONFIG_ACTIVE always, empty or not.
class CmdLineBuilder final : public sandboxed_proc::CmdLineBuilder {
 public:
  CmdLineBuilder(versioning::InstallationPtr rinstall, std::vector<std::string> rargs, std::string rconfigActive)
      : rinstall_(std::move(rinstall)), rargs_(std::move(rargs)), rconfigActive_(std::move(rconfigActive)) {}
  [[nodiscard]] Result<sandboxed_proc::CmdLine> BuildCmdLine(
      const sandboxed_proc::CmdLineBuilderData& data) const override;
  std::vector<launcher::EnvironmentValue> BuildEnvironment() const override;

 private:
  versioning::InstallationPtr rinstall_;
  std::vector<std::string> rargs_;
  std::string rconfigActive_;
};

class RProcFactory {
 public:
  explicit RProcFactory(sandboxed_proc::ProcServices services) : services_(std::move(services)) {}

  // Never fails; output writers, mounts and execution parameters follow.
  std::unique_ptr<sandboxed_proc::Proc> NewRProc(common_proc::RelIDs rels, versioning::InstallationPtr rinstall,
                                                 std::string supervisor, std::vector<std::string> rargs,
                                                 std::string rconfigActive, const sandboxed_proc::RunAsConfig& runAs,
                                                 int64_t memoryLimit, store::storetypes::JobKey jobKey,
                                                 store::storetypes::JobSecret jobSecret, std::string jobDir,
                                                 std::string jobDirMounted, sandboxed_proc::EnvMap encryptedEnv,
                                                 sandboxed_proc::EnvMap extraEnv) const;

 private:
  sandboxed_proc::ProcServices services_;
};

}  // namespace halyard::job::rproc
