/*
 * Turns the raw wait status of a child into texts, exit codes and yes/no answers. ExitError stores
 * the status undecoded, and each function decodes it with the sys/wait.h macros, reading a value
 * only after the matching WIF test has passed. ExitCodeFromError looks at the detail of the given
 * error alone, while EndedByExit also searches its causes.
 */
#include "util/exit_status.h"

#include <sys/wait.h>

#include <array>

#include "util/fmt.h"

namespace halyard::util {
namespace {

// The index is the signal number, so the order is fixed: entry 9 is "SIGKILL". The descriptions
// below are indexed the same way.
constexpr std::array<std::string_view, 32> signames = {
    "SIGNONE", "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",    "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE",  "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",   "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGSTKFLT", "SIGCHLD", "SIGCONT", "SIGSTOP", "SIGTSTP",   "SIGTTIN", "SIGTTOU", "SIGURG",
    "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS",
};

// The short descriptions the platform prints for a signal.
constexpr std::array<std::string_view, 32> sigdescs = {
    "",
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

// Zero and numbers past the table, such as real-time signals, fall back to the number: 34 gives
// "signal 34".
std::string SignalText(int sig) {
  if (sig > 0 && sig < static_cast<int>(sigdescs.size())) return std::string(sigdescs[static_cast<size_t>(sig)]);
  return Sprintf("signal %d", sig);
}

}  // namespace

std::string ExitError::Message() const {
  if (WIFEXITED(status_)) return Sprintf("exit status %d", WEXITSTATUS(status_));
  if (WIFSIGNALED(status_)) {
    std::string text = "signal: " + SignalText(WTERMSIG(status_));
    // On Linux a status of 134 is signal 6 plus the core flag 128, giving "signal: aborted (core
    // dumped)".
    if (WCOREDUMP(status_)) text += " (core dumped)";
    return text;
  }
  if (WIFSTOPPED(status_)) return "stop signal: " + SignalText(WSTOPSIG(status_));
  if (WIFCONTINUED(status_)) return "continued";
  return Sprintf("exit status unknown (%d)", status_);
}

Error NewExitError(pid_t pid, int wait_status) { return errors::Make<ExitError>(pid, wait_status); }

std::pair<int, bool> ExitCodeFromError(const Error& err) {
  const auto* exit = dynamic_cast<const ExitError*>(err.Detail());
  // Also taken when err has no detail, since dynamic_cast of a null pointer gives null.
  if (exit == nullptr) return {0, false};
  int status = exit->WaitStatus();
  if (WIFEXITED(status)) return {WEXITSTATUS(status), true};
  // The shell's convention: a child killed by signal 9 gives 137.
  if (WIFSIGNALED(status)) return {128 + WTERMSIG(status), true};
  return {-1, true};
}

bool EndedByExit(const std::optional<Error>& err) {
  if (!err) return true;
  const auto* exit = errors::As<ExitError>(*err);
  return exit != nullptr && WIFEXITED(exit->WaitStatus());
}

std::pair<int, bool> ExitCodeFromError(const Status& status) {
  if (status) return {0, false};
  return ExitCodeFromError(status.error());
}

std::string_view SignalName(int signum) {
  // Checked while still signed, because a negative number cast to size_t would become a huge
  // index.
  if (signum < 0 || signum >= static_cast<int>(signames.size())) return {};
  return signames[static_cast<size_t>(signum)];
}

}  // namespace halyard::util
