#include "http/internal/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

namespace halyard::http::internal {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPoolTest, GrowsWhileAllAreBusyUpToTheBoundAndIdleExtrasLeave) {
  BlockingPool pool(1, 3, 100ms);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> running{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 5; i++) {
    pool.Run([&, gate] {
      running++;
      gate.wait();
      finished++;
    });
  }
  for (int i = 0; i < 100 && running < 3; i++) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  // Three run at once; the other two wait for a free thread.
  EXPECT_EQ(running, 3);
  EXPECT_EQ(pool.Threads(), 3);
  release.set_value();
  for (int i = 0; i < 200 && finished < 5; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finished, 5);
  for (int i = 0; i < 100 && pool.Threads() > 1; i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pool.Threads(), 1);
  // The pool still runs work after its extras left.
  std::promise<int> answer;
  pool.Run([&] { answer.set_value(42); });
  EXPECT_EQ(answer.get_future().get(), 42);
}

TEST(BlockingPoolTest, GrowsOnlyForAJobThatWaitedWhileEveryThreadWasBusy) {
  BlockingPool pool(1, 4, 1min, 100ms);
  // Short jobs queued behind each other are no reason for more threads.
  std::atomic<int> done{0};
  for (int i = 0; i < 200; i++) {
    pool.Run([&] {
      std::this_thread::sleep_for(100us);
      done++;
    });
  }
  for (int i = 0; i < 300 && done < 200; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done, 200);
  EXPECT_EQ(pool.Threads(), 1);

  // A stuck thread: the next job starts on a new one once it has waited.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  pool.Run([gate] { gate.wait(); });
  std::atomic<bool> ran{false};
  auto queued = std::chrono::steady_clock::now();
  pool.Run([&] { ran = true; });
  for (int i = 0; i < 300 && !ran; i++) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ran);
  EXPECT_GE(std::chrono::steady_clock::now() - queued, 100ms);
  EXPECT_EQ(pool.Threads(), 2);
  release.set_value();
}

// A thread busy on the CPU is not stuck: a job queued behind it waits for
// the starved limit (25 x growAfter), while one queued behind a sleeping
// thread gets a new thread after growAfter.
TEST(BlockingPoolTest, GrowsEarlyOnlyBehindASleepingThread) {
  using Clock = std::chrono::steady_clock;
  for (bool spin : {true, false}) {
    SCOPED_TRACE(spin ? "spinning" : "sleeping");
    BlockingPool pool(1, 2, 1min, 20ms);
    std::atomic<bool> release{false};
    std::atomic<bool> started{false};
    pool.Run([&] {
      started = true;
      while (!release) {
        if (!spin) std::this_thread::sleep_for(1ms);
      }
    });
    for (int i = 0; i < 200 && !started; i++) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(started);
    std::atomic<bool> ran{false};
    const auto queued = Clock::now();
    pool.Run([&] { ran = true; });
    for (int i = 0; i < 400 && !ran; i++) std::this_thread::sleep_for(5ms);
    const auto waited = Clock::now() - queued;
    EXPECT_TRUE(ran);
    EXPECT_EQ(pool.Threads(), 2);
    if (spin) {
      EXPECT_GE(waited, 500ms);
    } else {
      EXPECT_LT(waited, 400ms);
    }
    release = true;
  }
}

// Jobs that come one at a time go to the thread that waited last, which is
// still warm, instead of waking each idle thread in turn.
TEST(BlockingPoolTest, OneJobAtATimeKeepsToOneThread) {
  BlockingPool pool(3, 3);
  {
    // Three threads, all busy at once, then all idle.
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> running{0};
    for (int i = 0; i < 3; i++) {
      pool.Run([&, gate] {
        running++;
        gate.wait();
      });
    }
    for (int i = 0; i < 100 && running < 3; i++) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(running, 3);
    release.set_value();
  }
  std::set<std::thread::id> used;
  for (int i = 0; i < 20; i++) {
    // Until the last thread waits again: on a loaded host it may not have yet.
    for (int j = 0; j < 400 && pool.Waiting() < 3; j++) std::this_thread::sleep_for(5ms);
    std::promise<std::thread::id> ran;
    pool.Run([&] { ran.set_value(std::this_thread::get_id()); });
    used.insert(ran.get_future().get());
  }
  EXPECT_EQ(used.size(), 1u);
  EXPECT_EQ(pool.Threads(), 3);
}

}  // namespace
}  // namespace halyard::http::internal
