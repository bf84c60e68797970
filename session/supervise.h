// The child of the session: starting it tied to the helper's life, its end
// and exit status, the idle watcher, the stopper that ends it when the
// session is cancelled, and the task that turns signals into cancellation.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "session/logger.h"
#include "util/channel.h"
#include "util/context.h"
#include "util/errors.h"

namespace halyard::session {

// The started child. Signal never reaches a process id that has been
// collected (and so may have been reused).
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t Pid() const { return pid_; }
  // Sends sig; returns false and sets *done when the child was collected.
  Status Signal(int sig, bool* done);
  // Waits for the child's end and collects it; Ok for status 0, else an
  // ExitError or "wait" failure.
  Status Wait();

 private:
  pid_t pid_;
  std::mutex mu_;
  bool collected_ = false;
};

// Starts program (searched in this process's PATH when it has no "/") with
// its arguments, environment (duplicates removed, last one kept) and the
// three descriptors, killed by SIGKILL when the helper dies. Failures:
// "Unable to start command; HINT: CAUSE" for ENOEXEC and EACCES, else
// "Unable to start command: CAUSE".
[[nodiscard]] Result<std::shared_ptr<ChildProcess>> StartChild(const std::string& program,
                                                               const std::vector<std::string>& args,
                                                               const std::vector<std::string>& env, int stdinFd,
                                                               int stdoutFd, int stderrFd);

// The helper's status for the child's end: 0, the exit status, 128+N for a
// signal, or 1 with "Unable to determine command exit status: %w".
std::pair<int, std::optional<Error>> ExitCodeFromError(const Status& waited);

using PingQueue = util::Channel<int>;

// Cancels the session when no ping arrives within idle (off when idle <= 0).
void Watcher(const Context& ctx, SessionLogger& logger, SessionLogger& debug, const CancelFunc& cancel,
             const std::shared_ptr<PingQueue>& pings, Duration idle);

// Ends the child once ctx is cancelled: SIGINT and the grace period, then
// SIGKILL. Reports the signal it ended the child with (0 for none) on
// sentSignal once the run takes it.
struct Stopper {
  SessionLogger& logger;
  SessionLogger& debug;
  Context ctx;
  std::shared_ptr<ChildProcess> cmdProcess;
  Duration grace;
  std::shared_ptr<util::Channel<int>> stopped;     // closed when the child has ended
  std::shared_ptr<util::Channel<int>> sentSignal;  // one report, no slots

  void Run();
  // Sends sig; true when the child had already been collected.
  bool Signal(int sig);
};

// "interrupt", "killed", "terminated" for SIGINT, SIGKILL and SIGTERM.
std::string SignalDescription(int sig);

// Until TakeOverSignals, SIGINT and SIGTERM end the helper as their default
// action would (they are blocked for the signal thread from the start).
void DefaultSignalsUntilSession();
// From now on SIGINT and SIGTERM go to ch.
void TakeOverSignals(const std::shared_ptr<util::Channel<int>>& ch);

// Logs "Received signal: %s" and cancels for every signal received on ch,
// until ch is closed.
void Signals(SessionLogger& logger, const std::shared_ptr<util::Channel<int>>& ch, const CancelFunc& cancel);

}  // namespace halyard::session
