/*
 * Checks the timer with real delays and threads: an action that runs, one cancelled early and one
 * cancelled after its timer expired. The actions capture locals by reference, so each test calls
 * Wait before those go out of scope.
 */
#include "util/delayed_action.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace halyard::util {
namespace {

using namespace std::chrono_literals;

TEST(DelayedAction, RunsAfterTheDelayHoldingTheLock) {
  std::mutex lock;
  std::atomic<bool> held = false;
  auto start = std::chrono::steady_clock::now();
  auto action = NewDelayedAction(150ms, lock, [&] { held = !lock.try_lock(); });
  action->Wait();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_TRUE(held);
  EXPECT_TRUE(lock.try_lock());  // released afterwards
  lock.unlock();
}

TEST(DelayedAction, CancelBeforeTheDelayPreventsTheAction) {
  std::mutex lock;
  std::atomic<int> runs = 0;
  // The delay is far above the one-second bound below, so a quick return from Wait can only come
  // from the cancellation.
  auto action = NewDelayedAction(10s, lock, [&] { ++runs; });
  auto start = std::chrono::steady_clock::now();
  action->Cancel();
  action->Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  action->Cancel();  // a second cancel is harmless
  EXPECT_EQ(runs, 0);
}

TEST(DelayedAction, CancelUnderTheLockWinsOverAnExpiredTimer) {
  std::mutex lock;
  std::atomic<int> runs = 0;
  // Held before the timer starts, so the action's thread cannot get past its lock until the
  // cancellation is in place.
  lock.lock();
  auto action = NewDelayedAction(1ms, lock, [&] { ++runs; });
  std::this_thread::sleep_for(100ms);  // the timer fired; the task waits for the lock
  action->Cancel();
  lock.unlock();
  action->Wait();
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace halyard::util
