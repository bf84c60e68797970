// Short helper programs the server runs at start-up, the way content runs on
// this deployment: as the run-as account and shared group, directly or in
// the sandbox helper. Every run has a time limit, so that a hung probe cannot
// hold start-up silently.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "launcher/client.h"
#include "launcher/context.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::commands {

class Command {
 public:
  virtual ~Command() = default;
  virtual const std::vector<std::string>& Args() const = 0;
  virtual const std::string& Description() const = 0;
  virtual const std::map<std::string, std::string>& Env() const = 0;
  virtual const std::string& Exe() const = 0;
  virtual const std::string& Stdin() const = 0;
  // Host paths the command is handed (files it reads or writes, folders
  // named in its environment): a sandboxed run sees each at the same path,
  // also under /tmp, where a sandboxed job has a folder of its own.
  virtual const std::vector<std::string>& SharedPaths() const {
    static const std::vector<std::string> none;
    return none;
  }
};

// A command record filled by chained builder calls.
class command final : public Command {
 public:
  explicit command(std::string exe) : exe_(std::move(exe)) {}
  const std::vector<std::string>& Args() const override { return args_; }
  const std::string& Description() const override { return description_; }
  const std::map<std::string, std::string>& Env() const override { return env_; }
  const std::string& Exe() const override { return exe_; }
  const std::string& Stdin() const override { return stdin_; }
  const std::vector<std::string>& SharedPaths() const override { return shared_; }

  command& WithArgs(std::vector<std::string> args) {
    args_ = std::move(args);
    return *this;
  }
  command& WithEnvVar(const std::string& name, std::string value) {
    env_[name] = std::move(value);
    return *this;
  }
  command& WithStdin(std::string text) {
    stdin_ = std::move(text);
    return *this;
  }
  command& WithDescription(std::string text) {
    description_ = std::move(text);
    return *this;
  }
  command& WithSharedPath(std::string path) {
    shared_.push_back(std::move(path));
    return *this;
  }

 private:
  std::string exe_;
  std::vector<std::string> args_;
  std::map<std::string, std::string> env_;
  std::string stdin_;
  std::string description_ = "Halyard command";
  std::vector<std::string> shared_;
};

command NewCommand(std::string exe);

// Standard output, combined output (both streams in the order read) and the
// run's error.
struct RunResult {
  std::string stdout_text;
  std::string combined;
  Status err;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual RunResult Run(const Command& cmd) = 0;
  virtual std::string RunAs() const = 0;
};

// The limit the start-up probes run under.
inline constexpr std::chrono::seconds kStartupTimeLimit{60};

// Runs commands as runAs with sharedGroup as group and only supplementary
// group. The environment is exactly Env(), empty when Env() is: the server's
// own environment carries its secrets.
std::unique_ptr<CommandRunner> NewDirectCommandRunner(std::string runAs, std::string sharedGroup, Duration timeLimit);

// As the direct runner, but as the server's own account and groups; RunAs()
// is empty.
std::unique_ptr<CommandRunner> NewServerCommandRunner(Duration timeLimit);

// Runs commands under the sandbox helper with Env() and Stdin() in the
// profile, privileged unless told otherwise, in a user namespace when
// userns is set.
std::unique_ptr<CommandRunner> NewSandboxedCommandRunner(std::string runAs, std::string sharedGroup, bool userns,
                                                         Duration timeLimit, bool privileged = true);

// Runs commands as jobs of the local job launcher, as runAs with
// sharedGroup; a command still running at timeLimit is killed there.
std::unique_ptr<CommandRunner> NewLauncherCommandRunner(std::shared_ptr<zqlog::Logger> logger, launcher::Config config,
                                                        std::shared_ptr<launcher::Client> client, std::string runAs,
                                                        std::string sharedGroup, Duration timeLimit);

}  // namespace halyard::commands
