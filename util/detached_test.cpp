#include "util/detached.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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

}  // namespace
}  // namespace halyard::util
