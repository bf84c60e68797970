/*
 * Runs one child process from start to exit code and ties its end to cancellation. StartChild
 * yields a shared ChildProcess, on which one thread can block in Wait while a Stopper signals it
 * from another; the mutex and collected_ keep the two apart. Watcher and Signals send the child
 * nothing themselves: they only call cancel, and a Stopper acts when its own context is cancelled.
 * Signal handling has two phases, so DefaultSignalsUntilSession has to come before TakeOverSignals
 * for the second to replace the first.
 */
#include "session/supervise.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <thread>

#include "session/http_server.h"
#include "util/exit_status.h"
#include "util/file_info.h"
#include "util/fmt.h"
#include "util/signals.h"
#include "util/spawn.h"

namespace halyard::session {

// The lock is held across kill, so Wait cannot collect the child between the check and the signal.
// A child that has ended but is not yet collected still holds its id; kill then succeeds without
// effect and *done stays false.
Status ChildProcess::Signal(int sig, bool* done) {
  std::lock_guard lock(mu_);
  *done = collected_;
  if (collected_) return Ok();
  if (::kill(pid_, sig) != 0) return Unexpected(util::NewPathError("kill", std::to_string(pid_), errno));
  return Ok();
}

Status ChildProcess::Wait() {
  // Wait without collecting first, so that Signal can never hit a reused id.
  siginfo_t info{};
  // WNOWAIT leaves the ended child as a zombie, so this long block needs no lock and Signal can
  // run meanwhile. EINTR restarts the wait; another error returns with collected_ still false.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return Unexpected(util::NewPathError("wait", std::to_string(pid_), errno));
  }
  std::lock_guard lock(mu_);
  // Set under the same lock as the collection, so Signal sees either an id that is still held or
  // the flag.
  collected_ = true;
  return util::Wait(pid_);
}

Result<std::shared_ptr<ChildProcess>> StartChild(const std::string& program, const std::vector<std::string>& args,
                                                 const std::vector<std::string>& env, int stdinFd, int stdoutFd,
                                                 int stderrFd) {
  util::Command cmd;
  cmd.path = program;
  // By convention argv[0] is the program itself, so args holds only what follows it.
  cmd.args.push_back(program);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env = env;
  util::CmdKillOnExit(cmd, SIGKILL);
  util::SpawnFiles files;
  files.stdin_fd = stdinFd;
  files.stdout_fd = stdoutFd;
  files.stderr_fd = stderrFd;
  // The listeners of a job in a network of its own that the helper did not
  // take are its child's, from descriptor 3 on.
  files.extra = HandedDownListeners();
  auto pid = util::Spawn(cmd, files);
  if (!pid) {
    switch (util::ErrnoOf(pid.error())) {
      case ENOEXEC:
        return Unexpected(Errorf("Unable to start command; %s: %w",
                                 "confirm the path is a valid executable or shell script with #! header", pid.error()));
      case EACCES:
        return Unexpected(Errorf("Unable to start command; %s: %w", "confirm the path is executable", pid.error()));
      default:
        return Unexpected(Errorf("Unable to start command: %w", pid.error()));
    }
  }
  return std::make_shared<ChildProcess>(*pid);
}

std::pair<int, std::optional<Error>> ExitCodeFromError(const Status& waited) {
  if (waited) return {0, std::nullopt};
  if (const auto* exit = errors::As<util::ExitError>(waited.error())) {
    // The raw wait status has to be taken apart: exit(3) gives 3, and death by SIGKILL (9) gives
    // 128 + 9 = 137. Failures of another kind, such as waitid failing, fall through to 1 with an
    // error.
    int st = exit->WaitStatus();
    if (WIFEXITED(st)) return {WEXITSTATUS(st), std::nullopt};
    if (WIFSIGNALED(st)) return {128 + WTERMSIG(st), std::nullopt};
  }
  return {1, Errorf("Unable to determine command exit status: %w", waited.error())};
}

