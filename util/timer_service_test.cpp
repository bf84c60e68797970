#include "util/timer_service.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace halyard::util {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Threads of this process now.
int threadCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  ::closedir(d);
  return n;
}

TEST(TimerService, RunsActionsInTheOrderOfTheirDeadlinesOnOneThreadStartingNone) {
  auto timers = NewTimerService();
  const int before = threadCount();
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread::id> ran;
  std::promise<void> last;
  const auto start = Clock::now();
  // Armed in the reverse order of their deadlines, far enough apart that a
  // preempted arming loop cannot swap two of them.
  for (int i = 99; i >= 0; i--) {
    timers->After(Duration(std::chrono::milliseconds(100 + 10 * i)), [&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
      ran.push_back(std::this_thread::get_id());
      if (i == 99) last.set_value();
    });
  }
  EXPECT_EQ(threadCount(), before);
  ASSERT_EQ(last.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_GE(Clock::now() - start, 1089ms);
  std::lock_guard lock(mu);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; i++) EXPECT_EQ(order[static_cast<size_t>(i)], i);
  for (const auto& id : ran) EXPECT_EQ(id, ran.front());
  EXPECT_NE(ran.front(), std::this_thread::get_id());
}

TEST(TimerService, CancelStopsTheActionAndReleasesItsCapturesAtOnce) {
  auto timers = NewTimerService();
  auto captured = std::make_shared<int>(0);
  std::weak_ptr<int> watch = captured;
  std::atomic<int> runs = 0;
  auto c = timers->After(Duration(std::chrono::hours(1)), [captured = std::move(captured), &runs] { ++runs; });
  c->Cancel();
  c->Cancel();  // a second cancel is harmless
  const auto deadline = Clock::now() + 2s;
  while (!watch.expired() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(runs, 0);
}

TEST(TimerService, ActionRunsHoldingTheLockAndACancelUnderTheLockWins) {
  auto timers = NewTimerService();
  std::mutex lock;
  std::promise<bool> held;
  timers->AfterLocked(Duration(std::chrono::milliseconds(20)), lock, [&] { held.set_value(!lock.try_lock()); });
  auto f = held.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get());

  // The timer fires while the caller holds the lock: other timers still
  // run meanwhile, and the caller cancels before letting the lock go, so
  // the action must not run.
  std::atomic<int> runs = 0;
  std::promise<void> other;
  lock.lock();
  auto c = timers->AfterLocked(Duration(std::chrono::milliseconds(1)), lock, [&] { ++runs; });
  timers->After(Duration(std::chrono::milliseconds(50)), [&] { other.set_value(); });
  EXPECT_EQ(other.get_future().wait_for(5s), std::future_status::ready);
  c->Cancel();
  lock.unlock();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs, 0);
}

TEST(TimerService, AnActionThatThrowsDoesNotStopTheService) {
  auto timers = NewTimerService();
  std::promise<void> next;
  timers->After(Duration(), [] { throw std::runtime_error("boom"); });
  timers->After(Duration(std::chrono::milliseconds(5)), [&] { next.set_value(); });
  EXPECT_EQ(next.get_future().wait_for(5s), std::future_status::ready);
}

// The process's service stays stopped once stopped, so this runs in a child
// of its own: the other tests of this binary still have theirs.
TEST(TimerService, StoppingTheProcessServiceWaitsForTheRunningActionAndDropsTheRest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int before = threadCount();
        std::promise<void> began;
        std::atomic<bool> finished = false;
        std::atomic<int> later = 0;
        Timers().After(Duration(), [&] {
          began.set_value();
          std::this_thread::sleep_for(100ms);
          finished = true;
        });
        Timers().After(Duration(std::chrono::milliseconds(150)), [&] { later++; });
        if (began.get_future().wait_for(5s) != std::future_status::ready) std::_Exit(2);
        StopTimers();
        if (!finished.load()) std::_Exit(3);
        if (threadCount() != before) std::_Exit(4);
        Timers().After(Duration(), [&] { later++; });
        std::this_thread::sleep_for(300ms);
        if (later.load() != 0) std::_Exit(5);
        StopTimers();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace halyard::util
