#include "job/rproc/rproc.h"

#include "logger/debug/regions.h"

namespace halyard::job::rproc {

Result<sandboxed_proc::CmdLine> CmdLineBuilder::BuildCmdLine(const sandboxed_proc::CmdLineBuilderData& data) const {
  HY_TRY_ASSIGN(std::string script, data.MountedScriptPath());
  sandboxed_proc::CmdLine line{rinstall_->Executable(), rargs_};
  line.Args.insert(line.Args.end(), {"--no-save", "-s", "-f", script});
  return line;
}

std::vector<launcher::EnvironmentValue> CmdLineBuilder::BuildEnvironment() const {
  return {{"R_CONFIG_ACTIVE", rconfigActive_}};
}

std::unique_ptr<sandboxed_proc::Proc> RProcFactory::NewRProc(
    common_proc::RelIDs rels, versioning::InstallationPtr rinstall, std::string supervisor,
    std::vector<std::string> rargs, std::string rconfigActive, const sandboxed_proc::RunAsConfig& runAs,
    int64_t memoryLimit, store::storetypes::JobKey jobKey, store::storetypes::JobSecret jobSecret, std::string jobDir,
    std::string jobDirMounted, sandboxed_proc::EnvMap encryptedEnv, sandboxed_proc::EnvMap extraEnv) const {
  return sandboxed_proc::NewSandboxedProc(services_, zqlog::NewDebugLogger(logger::debug::RProc), std::move(rels),
                                          std::move(supervisor), runAs, memoryLimit, std::move(jobKey),
                                          std::move(jobSecret), std::move(jobDir), std::move(jobDirMounted),
                                          std::move(encryptedEnv), std::move(extraEnv),
                                          std::make_shared<CmdLineBuilder>(std::move(rinstall), std::move(rargs), std::move(rconfigActive)));
}

}  // namespace halyard::job::rproc
