// The job layer's git runner: every git command the server runs becomes a
// sandboxed job of its own (content 0, tag "git") under the default run-as
// account, with its output fed into the caller's job log and returned.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "git/runner.h"
#include "job/sandboxed_proc/proc.h"

namespace halyard::job::gitproc {

// The git executable and arguments unchanged; the plain variables of the
// git environment (credentials are sealed separately, see NewGitProc).
class CmdLineBuilder final : public sandboxed_proc::CmdLineBuilder {
 public:
  CmdLineBuilder(std::string gitExecutable, std::vector<std::string> args, git::GitCredentials credentials,
                 std::string pin)
      : gitExecutable_(std::move(gitExecutable)),
        args_(std::move(args)),
        credentials_(std::move(credentials)),
        pin_(std::move(pin)) {}
  [[nodiscard]] Result<sandboxed_proc::CmdLine> BuildCmdLine(const sandboxed_proc::CmdLineBuilderData&) const override;
  std::vector<launcher::EnvironmentValue> BuildEnvironment() const override;

 private:
  std::string gitExecutable_;
  std::vector<std::string> args_;
  git::GitCredentials credentials_;
  std::string pin_;
};

class GitProcFactory final : public git::ProcessFactory {
 public:
  explicit GitProcFactory(sandboxed_proc::ProcServices services);

  std::unique_ptr<git::Runner> NewGitRunner(std::shared_ptr<zqlog::Logger> logger,
                                            std::shared_ptr<zqlog::DebugLogger> debugLogger,
                                            std::shared_ptr<jogger::Logger> jobLog) override;

  // One git command's sandboxed process: no content, bundle, variant,
  // memory limit or job secret. The credentials travel encrypted with the
  // configuration's crypter, to be sealed into the in-session payload;
  // fails only when they cannot be encrypted.
  [[nodiscard]] Result<std::unique_ptr<sandboxed_proc::Proc>> NewGitProc(
      std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<zqlog::DebugLogger> debugLogger, std::string gitExecutable,
      std::vector<std::string> args, const git::GitCredentials& credentials, std::string pin, std::string supervisor,
      const sandboxed_proc::RunAsConfig& runAs, store::storetypes::JobKey jobKey, std::string jobDir,
      std::string jobDirMounted) const;

  mounts::OwnersService& Owners() const { return *services_.ownersService; }

 private:
  sandboxed_proc::ProcServices services_;
};

// The services of the other sandboxed factories, the permissions manager
// included: privileged git jobs finalise their mounts with it.
std::shared_ptr<GitProcFactory> NewGitProcFactory(sandboxed_proc::ProcServices services);

}  // namespace halyard::job::gitproc
