// Runs one short command under the sandbox helper to completion and keeps
// its output.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "job/sandbox/profile.h"
#include "util/capture.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::job::sandbox {

class Runner {
 public:
  Runner(std::string runAs, std::string sharedGroup, bool userns, std::vector<std::string> args);

  void SetProfile(SandboxProfile profile) { profile_ = std::move(profile); }
  void SetPrivileged(bool privileged) { privileged_ = privileged; }
  // Binds source on target inside the helper's mount namespace (one -M each,
  // in the order added); privileged runs only.
  void AddMount(std::string source, std::string target, bool readOnly);
  // Kills the helper, and with it the program it supervises, once this passes;
  // zero waits without a limit. The error is util::ErrTimeLimit.
  void SetTimeLimit(Duration limit) { timeLimit_ = limit; }

  std::string GetStdout() const { return stdout_->String(); }
  std::string GetStderr() const { return stderr_->String(); }
  std::string GetCombined() const { return combined_->String(); }

  // The helper's command line: ext/cellwarden, -U, -G, --unprivileged,
  // --userns, the mounts, "--" and the command.
  std::vector<std::string> CommandLine() const;

  [[nodiscard]] Status Run();

 private:
  SandboxProfile profile_;
  std::string runAs_;
  std::string sharedGroup_;
  bool privileged_ = true;
  bool userns_;
  std::vector<std::string> args_;
  std::vector<std::string> mounts_;
  Duration timeLimit_;
  std::shared_ptr<util::SyncBuffer> stdout_, stderr_, combined_;
};

std::unique_ptr<Runner> NewRunner(std::string runAs, std::string sharedGroup, bool userns,
                                  std::vector<std::string> args);

}  // namespace halyard::job::sandbox
