/*
 * Starts real children, many of them shell scripts, and checks what they inherit: descriptors,
 * signal state, limits, environment and directory. Further tests cover failed starts, exit codes
 * and the path search. Several go through ShellOutput, which spawns a script, collects its
 * standard output and waits for it. Tests that change state of the whole process, such as
 * descriptors 1 and 2 or the child limit, put it back afterwards.
 */
#include "util/spawn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "util/exit_status.h"
#include "util/file_info.h"
#include "util/testing/fs.h"

namespace halyard::util {
namespace {

Command Cmd(std::string path, std::vector<std::string> args = {}) {
  Command c;
  c.path = std::move(path);
  c.args = std::move(args);
  return c;
}

SpawnFiles Files(int out, int err, std::vector<int> extra = {}) {
  SpawnFiles f;
  f.stdout_fd = out;
  f.stderr_fd = err;
  f.extra = std::move(extra);
  return f;
}

// Runs sh -c script with the given extra descriptors and returns what it
// printed on its standard output.
std::string ShellOutput(const std::string& script, std::vector<int> extra = {}, std::vector<std::string> env = {},
                        std::string dir = {}) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  Command cmd = Cmd("/bin/sh", {"sh", "-c", script});
  cmd.env = std::move(env);
  cmd.dir = std::move(dir);
  // The child has its own copy of the write end by the time this returns. Ours is closed next, or
  // the read loop would never see end of file.
  auto pid = Spawn(cmd, Files(out[1], -1, std::move(extra)));
  ::close(out[1]);
  // The pipe is drained before Wait: a child blocked on a full pipe would never exit.
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  // A failed start returns its error text as if it were output, so the caller's comparison shows
  // the reason.
  if (!pid) return pid.error().Message();
  EXPECT_TRUE(Wait(*pid));
  return text;
}

TEST(Spawn, ChildSeesOnlyTheGivenDescriptorsInOrder) {
  int a[2];
  int b[2];
  ASSERT_EQ(::pipe(a), 0);  // not close-on-exec: must still not leak
  ASSERT_EQ(::pipe(b), 0);
  // b's write end becomes 3 and a's 4, whatever their own numbers.
  std::string out = ShellOutput("cd /proc/self/fd && echo * && echo three >&3 && echo four >&4", {b[1], a[1]});
  ::close(a[1]);
  ::close(b[1]);
  // All write ends are closed by now, so a line that never came reads as 0 bytes instead of
  // blocking. The zeroed buffer also terminates the string.
  char buf[16] = {};
  EXPECT_EQ(::read(b[0], buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "three\n");
  char buf2[16] = {};
  EXPECT_EQ(::read(a[0], buf2, sizeof buf2), 5);
  EXPECT_STREQ(buf2, "four\n");
  ::close(a[0]);
  ::close(b[0]);
  // The glob's own directory descriptor is the only other entry.
  EXPECT_TRUE(out == "0 1 2 3 4 5\n" || out == "0 1 2 3 4\n") << out;
}

// Takes over fd and closes it at the end. The write ends must be closed before the call, or it
// blocks.
std::string ReadAll(int fd) {
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

TEST(Spawn, SwappedStandardDescriptorsLandWhereAsked) {
  // Our 1 and 2 are pipes; the child gets them crossed over, so each source
  // number is the other one's target.
  int out[2];
  int err[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  // Kept so that 1 and 2 can be restored before the next assertion, since gtest prints failures to
  // descriptor 1.
  int saved1 = ::dup(1);
  int saved2 = ::dup(2);
  ::dup2(out[1], 1);
  ::dup2(err[1], 2);
  // Our 2 is the err pipe and becomes the child's 1, so "to1" arrives in err and "to2" in out.
  auto pid = Spawn(Cmd("/bin/sh", {"sh", "-c", "echo to1; echo to2 >&2"}), Files(2, 1));
  ::dup2(saved1, 1);
  ::dup2(saved2, 2);
  ::close(saved1);
  ::close(saved2);
  ::close(out[1]);
  ::close(err[1]);
  ASSERT_TRUE(pid) << pid.error().Message();
  EXPECT_TRUE(Wait(*pid));
  EXPECT_EQ(ReadAll(out[0]), "to2\n");
  EXPECT_EQ(ReadAll(err[0]), "to1\n");
}

TEST(Spawn, ChildHasEmptySignalMaskAndNoIgnoredSignals) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // A blocked mask and an ignored SIGPIPE both pass through fork and exec unless the child resets
  // them.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &set, &old), 0);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
  // A real-time signal that glibc keeps for itself, ignored by whoever started us.
  struct kernelAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  } ignore{SIG_IGN, 0, nullptr, 0}, before{};
  // glibc's sigaction refuses this number, so the kernel is called directly; the last argument is
  // the size of the kernel's mask, not of sigset_t.
  ASSERT_EQ(::syscall(SYS_rt_sigaction, 32, &ignore, &before, sizeof(ignore.mask)), 0);
  std::string out = ShellOutput("grep -E '^Sig(Blk|Ign)' /proc/self/status");
  ::syscall(SYS_rt_sigaction, 32, &before, nullptr, sizeof(before.mask));
  ::signal(SIGPIPE, oldPipe);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Each field is 64 bits in hex with one bit per signal, so a single leftover would show. The
  // shell passes its own state on to grep, whose status file is read.
  EXPECT_EQ(out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// A process that raised its own open-file limit leaves its children the
// one it had; a child's own limit is never raised by it.
TEST(Spawn, ChildrenKeepTheOpenFileLimitTheProcessStartedWith) {
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  // The first row needs 64 to be below the current soft limit.
  if (rl.rlim_cur < 100) GTEST_SKIP() << "an open-file limit below 100";
  // The expected text is the soft limit, then the hard one. Only 64 changes anything: a value one
  // above the current limit and 0 both leave it, and the hard limit stays in every row.
  const struct {
    uint64_t given;
    std::string want;
  } cases[] = {
      {64, "64 " + std::to_string(rl.rlim_max) + "\n"},
      {static_cast<uint64_t>(rl.rlim_cur) + 1, std::to_string(rl.rlim_cur) + " " + std::to_string(rl.rlim_max) + "\n"},
      {0, std::to_string(rl.rlim_cur) + " " + std::to_string(rl.rlim_max) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    SetChildOpenFileLimit(c.given);
    EXPECT_EQ(ShellOutput("echo $(ulimit -Sn) $(ulimit -Hn)"), c.want);
  }
  // The setting is shared by the process and would reach the children of later tests.
  SetChildOpenFileLimit(0);
}

TEST(Spawn, EnvironmentAndDirectoryAreExactlyTheGivenOnes) {
  testing::TempDir dir;
  // The shell sets PWD by itself, so it is filtered out; sorting makes the order of the entries
  // irrelevant.
  EXPECT_EQ(ShellOutput("pwd; env | grep -v '^PWD=' | sort", {}, {"B=2", "A=1"}, dir.path()),
            dir.path() + "\nA=1\nB=2\n");
}

TEST(Spawn, ParentDeathSignalOutlivesTheCallingThread) {
  Command cmd = Cmd("/bin/sleep", {"sleep", "30"});
  CmdKillOnExit(cmd, SIGKILL);
  Result<pid_t> pid = Unexpected(errors::New("not run"));
  // The asking thread has ended once join returns. Had the fork happened on it, its end would set
  // off a parent-death signal.
  std::thread([&] { pid = Spawn(cmd, {}); }).join();
  ASSERT_TRUE(pid) << pid.error().Message();
  // Gives a wrongly sent signal time to arrive. With WNOHANG, waitpid then returns 0 while the
  // child is still running.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int status = 0;
  EXPECT_EQ(::waitpid(*pid, &status, WNOHANG), 0) << "the child died with the thread that asked for it";
  ::kill(*pid, SIGKILL);
  EXPECT_FALSE(Wait(*pid));
}

TEST(Spawn, FailedExecReportsItsErrno) {
  testing::TempDir dir;
  testing::WriteFile(dir / "noexec", "#!/bin/sh\n", 0644);
  // Executable but without a "#!" line, which execve itself refuses with ENOEXEC.
  testing::WriteFile(dir / "noshebang", "echo hi\n", 0755);
  struct Case {
    std::string path;
    int err;
    std::string message;
  } cases[] = {
      {dir / "noexec", EACCES, "fork/exec " + dir / "noexec" + ": permission denied"},
      {dir / "noshebang", ENOEXEC, "fork/exec " + dir / "noshebang" + ": exec format error"},
      {dir / "missing", ENOENT, "fork/exec " + dir / "missing" + ": no such file or directory"},
  };
  // These paths contain a slash, so no search takes place and the errno comes from execve through
  // the error pipe.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto pid = Spawn(Cmd(c.path), {});
    ASSERT_FALSE(pid);
    EXPECT_EQ(ErrnoOf(pid.error()), c.err);
    EXPECT_EQ(pid.error().Message(), c.message);
  }
  // Without a slash the search fails before any fork, hence "exec:" and not "fork/exec" in the
  // message.
  auto noPath = Spawn(Cmd("no-such-program-here"), {});
  ASSERT_FALSE(noPath);
  EXPECT_TRUE(errors::Is(noPath.error(), ErrNotFound));
  EXPECT_EQ(noPath.error().Message(), "exec: \"no-such-program-here\": executable file not found in $PATH");
}

TEST(Spawn, WaitReportsTheExitStatus) {
  struct Case {
    std::string script;
    int code;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", 137}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto pid = Spawn(Cmd("/bin/sh", {"sh", "-c", c.script}), {});
    ASSERT_TRUE(pid);
    Status st = Wait(*pid);
    // Death by a signal counts as 128 plus its number: signal 9 gives 137.
    EXPECT_EQ(ExitCodeFromError(st).first, c.code);
  }
}

TEST(LookPath, SearchesTheListForAnExecutableFile) {
  testing::TempDir dir;
  testing::WriteFile(dir / "a/tool", "", 0644);  // not executable: skipped
  testing::WriteFile(dir / "b/tool", "", 0755);
  std::filesystem::create_directories(dir / "c/tool");  // a directory: skipped
  EXPECT_EQ(LookPathIn("tool", dir / "a" + ":" + dir / "c" + ":" + dir / "b").value(), dir / "b/tool");
  // A list search drops the reason for skipping a file, so this tool counts as not found; named by
  // its path below, the same file reports permission denied.
  EXPECT_TRUE(errors::Is(LookPathIn("tool", dir / "a").error(), ErrNotFound));
  EXPECT_EQ(LookPathIn("/bin/sh", "").value(), "/bin/sh");
  EXPECT_EQ(LookPathIn(dir / "a/tool", "").error().Message(),
            "exec: \"" + dir / "a/tool" + "\": permission denied");
  EXPECT_EQ(LookPathIn(dir / "none", "").error().Message(),
            "exec: \"" + dir / "none" + "\": no such file or directory");
}

}  // namespace
}  // namespace halyard::util
