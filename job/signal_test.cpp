/*
 * Exercises signalling, descent checks and the stoppers against real processes. A fixture starts a
 * shell with a sleeping child, giving a known chain of test process, shell and sleep. Tests that
 * reap the shell themselves set its pid to -1, so the fixture's cleanup neither signals nor waits
 * for it again.
 */
#include "job/signal.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "job/manager.h"
#include "job/stopper.h"
#include "util/child_process.h"
#include "util/exit_status.h"
#include "util/spawn.h"
#include "zqlog/debug_logger.h"

namespace halyard::job {
namespace {

// A /bin/sh child that starts a grandchild and prints its pid.
struct family {
  pid_t child = -1;
  int64_t grandchild = -1;
  family() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    util::Command cmd{"/bin/sh", {"/bin/sh", "-c", "sleep 30 & echo $!; wait"}, {}, {}, std::nullopt};
    util::SpawnFiles files;
    files.stdout_fd = fds[1];
    auto pid = util::Spawn(cmd, files);
    ::close(fds[1]);
    EXPECT_TRUE(pid);
    child = *pid;
    char buf[32] = {};
    // One read is enough for the short line. Reading to end of file would hang for up to 30
    // seconds, since sleep inherits the pipe's write end. The spare byte keeps buf terminated for
    // atoll.
    const ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    EXPECT_GT(n, 0);
    grandchild = n > 0 ? std::atoll(buf) : -1;
  }
  ~family() {
    // Never kill(-1): that would signal every process we may signal.
    if (grandchild > 1) ::kill(static_cast<pid_t>(grandchild), SIGKILL);
    if (child > 1) {
      ::kill(child, SIGKILL);
      (void)util::Wait(child);
    }
  }
};

TEST(SignalTest, DescentAndSignals) {
  family f;
  EXPECT_TRUE(descendsFrom(f.child, ::getpid()));
  EXPECT_TRUE(descendsFrom(f.grandchild, ::getpid()));
  EXPECT_TRUE(descendsFrom(f.grandchild, f.child));
  // Descent runs one way only, so the same pair reversed must fail.
  EXPECT_FALSE(descendsFrom(f.child, f.grandchild));
  EXPECT_FALSE(descendsFrom(1, ::getpid()));
  EXPECT_FALSE(descendsFrom(0, ::getpid()));

  ASSERT_TRUE(SignalPid(f.child, SIGKILL));
  // The wait must come before the probe below: a killed but unreaped child still has its pid, and
  // signal 0 would succeed. The code 137 is 128 plus SIGKILL's 9.
  auto st = util::Wait(f.child);
  EXPECT_EQ(util::ExitCodeFromError(st).first, 137);
  auto gone = SignalPid(f.child, 0);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "os: process already finished");
  f.child = -1;
}

TEST(SignalTest, CommunicatePIDSendsTheIdOrTheError) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // Big-endian, so the last two bytes give 0x30 * 256 + 0x39 = 12288 + 57.
  const unsigned char be[8] = {0, 0, 0, 0, 0, 0, 0x30, 0x39};  // 12345
  ASSERT_EQ(::write(sv[1], be, 8), 8);
  util::Channel<int64_t> pidc(1);
  util::Channel<Error> errc(1);
  CommunicatePID(sv[0], pidc, errc);
  auto got = pidc.ReceiveFor(std::chrono::seconds(1));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got.value, 12345);

  ::close(sv[1]);  // closed before 8 more bytes: an error at once
  CommunicatePID(sv[0], pidc, errc);
  auto err = errc.ReceiveFor(std::chrono::seconds(1));
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(err.value->Message(), "the session helper reported no process id");
  ::close(sv[0]);
}

TEST(StopperTest, SignalsOnlyProcessesOfThisServer) {
  auto debug = zqlog::NewDebugLogger(39);
  std::vector<int64_t> signalled;
  // Stands in for the real signaller, so the test can show that none was sent without risking a
  // stray process.
  auto recording = [&](int64_t pid, int) {
    signalled.push_back(pid);
    return Status{};
  };
  store::JobRecord stale;
  stale.PPid = store::NullInt64{1, true};  // after a restart: some other process
  // Declining to signal still counts as success, both for a foreign pid and for a record with no
  // pid set.
  ASSERT_TRUE(NewNativeStopper(recording)->Stop(*debug, stale));
  store::JobRecord none;
  ASSERT_TRUE(NewNativeStopper(recording)->Stop(*debug, none));
  EXPECT_TRUE(signalled.empty());

  family f;
  store::JobRecord ours;
  ours.PPid = store::NullInt64{f.child, true};
  // No signaller is passed here, so the default one really kills the shell, as the exit code
  // shows.
  ASSERT_TRUE(NewNativeStopper()->Stop(*debug, ours));
  EXPECT_EQ(util::ExitCodeFromError(util::Wait(f.child)).first, 137);
  f.child = -1;
}

TEST(StopperTest, TerminateKillsTheContentProcessOfOurChildOnly) {
  family f;
  auto m = NewManager(nullptr, nullptr, "/nonexistent");
  // Each of these two calls has one pid outside the family, first as the parent and then as the
  // content process; either must be enough to leave sleep running.
  m->Terminate(1, f.grandchild, 7, store::storetypes::VariantId(0), store::storetypes::BundleId(0));
  m->Terminate(f.child, 1, 7, store::storetypes::VariantId(0), store::storetypes::BundleId(0));
  EXPECT_EQ(::kill(static_cast<pid_t>(f.grandchild), 0), 0);  // still there

  m->Terminate(f.child, f.grandchild, 7, store::storetypes::VariantId(0), store::storetypes::BundleId(0));
  // The shell's wait returns once its grandchild is gone, and the shell exits.
  auto st = util::Wait(f.child);
  // Success also shows that the shell itself was not signalled: it ended normally after its wait,
  // where a kill would have given a failure status.
  EXPECT_TRUE(st) << st.error().Message();
  f.child = -1;
}

}  // namespace
}  // namespace halyard::job
