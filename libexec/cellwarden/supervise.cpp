#include "libexec/cellwarden/supervise.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libexec/cellwarden/common.h"
#include "libexec/cellwarden/temp_space.h"

namespace cellwarden {
namespace {

constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

// The program's start, prepared before the process that becomes the program
// exists: that process shares our memory until it has replaced itself, so
// it only makes system calls and leaves its failure here for us to report.
struct Launch {
  std::vector<std::string> argStrings, envStrings, candidates;
  std::vector<char*> argv, envp;
  bool searched = false;  // the candidates come from PATH
  sigset_t mask;          // the program's signal mask
  pid_t supervisor = 0;
  int deathSignal = 0;
  // Set by the program's process when it could not run the program.
  const char* failedStep = nullptr;
  bool execFailed = false;
  int error = 0;
};
// Fills l in place: its argv and envp point into its own strings.
void prepareLaunch(Launch& l, const std::vector<std::string>& command, const std::map<std::string, std::string>& env) {
  for (const auto& [k, v] : env) l.envStrings.push_back(k + "=" + v);
  for (auto& s : l.envStrings) l.envp.push_back(s.data());
  l.envp.push_back(nullptr);
  l.argStrings = command;
  for (auto& s : l.argStrings) l.argv.push_back(s.data());
  l.argv.push_back(nullptr);

  const std::string& program = command[0];
  if (program.find('/') != std::string::npos) {
    l.candidates.push_back(program);
    return;
  }
  l.searched = true;
  auto path = env.find("PATH");
  const std::string dirs = path != env.end() ? path->second : kDefaultPath;
  size_t start = 0;
  for (;;) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    l.candidates.push_back((dir.empty() ? "." : dir) + "/" + program);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
}
// The program's process: its own group, the parent-death signal the server
// asked for, the signal mask we had, then the program. Runs on a stack of
// its own in our memory, until the exec.
int startProgram(void* arg) {
  Launch& l = *static_cast<Launch*>(arg);
  auto fail = [&](const char* step) {
    l.failedStep = step;
    l.error = errno;
    return kExitOwn;
  };
  if (::setpgid(0, 0) != 0) return fail("cannot make a process group");
  if (::prctl(PR_SET_PDEATHSIG, l.deathSignal) != 0) return fail("cannot set the parent-death signal");
  if (::getppid() != l.supervisor) return kExitOwn;
  ::sigprocmask(SIG_SETMASK, &l.mask, nullptr);
  // Of a PATH search, the first refusal other than "not there" is the one
  // reported.
  int refused = 0;
  for (const std::string& candidate : l.candidates) {
    ::execve(candidate.c_str(), l.argv.data(), l.envp.data());
    if (!l.searched) refused = errno;
    else if (errno != ENOENT && errno != ENOTDIR && refused == 0) refused = errno;
  }
  l.execFailed = true;
  l.error = refused;
  return kExitNotFound;
}
// Reports why the program's process did not run the program, as the
// program's own failure would have been.
[[noreturn]] void dieLaunch(const Launch& l) {
  const char* program = l.argStrings[0].c_str();
  if (!l.execFailed) {
    errno = l.error;
    dieErrno(l.failedStep);
  }
  if (!l.searched) {
    die(l.error == ENOENT || l.error == ENOTDIR ? kExitNotFound : kExitNotExecutable, "exec \"%s\": %s", program,
        std::strerror(l.error));
  }
  if (l.error != 0) die(kExitNotExecutable, "exec \"%s\": %s", program, std::strerror(l.error));
  die(kExitNotFound, "exec \"%s\": executable file not found in PATH", program);
}

// Signals a stopping server sends to a job, passed on to the program. Our own
// parent-death signal is one of them: it is told apart by our parent having
// changed.
constexpr int kForwarded[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGWINCH};
constexpr int kParentDeathSignal = SIGTERM;

// Our children still alive or unreaped. The kernel lists them for our task
// (single-threaded, so the process's own id names it); without that list,
// the parent field of every /proc/PID/stat tells.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  char path[300];  // room for any directory entry name
  std::snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(self));
  if (int fd = ::open(path, O_RDONLY | O_CLOEXEC); fd >= 0) {
    std::string text;
    const bool read = readAll(fd, text);
    ::close(fd);
    if (read) {
      char* end = nullptr;
      for (const char* p = text.c_str();; p = end) {
        const long pid = std::strtol(p, &end, 10);
        if (end == p) return out;
        out.push_back(static_cast<pid_t>(pid));
      }
    }
  }
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (struct dirent* e = ::readdir(proc)) {
    if (!allDigits(e->d_name)) continue;
    std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "PID (COMM) STATE PPID ...": the command may hold spaces and ')'.
    const char* close = std::strrchr(buf, ')');
    int ppid = 0;
    if (close != nullptr && std::sscanf(close + 1, " %*c %d", &ppid) == 1 && ppid == self) {
      out.push_back(static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)));
    }
  }
  ::closedir(proc);
  return out;
}
// Waits up to 5 ms for a child's end; false when none ended.
bool awaitChildEnd() {
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  const struct timespec wait = {0, 5'000'000};
  return ::sigtimedwait(&chld, nullptr, &wait) == SIGCHLD;
}
// Kills the program's group and every descendant, until we have no child
// left: as a subreaper we get back each descendant whose parent dies, before
// that death is reported, so no child means no descendant. Our children are
// only looked for once the group is gone, or its end stalls, since what most
// programs leave is in their group.
void endTree(pid_t group) {
  for (bool stalled = false;;) {
    const bool groupLeft = ::kill(-group, SIGKILL) == 0;
    pid_t reaped;
    while ((reaped = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
    }
    if (reaped < 0 && errno == ECHILD) return;
    if (!groupLeft || stalled) {
      for (pid_t pid : children()) ::kill(pid, SIGKILL);
    }
    stalled = !awaitChildEnd();
  }
}

}  // namespace

