/*
 * Tests the Command helpers, the environment filters, and the exit-status and signal-name
 * functions, with real forked children where the kernel decides the outcome.
 * CredentialsSeenByChild applies attributes in a child and reads back a line of text through a
 * pipe, while WaitStatusOf supplies genuine wait statuses for the exit-code tests. Children that
 * end normally leave through _exit, so they do not run on into the rest of the test program.
 */
#include "util/child_process.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "util/exit_status.h"
#include "util/fmt.h"

namespace halyard::util {
namespace {

// Forks a child that applies attr and reports its credentials (or the errno
// of the failed step) through a pipe, as a spawner would before exec.
// With unprivileged set, the child first becomes nobody.
std::string CredentialsSeenByChild(const ProcAttr& attr, bool unprivileged = false) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  // Read before the fork, so that the child can compare it with getppid() and notice that it was
  // re-parented.
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    char buf[256];
    int n;
    // Groups and group id are dropped before the user id, while the child still has the right to
    // do so. A process that is not root skips this, being unprivileged already.
    if (unprivileged && getuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(3);
    }
    if (int err = ApplyProcAttrInChild(attr, parent); err != 0) {
      n = snprintf(buf, sizeof buf, "errno %d", err);
    } else {
      gid_t groups[16];
      int ng = getgroups(16, groups);
      int sig = 0;
      prctl(PR_GET_PDEATHSIG, &sig);
      n = snprintf(buf, sizeof buf, "uid %d gid %d groups", static_cast<int>(getuid()), static_cast<int>(getgid()));
      for (int i = 0; i < ng; ++i) n += snprintf(buf + n, sizeof buf - n, " %d", static_cast<int>(groups[i]));
      n += snprintf(buf + n, sizeof buf - n, " deathsig %d", sig);
    }
    if (write(fds[1], buf, static_cast<size_t>(n)) < 0) _exit(2);
    _exit(0);
  }
  // The parent must close its own write end, or the read loop would never see end of file.
  close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

TEST(ChildProcess, HelpersFillTheCredentialAttributes) {
  Command cmd;
  CmdKillOnExit(cmd, SIGTERM);
  ASSERT_TRUE(cmd.sys_proc_attr);
  EXPECT_EQ(cmd.sys_proc_attr->pdeathsig, SIGTERM);
  EXPECT_FALSE(cmd.sys_proc_attr->credential);

  CmdAsUser(cmd, 1001, 1002);
  EXPECT_EQ(cmd.sys_proc_attr->pdeathsig, SIGTERM);  // kept
  // CmdAsUser passes the gid on as a list of one.
  EXPECT_EQ(cmd.sys_proc_attr->credential->groups, (std::vector<gid_t>{1002}));

  CmdAsUserWithGroups(cmd, 1001, 1002, {5, 7});
  EXPECT_EQ(cmd.sys_proc_attr->credential->gid, 1002u);
  // The gid 1002 is not added to the list.
  EXPECT_EQ(cmd.sys_proc_attr->credential->groups, (std::vector<gid_t>{5, 7}));

  Command own;
  // Both ids match, so the helper returns before the attributes are created.
  SafeCmdAsUser(own, getuid(), getgid());
  EXPECT_FALSE(own.sys_proc_attr);
  // One differing id is enough. The ids are only recorded here, so the user need not exist.
  SafeCmdAsUser(own, getuid() + 1, getgid());
  ASSERT_TRUE(own.sys_proc_attr);
  EXPECT_EQ(own.sys_proc_attr->credential->uid, getuid() + 1);
}

TEST(ChildProcess, ChildRunsAsTheGivenUserWithDeathSignal) {
  if (geteuid() != 0) GTEST_SKIP() << "changing user needs root";
  Command cmd;
  CmdAsUserWithGroups(cmd, 65534, 65534, {65534, 100});
  // The expected "deathsig 9" also checks the order in the child, because a signal set before the
  // credential change would have been cleared.
  CmdKillOnExit(cmd, SIGKILL);
  // The kernel keeps supplementary groups sorted.
  EXPECT_EQ(CredentialsSeenByChild(*cmd.sys_proc_attr), "uid 65534 gid 65534 groups 100 65534 deathsig 9");
}

TEST(ChildProcess, UnprivilegedChildReportsTheFailedStep) {
  Command cmd;
  // setgroups is the first credential call, so its EPERM is the error reported.
  CmdAsUser(cmd, 0, 0);
  EXPECT_EQ(CredentialsSeenByChild(*cmd.sys_proc_attr, true), Sprintf("errno %d", EPERM));
}

TEST(ChildEnvironment, DropsOnlyExactNames) {
  // "USER=" goes although its value is empty, while "USER_X=y" stays because '_' follows the name.
  // The second filter minds case, so "halyard_x=2" stays.
  std::vector<std::string> env = {"HOME=/root", "HOMEDIR=x", "USER_X=y", "USER=", "PATH=/bin",
                                  "TMPDIR=/tmp", "LOGNAME=a", "USERNAME=b", "HALYARD_KEY=1", "halyard_x=2"};
  EXPECT_EQ(RemoveStandardEnvVars(env), (std::vector<std::string>{"HOMEDIR=x", "USER_X=y", "PATH=/bin",
                                                                  "HALYARD_KEY=1", "halyard_x=2"}));
  EXPECT_EQ(RemoveHalyardEnvVars(env),
            (std::vector<std::string>{"HOME=/root", "HOMEDIR=x", "USER_X=y", "USER=", "PATH=/bin", "TMPDIR=/tmp",
                                      "LOGNAME=a", "USERNAME=b", "halyard_x=2"}));
}

// Runs a child that ends as body decides and returns its wait status.
template <class F>
int WaitStatusOf(F body, int options = 0) {
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  // A stopped child still exists after the first wait, so it is killed and then reaped. Without
  // WUNTRACED, waitpid would not return for a child that only stops.
  if (options & WUNTRACED) {
    waitpid(pid, &status, WUNTRACED);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  } else {
    waitpid(pid, &status, 0);
  }
  return status;
}

TEST(ExitCodeFromError, ReportsExitSignalAndStop) {
  int exited = WaitStatusOf([] { _exit(3); });
  int killed = WaitStatusOf([] { raise(SIGKILL); });
  int stopped = WaitStatusOf([] { raise(SIGSTOP); }, WUNTRACED);
  struct Case {
    int status;
    int code;
    const char* text;
  } cases[] = {
      {exited, 3, "exit status 3"},
      {killed, 137, "signal: killed"},
      {stopped, -1, "stop signal: stopped (signal)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Error err = NewExitError(1, c.status);
    EXPECT_EQ(err.Message(), c.text);
    // A killed child gives 128 + 9 = 137 and a stopped one -1. The true says that the error did
    // carry a wait status.
    EXPECT_EQ(ExitCodeFromError(err), std::make_pair(c.code, true));
  }
}

TEST(ExitCodeFromError, IgnoresWrappedAndOtherErrors) {
  int exited = WaitStatusOf([] { _exit(3); });
  // The wrapped exit error is not looked into. The false tells this 0 from a real exit with code
  // 0.
  EXPECT_EQ(ExitCodeFromError(Errorf("job: %w", NewExitError(1, exited))), std::make_pair(0, false));
  EXPECT_EQ(ExitCodeFromError(errors::New("boom")), std::make_pair(0, false));
  EXPECT_EQ(ExitCodeFromError(Status()), std::make_pair(0, false));
}

TEST(SignalName, FollowsLinuxNumbering) {
  EXPECT_EQ(SignalName(0), "SIGNONE");
  EXPECT_EQ(SignalName(1), "SIGHUP");
  EXPECT_EQ(SignalName(9), "SIGKILL");
  EXPECT_EQ(SignalName(16), "SIGSTKFLT");
  EXPECT_EQ(SignalName(30), "SIGPWR");
  EXPECT_EQ(SignalName(31), "SIGSYS");
  // Names end at 31, and a number outside the table gives an empty string.
  EXPECT_EQ(SignalName(32), "");
  EXPECT_EQ(SignalName(-1), "");
  EXPECT_EQ(SignalName(SIGUSR1), "SIGUSR1");
}

}  // namespace
}  // namespace halyard::util
