// How a child process ended, as an error value, and the names of signals.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/errors.h"

namespace halyard::util {

// The typed detail of the error for a child that did not exit with status 0:
// the raw wait status of waitpid(2). Its text is "exit status 3",
// "signal: killed", "signal: aborted (core dumped)" or "stop signal: stopped".
class ExitError : public ErrorDetail {
 public:
  ExitError(pid_t pid, int wait_status) : pid_(pid), status_(wait_status) {}
  pid_t Pid() const { return pid_; }
  int WaitStatus() const { return status_; }
  std::string Message() const override;

 private:
  pid_t pid_;
  int status_;
};

// The error for a finished child with the given wait status.
Error NewExitError(pid_t pid, int wait_status);

// The exit code of err when err itself (not a wrapping error) is an
// ExitError: the exit status, 128 plus the signal for a killed child, -1 for
// a stopped one, each with true. Any other error gives (0, false).
std::pair<int, bool> ExitCodeFromError(const Error& err);
// The same for a status; success gives (0, false).
std::pair<int, bool> ExitCodeFromError(const Status& status);

// Whether a wait that failed with err (none: it succeeded) saw the child end
// by exiting rather than by a signal.
bool EndedByExit(const std::optional<Error>& err);

// "SIGHUP" to "SIGSYS" for 1 to 31 (Linux x86-64 numbering), "SIGNONE" for 0,
// the empty text otherwise.
std::string_view SignalName(int signum);

}  // namespace halyard::util
