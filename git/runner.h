// The seam between the git layer and the processes that run git: the layer
// builds every argument list, a Runner supplied by the job layer runs it as a
// sandboxed job. One runner serves one task at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "util/errors.h"

namespace halyard::zqlog {
class Logger;
class DebugLogger;
}  // namespace halyard::zqlog
namespace halyard::job::jogger {
class Logger;
}

namespace halyard::git {

// Both empty means no credentials.
struct GitCredentials {
  std::string Username;
  std::string Password;
  friend bool operator==(const GitCredentials&, const GitCredentials&) = default;
};

struct RunOutput {
  std::string Stdout;
  std::string Stderr;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Logs "The command '%s %s' exited with error: %s" at error level with
  // both outputs as fields.
  virtual void LogError(const std::string& command, const std::vector<std::string>& args, const Error& err,
                        const std::string& stdoutText, const std::string& stderrText) = 0;
  // RunSilent, logging a failure with LogError.
  [[nodiscard]] virtual Result<std::string> Run(const std::string& command, const std::vector<std::string>& args) = 0;
  // The outputs come with the error too (in out), so a caller can tell an
  // exit status from a start failure; nothing is logged. A process that ran
  // and exited non-zero gives an error whose util::ExitCodeFromError is its
  // status.
  [[nodiscard]] virtual Status RunSilent(const std::string& command, const std::vector<std::string>& args,
                                         RunOutput& out) = 0;
  virtual void SetCredentials(GitCredentials credentials) = 0;
  virtual void SetWorkingDirectory(std::string directory) = 0;
  // "host:port:address" for git's resolver, so git connects only to the
  // address that was checked; empty for none.
  virtual void SetAddressPin(std::string pin) = 0;
  // A host file the next commands write or read, which a sandboxed git
  // must see at the same path (a sandboxed job has a /tmp of its own);
  // empty for none.
  virtual void SetSharedPath(std::string path) = 0;
};

class ProcessFactory {
 public:
  virtual ~ProcessFactory() = default;
  // A runner with no credentials, no address pin and the job layer's
  // default working directory, which copies git's output into jobLog.
  virtual std::unique_ptr<Runner> NewGitRunner(std::shared_ptr<zqlog::Logger> logger,
                                               std::shared_ptr<zqlog::DebugLogger> debugLogger,
                                               std::shared_ptr<job::jogger::Logger> jobLog) = 0;
};

}  // namespace halyard::git