void Watcher(const Context& ctx, SessionLogger& logger, SessionLogger& debug, const CancelFunc& cancel,
             const std::shared_ptr<PingQueue>& pings, Duration idle) {
  debug.Printf("Starting watcher ...");
  const bool on = idle.ns > 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(idle.ns);
  for (;;) {
    std::optional<Duration> wait;
    if (on) {
      auto left = deadline - std::chrono::steady_clock::now();
      // Clamped at zero because the deadline may already have passed by the time it is read.
      wait = Duration(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count()));
    }
    auto r = wait ? pings->Receive(ctx, *wait) : pings->Receive(ctx);
    if (r.status == util::RecvStatus::kTimeout) {
      logger.Printf("Canceling subprocess after ping idle duration exceeded ...");
      cancel();
      return;
    }
    // Whatever is neither a ping nor a timeout ends the watcher without calling cancel.
    if (r.status != util::RecvStatus::kValue) {
      debug.Printf("Stopping watcher due to cancel");
      return;
    }
    debug.Printf("Reset ping idle duration timer");
    // The full idle time starts again: with 60 s idle, a ping at 50 s moves the deadline to 110 s.
    if (on) deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(idle.ns);
  }
}

std::string SignalDescription(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGKILL:
      return "killed";
    case SIGTERM:
      return "terminated";
    default:
      return Sprintf("signal %d", sig);
  }
}

bool Stopper::Signal(int sig) {
  logger.Printf("Terminating subprocess with %s ...", SignalDescription(sig));
  bool done = false;
  Status st = cmdProcess->Signal(sig, &done);
  if (done) return true;
  // A failed kill is only logged. Returning false makes Run carry on as if the signal had been
  // sent, so SIGKILL still follows a failed SIGINT.
  if (!st) logger.Printf("Unable to send %s to process: %s", SignalDescription(sig), st.error());
  return false;
}

void Stopper::Run() {
  debug.Printf("Starting stopper ...");
  auto report = [&](int sig) { sentSignal->Send(sig); };
  util::SelectResult first = util::Select(ctx, {util::RecvCase(stopped)});
  // The child ended before any cancellation, so no signal is claimed.
  if (first.status != util::RecvStatus::kCanceled) return report(0);
  bool interrupted = false;
  if (grace.ns > 0) {
    if (Signal(SIGINT)) return report(0);
    interrupted = true;
    auto r = stopped->ReceiveFor(grace);
    if (r.status != util::RecvStatus::kTimeout) return report(SIGINT);
  }
  // A child collected just before this point is credited to SIGINT if that was sent; with no grace
  // period nothing was sent, so the report is 0.
  if (Signal(SIGKILL)) return report(interrupted ? SIGINT : 0);
  report(SIGKILL);
}

namespace {

std::atomic<bool> sessionOwnsSignals{false};
std::shared_ptr<util::Channel<int>> early;

}  // namespace

void DefaultSignalsUntilSession() {
  early = std::make_shared<util::Channel<int>>(1);
  util::signals::Notify(early, {SIGINT, SIGTERM});
  std::thread([ch = early] {
    while (auto sig = ch->Receive()) {
      if (sessionOwnsSignals.load()) continue;  // the session got it as well
      ::signal(*sig, SIG_DFL);
      // The signal must be unblocked in this very thread, since raise targets the calling thread.
      // A blocked signal would stay pending and the process would live on.
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, *sig);
      ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      ::raise(*sig);
    }
  }).detach();
}

void TakeOverSignals(const std::shared_ptr<util::Channel<int>>& ch) {
  // Set before ch is registered: a signal delivered to both channels would otherwise let the early
  // thread end the process.
  sessionOwnsSignals.store(true);
  util::signals::Notify(ch, {SIGINT, SIGTERM});
  if (early) {
    // Deregistered before closing, so that no further signals are directed to a closed channel.
    // The close ends the early thread's loop.
    util::signals::Stop(early);
    early->Close();
  }
}

void Signals(SessionLogger& logger, const std::shared_ptr<util::Channel<int>>& ch, const CancelFunc& cancel) {
  // Later signals call cancel again, so cancel has to tolerate repeated calls.
  while (auto sig = ch->Receive()) {
    logger.Printf("Received signal: %s", SignalDescription(*sig));
    cancel();
  }
}

}  // namespace halyard::session
