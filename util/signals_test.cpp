#include "util/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace halyard::util::signals {
namespace {

using namespace std::chrono_literals;

// Each scenario runs in a fresh copy of the test binary (a threadsafe death
// test), so the mask is set before any thread exists, as main does, and the
// other tests keep their default signal handling.
[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "FAILED: %s\n", why.c_str());
  std::_Exit(1);
}

void expectSignal(const std::shared_ptr<Channel<int>>& ch, int want) {
  auto r = ch->ReceiveFor(Duration(5s));
  if (!r.ok()) fail("no signal " + std::to_string(want) + " delivered");
  if (*r.value != want) fail("got signal " + std::to_string(*r.value));
}

void expectNothing(const std::shared_ptr<Channel<int>>& ch) {
  auto r = ch->ReceiveFor(Duration(100ms));
  if (r.ok()) fail("unexpected signal " + std::to_string(*r.value));
}

void start() {
  BlockProcessSignals();
  if (!StartSignalThread()) fail("signal thread did not start");
  if (!StartSignalThread()) fail("second start failed");
}

class SignalsTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SignalsTest, DeliversSubscribedSignalsToEachSubscriber) {
  EXPECT_EXIT(
      {
        start();
        auto hup = MakeChannel<int>(4);
        auto all = MakeChannel<int>(4);
        Notify(hup, {SIGHUP});
        Notify(all, {});
        kill(getpid(), SIGHUP);
        expectSignal(hup, SIGHUP);
        expectSignal(all, SIGHUP);
        kill(getpid(), SIGUSR1);
        expectSignal(all, SIGUSR1);
        expectNothing(hup);
        Notify(hup, {SIGUSR2});  // adds to the subscription
        kill(getpid(), SIGUSR2);
        expectSignal(hup, SIGUSR2);
        expectSignal(all, SIGUSR2);
        Stop(hup);
        kill(getpid(), SIGHUP);
        expectSignal(all, SIGHUP);
        expectNothing(hup);
        StopSignalThread();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SignalsTest, HandlersRunForTheirSignalsAndStoppingOneWaitsForItsCall) {
  EXPECT_EXIT(
      {
        start();
        auto seen = MakeChannel<int>(4);
        std::atomic<bool> slowDone = false;
        const uint64_t quick = Handle({SIGHUP}, [&](int sig) { seen->TrySend(sig); });
        const uint64_t slow = Handle({SIGUSR1}, [&](int sig) {
          seen->TrySend(sig);
          std::this_thread::sleep_for(300ms);
          slowDone = true;
        });
        kill(getpid(), SIGHUP);
        expectSignal(seen, SIGHUP);
        kill(getpid(), SIGUSR1);
        expectSignal(seen, SIGUSR1);
        StopHandler(slow);  // the call under way ends first
        if (!slowDone) fail("StopHandler returned while its handler ran");
        StopHandler(quick);
        kill(getpid(), SIGHUP);
        kill(getpid(), SIGUSR1);
        expectNothing(seen);
        StopSignalThread();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SignalsTest, UnwantedSignalsAreDroppedNotFatal) {
  EXPECT_EXIT(
      {
        start();
        // No subscriber at all: terminate and interrupt do not end the process.
        kill(getpid(), SIGTERM);
        kill(getpid(), SIGINT);
        // SIGPIPE is ignored: writing to a closed pipe fails with EPIPE.
        int fds[2];
        if (pipe(fds) != 0) fail("pipe");
        close(fds[0]);
        if (write(fds[1], "x", 1) != -1) fail("write to closed pipe succeeded");

        // A full channel misses the signal; the other subscriber still gets it.
        auto small = MakeChannel<int>(1);
        auto witness = MakeChannel<int>(4);
        Notify(small, {SIGUSR1, SIGUSR2});
        Notify(witness, {SIGUSR1, SIGUSR2});
        kill(getpid(), SIGUSR1);
        expectSignal(witness, SIGUSR1);
        kill(getpid(), SIGUSR2);
        expectSignal(witness, SIGUSR2);
        expectSignal(small, SIGUSR1);
        expectNothing(small);
        StopSignalThread();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace halyard::util::signals
