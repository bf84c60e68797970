/*
 * Starts child processes and waits for them. Spawn resolves the program, fills a childPlan with
 * pointers into its own locals and the caller's Command, and hands it to the spawner thread, which
 * forks and runs runChild in the child. A close-on-exec pipe reports back: end of file means that
 * execve succeeded, an int is the errno of the step that failed. Wait is a separate, later call by
 * whoever holds the process id.
 */
#include "util/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "util/exit_status.h"
#include "util/file_info.h"
#include "util/fmt.h"
#include "util/fd_closer.h"
#include "util/thread_name.h"

namespace halyard::util {

const Error ErrNotFound = errors::New("executable file not found in $PATH");

namespace {

// The open-file soft limit children start with; 0: this process's own.
std::atomic<uint64_t> gChildOpenFiles{0};

// Any one of the three execute bits passes; whether this process may run the file is left to
// execve. LookPathIn drops the reason while it searches a list and wraps it for a name with a
// slash.
Status findExecutable(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return Unexpected(errors::New(ErrnoText(errno)));
  if (S_ISDIR(st.st_mode)) return Unexpected(errors::New("is a directory"));
  if ((st.st_mode & 0111) == 0) return Unexpected(errors::New("permission denied"));
  return Ok();
}

// Everything the child needs, built before the fork: the child may only
// touch memory that already exists and make async-signal-safe calls.
struct childPlan {
  const char* path = nullptr;
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* dir = nullptr;
  std::vector<int> sources;  // descriptor that becomes 0, 1, 2, 3, ...
  // Spawn gives it its size before the fork, because runChild must not allocate.
  std::vector<int> moved;    // scratch, one per source
  const ProcAttr* attr = nullptr;
  pid_t parent = 0;
  int errFd = -1;
};

// Sends err to the waiting Spawn. _exit runs no exit handlers and flushes no stdio buffers copied
// from the parent.
[[noreturn]] void failInChild(int fd, int err) noexcept {
  while (::write(fd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

[[noreturn]] void runChild(childPlan& p) noexcept {
  const int count = static_cast<int>(p.sources.size());
  // Lift every source above the targets first, so that a source whose number
  // is another one's target is not overwritten by an earlier dup2.
  int errFd = ::fcntl(p.errFd, F_DUPFD_CLOEXEC, count + 1);
  if (errFd < 0) failInChild(p.errFd, errno);
  for (int i = 0; i < count; ++i) {
    p.moved[i] = ::fcntl(p.sources[i], F_DUPFD_CLOEXEC, count + 1);
    if (p.moved[i] < 0) failInChild(errFd, errno);
  }
  for (int i = 0; i < count; ++i) {
    // dup2 leaves close-on-exec off on the target, so 0, 1, 2 and the extras survive execve
    // although the lifted copies carry the flag.
    if (::dup2(p.moved[i], i) < 0) failInChild(errFd, errno);
  }
  // The error pipe takes the number just after the targets. With five sources the copies start at
  // 6, the targets are 0 to 4 and the pipe is 5, so everything from 6 up can be closed in one
  // sweep.
  if (::dup2(errFd, count) < 0) failInChild(errFd, errno);
  errFd = count;
  ::fcntl(errFd, F_SETFD, FD_CLOEXEC);
  if (::syscall(SYS_close_range, static_cast<unsigned>(count + 1), ~0U, 0) != 0) {
    for (int fd = count + 1; fd < 65536; ++fd) ::close(fd);
  }

  // The fork copied the spawner thread's mask, which blocks all signals, and execve would pass it
  // on to the program.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    // These two cannot be changed. For the rest, execve itself resets handlers but leaves an
    // ignored signal ignored, hence the explicit default.
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    if (::sigaction(sig, &dfl, nullptr) == 0 || errno != EINVAL) continue;
    // glibc refuses its own real-time signals, but an ignored one would still reach the
    // program through exec: reset it with the kernel's call.
    struct {
      void (*handler)(int);
      unsigned long flags;
      void (*restorer)();
      unsigned long mask;
    } kernelDefault{SIG_DFL, 0, nullptr, 0};
    ::syscall(SYS_rt_sigaction, sig, &kernelDefault, nullptr, sizeof(kernelDefault.mask));
  }

  // Only ever lowers the soft limit: against a current 1024, a setting of 64 gives 64 and one of
  // 2048 leaves 1024.
  if (const uint64_t soft = gChildOpenFiles.load(std::memory_order_relaxed); soft != 0) {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && soft < rl.rlim_cur) {
      rl.rlim_cur = soft;
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
  }
  if (p.attr != nullptr) {
    if (int err = ApplyProcAttrInChild(*p.attr, p.parent); err != 0) failInChild(errFd, err);
  }
  // execve comes after this, so a relative program path with a slash is resolved against the new
  // directory.
  if (p.dir != nullptr && ::chdir(p.dir) != 0) failInChild(errFd, errno);
  ::execve(p.path, p.argv.data(), p.envp.data());
  failInChild(errFd, errno);
}

// The thread that forks. Requests run one at a time, in order; the thread
// lives as long as the process, so a child's parent-death signal never fires
// because some short-lived caller thread ended.
class spawnerThread {
 public:
  static spawnerThread& Get() {
    static spawnerThread* t = new spawnerThread();  // never destroyed: children outlive static destruction
    return *t;
  }

  // The queued job refers to plan and to this frame's locals, so this must not return before done
  // is set.
  pid_t Fork(childPlan& plan) {
    std::mutex doneMu;
    std::condition_variable doneCv;
    bool done = false;
    pid_t pid = -1;
    int forkErr = 0;
    {
      std::lock_guard lock(mu_);
      queue_.push_back([&] {
        pid_t got = ::fork();
        // runChild does not return, so the child never goes on to the locking below.
        if (got == 0) runChild(plan);
        std::lock_guard dl(doneMu);
        pid = got;
        forkErr = got < 0 ? errno : 0;
        done = true;
        // Notified with doneMu held: the waiter cannot leave and destroy doneCv while this call
        // still uses it.
        doneCv.notify_one();
      });
    }
    cv_.notify_one();
    std::unique_lock dl(doneMu);
    doneCv.wait(dl, [&] { return done; });
    // errno belongs to a thread, so the spawner's value is carried over for Spawn to read.
    errno = forkErr;
    return pid;
  }

 private:
  spawnerThread() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    NameThisThread("halyard-spawn");
    sigset_t all;
    // Keeps the process's signal handlers from running on this thread, and in a new child until
    // runChild clears the mask.
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs without mu_, so other callers can queue requests during a fork.
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace

void SetChildOpenFileLimit(uint64_t soft) { gChildOpenFiles.store(soft, std::memory_order_relaxed); }

Result<std::string> LookPathIn(std::string_view file, std::string_view path_list) {
  std::string name(file);
  if (name.find('/') != std::string::npos) {
    if (auto st = findExecutable(name); !st) return Unexpected(Errorf("exec: %q: %w", name, st.error()));
    return name;
  }
  size_t start = 0;
  // With <= a trailing colon still yields its empty entry. An empty list yields one too, so an
  // unset PATH searches the working directory.
  while (start <= path_list.size()) {
    size_t colon = path_list.find(':', start);
    if (colon == std::string_view::npos) colon = path_list.size();
    std::string_view dir = path_list.substr(start, colon - start);
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate.append("/").append(name);
    if (findExecutable(candidate)) return candidate;
    start = colon + 1;
  }
  return Unexpected(Errorf("exec: %q: %w", name, ErrNotFound));
}

Result<std::string> LookPath(std::string_view file) {
  const char* env = std::getenv("PATH");
  return LookPathIn(file, env != nullptr ? env : "");
}

Result<pid_t> Spawn(const Command& cmd, const SpawnFiles& files) {
  std::string path = cmd.path;
  if (path.find('/') == std::string::npos) {
    HY_TRY_ASSIGN(path, LookPath(path));
  }
  // Copied because argv and envp take pointers to non-const char. The pointers stored in plan hold
  // only while args and env are left unchanged.
  std::vector<std::string> args = cmd.args;
  if (args.empty()) args.push_back(cmd.path);
  std::vector<std::string> env = cmd.env;

  childPlan plan;
  plan.path = path.c_str();
  for (std::string& a : args) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (std::string& e : env) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  if (!cmd.dir.empty()) plan.dir = cmd.dir.c_str();
  if (cmd.sys_proc_attr) plan.attr = &*cmd.sys_proc_attr;
  plan.parent = ::getpid();

  int devNull = -1;
  if (files.stdin_fd < 0 || files.stdout_fd < 0 || files.stderr_fd < 0) {
    devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) return Unexpected(NewPathError("open", "/dev/null", errno));
  }
  FdCloser devNullCloser(devNull);
  for (int fd : {files.stdin_fd, files.stdout_fd, files.stderr_fd}) plan.sources.push_back(fd < 0 ? devNull : fd);
  for (int fd : files.extra) plan.sources.push_back(fd);
  plan.moved.resize(plan.sources.size());

  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return Unexpected(Errorf("pipe: %s", ErrnoText(errno)));
  FdCloser readEnd(errPipe[0]);
  FdCloser writeEnd(errPipe[1]);
  plan.errFd = errPipe[1];

  pid_t pid = spawnerThread::Get().Fork(plan);
  if (pid < 0) return Unexpected(NewPathError("fork/exec", path, errno));
  // While this process kept its own write end, the read below would never see end of file.
  writeEnd.Close();

  int childErr = 0;
  ssize_t n;
  while ((n = ::read(errPipe[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  if (n == 0) return pid;  // the exec closed the pipe
  // The program never ran, so the child is reaped here and leaves no zombie. Anything but a
  // complete int from the pipe is reported as EPIPE.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return Unexpected(NewPathError("fork/exec", path, n == sizeof childErr ? childErr : EPIPE));
}

Status Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Unexpected(NewPathError("wait", std::to_string(pid), errno));
  }
  // A child killed by a signal has no exit status, so it ends in the ExitError below as well.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
  return Unexpected(NewExitError(pid, status));
}

}  // namespace halyard::util
