#include "util/detached.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <system_error>
#include <thread>

namespace halyard::util {
namespace {

using namespace std::chrono_literals;

TEST(Detached, TheWaitEndsWithTheLastThreadOrAtItsLimit) {
  EXPECT_TRUE(WaitDetached(0ns));
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> finished = 0;
  for (int i = 0; i < 3; i++) {
    Detach([gate, &finished] {
      gate.wait();
      finished++;
    });
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitDetached(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  release.set_value();
  EXPECT_TRUE(WaitDetached(10s));
  EXPECT_EQ(finished.load(), 3);
}

TEST(Detached, TheStopSignalEndsTheWaitsOfEveryContextMadeWithIt) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [before, endBefore] = WithStopSignal(parent);
  auto [finished, endFinished] = WithStopSignal(parent);
  endFinished();
  EXPECT_TRUE(finished.Done());
  // A thread handed over is waited for like one of Detach's.
  JoinLater(std::thread([ctx = before] { ctx.Wait(); }));
  EXPECT_FALSE(WaitDetached(20ms));
  EXPECT_FALSE(before.Done());

  StopDetached();
  StopDetached();
  EXPECT_TRUE(StopSignal().Done());
  EXPECT_TRUE(before.Done());
  EXPECT_TRUE(WaitDetached(10s));
  EXPECT_FALSE(parent.Done());
  // Work that starts after the signal is stopped from the start.
  auto [after, endAfter] = WithStopSignal(parent);
  EXPECT_TRUE(after.Done());
  endBefore();
  endAfter();
  cancelParent();
}

// The exit status of a run that fails a thread's creation: 0 when the
// creation threw, the handed-over thread was joined at once and nothing
// stayed counted.
int runWithoutRoomForAThread() {
  std::atomic<bool> handedOverEnded = false;
  std::thread handedOver([&] {
    std::this_thread::sleep_for(50ms);
    handedOverEnded = true;
  });
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  rlimit old{};
  ::getrlimit(RLIMIT_AS, &old);
  // Room for small blocks, none for a new thread's stack.
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (1 << 20);
  ::setrlimit(RLIMIT_AS, &tight);
  bool threw = false;
  try {
    Detach([] {});
  } catch (const std::system_error&) {
    threw = true;
  }
  JoinLater(std::move(handedOver));
  const bool joinedAtOnce = handedOverEnded.load();
  ::setrlimit(RLIMIT_AS, &old);
  const bool none = WaitDetached(0ns);
  std::fprintf(stderr, "threw=%d joined=%d waited=%d\n", threw, joinedAtOnce, none);
  return threw && joinedAtOnce && none ? 0 : 1;
}

// As above, once refused: 0 when the work never ran and the handed-over
// thread was joined at once.
int runRefused() {
  RefuseDetached();
  std::atomic<bool> ran = false;
  Detach([&] { ran = true; });
  std::atomic<bool> handedOverEnded = false;
  JoinLater(std::thread([&] {
    std::this_thread::sleep_for(50ms);
    handedOverEnded = true;
  }));
  const bool joinedAtOnce = handedOverEnded.load();
  // A thread that is handed over from inside itself, as an owner whose
  // last reference goes on its own thread does.
  std::atomic<bool> selfHandedOver = false;
  std::promise<std::thread> self;
  auto selfFuture = self.get_future();
  std::thread itself([&] {
    JoinLater(selfFuture.get());
    selfHandedOver = true;
  });
  self.set_value(std::move(itself));
  const bool none = WaitDetached(0ns);
  std::this_thread::sleep_for(50ms);
  std::fprintf(stderr, "ran=%d joined=%d waited=%d self=%d\n", ran.load(), joinedAtOnce, none, selfHandedOver.load());
  return !ran && joinedAtOnce && none && selfHandedOver ? 0 : 1;
}

// Each runs in a fresh process: the refusal lasts for the process, and an
// earlier test's ended threads would leave stacks to reuse.
TEST(Detached, AThreadThatCannotBeMadeIsNeitherCountedNorLost) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's shadow memory defeats an address space limit";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(runWithoutRoomForAThread()), ::testing::ExitedWithCode(0), "threw=1 joined=1 waited=1");
}

TEST(Detached, NothingStartsOnceRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(runRefused()), ::testing::ExitedWithCode(0), "ran=0 joined=1 waited=1 self=1");
}

}  // namespace
}  // namespace halyard::util
