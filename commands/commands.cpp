/*
 * Runs a Command either as a direct child process or through the sandbox runner, behind the same
 * CommandRunner interface. Both paths put the executable in front of the arguments, pass on the
 * command's environment and input, apply the time limit and return whatever output was collected
 * together with the error. The factories at the end settle account and limit once, and each Run
 * then builds its process or sandbox afresh.
 */
#include "commands/commands.h"

#include "job/common_proc/commands.h"
#include "job/sandbox/runner.h"
#include "util/capture.h"
#include "util/child_process.h"
#include "util/fmt.h"
#include "util/ownership.h"

namespace halyard::commands {

command NewCommand(std::string exe) { return command(std::move(exe)); }

namespace {

// The time-limit error names the command and the limit; any other error
// stays as it is.
Status describeTimeLimit(Status st, const Command& cmd, Duration limit) {
  // Success has to be tested first, since only a failed Status has an error to look at.
  if (st || !errors::Is(st.error(), util::ErrTimeLimit)) return st;
  std::vector<std::string> argv = {cmd.Exe()};
  argv.insert(argv.end(), cmd.Args().begin(), cmd.Args().end());
  // Only the executable and arguments go into the message, so environment values and input stay
  // out of it. The cause is wrapped at the end, which keeps it recognizable as a time limit.
  return Unexpected(Errorf("command %s was killed after its time limit of %v: %w",
                           job::common_proc::UnparseCommand(argv), limit, st.error()));
}

class directCommandRunner final : public CommandRunner {
 public:
  directCommandRunner(std::string runAs, std::string sharedGroup, Duration timeLimit)
      : runAs_(std::move(runAs)), sharedGroup_(std::move(sharedGroup)), timeLimit_(timeLimit) {}

  RunResult Run(const Command& c) override {
    util::Command cmd;
    cmd.path = c.Exe();
    // The first argument is the program's own name by convention; the real arguments start after
    // it.
    cmd.args = {c.Exe()};
    cmd.args.insert(cmd.args.end(), c.Args().begin(), c.Args().end());
    for (const auto& [k, v] : c.Env()) cmd.env.push_back(k + "=" + v);
    // No account: the server's own, which an unprivileged server cannot
    // switch to.
    if (!runAs_.empty()) {
      // The names are resolved on each run. If either is unknown, the command is not started and
      // the result holds empty outputs and the lookup error.
      auto uid = util::GetUsernameId(runAs_);
      if (!uid) return {"", "", Unexpected(uid.error())};
      auto gid = util::GetGroupnameId(sharedGroup_);
      if (!gid) return {"", "", Unexpected(gid.error())};
      util::CmdAsUser(cmd, static_cast<uid_t>(*uid), static_cast<gid_t>(*gid));
    }
    // What a script started in the background ends with it at the limit.
    util::CmdOwnProcessGroup(cmd);
    // Stays unset for empty text, so a command with empty input and one with no input are treated
    // alike.
    std::optional<std::string> in;
    if (!c.Stdin().empty()) in = c.Stdin();
    util::SyncBuffer out, combined;
    // Standard error has no buffer of its own, as RunResult has no field for it; its text is found
    // only in the combined output.
    Status st = util::RunCaptured(cmd, in, {&out, nullptr, &combined}, timeLimit_);
    // The buffers are read whatever the status, so a killed or failed command still returns what
    // it had printed.
    return {out.String(), combined.String(), describeTimeLimit(std::move(st), c, timeLimit_)};
  }
  std::string RunAs() const override { return runAs_; }

 private:
  std::string runAs_, sharedGroup_;
  Duration timeLimit_;
};

class sandboxedCommandRunner final : public CommandRunner {
 public:
  sandboxedCommandRunner(std::string runAs, std::string sharedGroup, bool userns, Duration timeLimit, bool privileged)
      : runAs_(std::move(runAs)),
        sharedGroup_(std::move(sharedGroup)),
        userns_(userns),
        privileged_(privileged),
        timeLimit_(timeLimit) {}

  RunResult Run(const Command& c) override {
    std::vector<std::string> args = {c.Exe()};
    args.insert(args.end(), c.Args().begin(), c.Args().end());
    // The arguments are fixed when the runner is made, so each run needs a new one. Profile,
    // privilege, mounts and limit must all be set before Run is called on it.
    auto runner = job::sandbox::NewRunner(runAs_, sharedGroup_, userns_, std::move(args));
    job::sandbox::SandboxProfile profile = job::sandbox::NewSandboxProfile();
    profile.Config.Environment = c.Env();
    profile.Config.StdInput = c.Stdin();
    runner->SetProfile(std::move(profile));
    runner->SetPrivileged(privileged_);
    // Unprivileged, the command runs in the host's own file system.
    if (privileged_) {
      // Each path is mounted under its own name, so paths in the arguments or environment stay
      // valid inside the sandbox.
      for (const std::string& path : c.SharedPaths()) runner->AddMount(path, path, false);
    }
    runner->SetTimeLimit(timeLimit_);
    Status st = runner->Run();
    return {runner->GetStdout(), runner->GetCombined(), describeTimeLimit(std::move(st), c, timeLimit_)};
  }
  std::string RunAs() const override { return runAs_; }

 private:
  std::string runAs_, sharedGroup_;
  bool userns_;
  bool privileged_;
  Duration timeLimit_;
};

}  // namespace

std::unique_ptr<CommandRunner> NewDirectCommandRunner(std::string runAs, std::string sharedGroup, Duration timeLimit) {
  return std::make_unique<directCommandRunner>(std::move(runAs), std::move(sharedGroup), timeLimit);
}

std::unique_ptr<CommandRunner> NewServerCommandRunner(Duration timeLimit) {
  // The empty runAs makes Run skip both lookups and the account switch, so the empty group is
  // never looked up.
  return std::make_unique<directCommandRunner>("", "", timeLimit);
}

std::unique_ptr<CommandRunner> NewSandboxedCommandRunner(std::string runAs, std::string sharedGroup, bool userns,
                                                         Duration timeLimit, bool privileged) {
  return std::make_unique<sandboxedCommandRunner>(std::move(runAs), std::move(sharedGroup), userns, timeLimit,
                                                  privileged);
}

}  // namespace halyard::commands
