#include "job/pyproc/pyproc.h"

#include "logger/debug/regions.h"

namespace halyard::job::pyproc {

Result<sandboxed_proc::CmdLine> CmdLineBuilder::BuildCmdLine(const sandboxed_proc::CmdLineBuilderData& data) const {
  HY_TRY_ASSIGN(std::string script, data.MountedScriptPath());
  return sandboxed_proc::CmdLine{pyInstall_->Executable(), {script}};
}

std::unique_ptr<sandboxed_proc::Proc> PyProcFactory::NewPyProc(
    common_proc::RelIDs rels, versioning::InstallationPtr pyInstall, std::string supervisor,
    const sandboxed_proc::RunAsConfig& runAs, int64_t memoryLimit, store::storetypes::JobKey jobKey,
    store::storetypes::JobSecret jobSecret, std::string jobDir, std::string jobDirMounted,
    sandboxed_proc::EnvMap encryptedEnv, sandboxed_proc::EnvMap extraEnv) const {
  return sandboxed_proc::NewSandboxedProc(services_, zqlog::NewDebugLogger(logger::debug::PyProc), std::move(rels),
                                          std::move(supervisor), runAs, memoryLimit, std::move(jobKey),
                                          std::move(jobSecret), std::move(jobDir), std::move(jobDirMounted),
                                          std::move(encryptedEnv), std::move(extraEnv),
                                          std::make_shared<CmdLineBuilder>(std::move(pyInstall)));
}

}  // namespace halyard::job::pyproc