// Ends this process as the program ended: its exit code, or its signal.
[[noreturn]] void exitAs(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int sig = WTERMSIG(status);
  struct rlimit noCore = {0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::kill(::getpid(), sig);
  ::_exit(128 + sig);
}
sigset_t handledSignals() {
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGCHLD);
  for (int sig : kForwarded) sigaddset(&handled, sig);
  return handled;
}

// Starts the program as our child and supervises it until it ends, with the
// stop signals blocked and programMask as the program's mask. As a process
// namespace's init (initLink >= 0) our end ends what the program left, and
// the program's status goes to the root process outside over initLink;
// otherwise we subreap and kill what it left ourselves.
[[noreturn]] void supervise(const std::vector<std::string>& command, const std::map<std::string, std::string>& env,
                            pid_t parent, int deathSignal, sigset_t programMask, int initLink) {
  sigset_t handled = handledSignals();
  if (::sigprocmask(SIG_BLOCK, &handled, nullptr) != 0) dieErrno("cannot block signals");
  if (initLink < 0) {
    // A descendant that leaves the program's group still comes back to us
    // when its parent dies.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) dieErrno("cannot become a subreaper");
    // The credential changes cleared the parent-death signal. Ours is one we
    // handle, so that the program's tree goes before we do; the program gets
    // the one the server asked for.
    if (::prctl(PR_SET_PDEATHSIG, kParentDeathSignal) != 0) dieErrno("cannot set the parent-death signal");
    if (::getppid() != parent) ::_exit(kExitOwn);
  }

  Launch launch;
  prepareLaunch(launch, command, env);
  launch.mask = programMask;
  launch.supervisor = ::getpid();
  launch.deathSignal = deathSignal;
  // Sharing our memory, with us stopped until its exec, the program's process
  // costs no copy of our pages; it has made its group before we go on.
  alignas(64) static char stack[64 * 1024];
  const pid_t program = ::clone(startProgram, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &launch);
  if (program < 0) dieErrno("cannot start the program");
  if (launch.failedStep != nullptr || launch.execFailed) {
    ::waitpid(program, nullptr, 0);
    dieLaunch(launch);
  }
  // The program has its own copies; ours would keep its input and the
  // server's pipes open after it ended.
  ::close(0);
  ::close(1);
  closeFrom(3, initLink);

  // The temporary space is looked at once a second, and at the end.
  const struct timespec second = {1, 0};
  for (;;) {
    siginfo_t info;
    const int sig = ::sigtimedwait(&handled, &info, TempWatched() ? &second : nullptr);
    if (sig < 0) {
      if (errno == EAGAIN) noticeFullTemp();
      continue;
    }
    if (sig == SIGCHLD) {
      int status = 0;
      for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;) {
        if (pid != program) continue;
        if (initLink >= 0) {
          noticeFullTemp();
          // The kernel ends and reaps the rest of the namespace before our
          // end is reported; a signal to ourselves would be ignored.
          (void)!::write(initLink, &status, sizeof status);
          ::_exit(0);
        }
        endTree(program);
        exitAs(status);
      }
      continue;
    }
    if (initLink < 0 && ::getppid() != parent) {
      endTree(program);
      ::_exit(kExitOwn);
    }
    ::kill(program, sig);
  }
}

}  // namespace cellwarden
