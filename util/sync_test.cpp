/*
 * Runs real threads against both primitives, with short sleeps to make the waiting and the races
 * likely to happen.
 */
#include "util/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace halyard::util {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroupTest, WaitsForEveryWorker) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(Duration(0)));  // nothing outstanding
  std::atomic<int> finished{0};
  std::vector<std::thread> workers;
  // Counted before the threads start; otherwise Wait could see zero and return early.
  wg.Add(3);
  for (int i = 0; i < 3; i++) {
    workers.emplace_back([&, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(10 * (i + 1)));
      finished++;
      wg.Done();
    });
  }
  wg.Wait();
  // Each worker raises finished before Done, so a returned Wait implies all three.
  EXPECT_EQ(finished, 3);
  for (auto& t : workers) t.join();

  wg.Add();
  EXPECT_FALSE(wg.WaitFor(Duration(10ms)));
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(Duration(10ms)));
  EXPECT_THROW(wg.Done(), std::logic_error);
}

TEST(OnceTest, RunsOnceAndLosersWaitForTheWinner) {
  Once once;
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};
  std::atomic<int> sawUnfinished{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; i++) {
    callers.emplace_back([&] {
      once.Do([&] {
        runs++;
        // Keeps the winner busy while the other callers arrive; one that returned early would find
        // finished still false and be counted.
        std::this_thread::sleep_for(20ms);
        finished = true;
      });
      if (!finished) sawUnfinished++;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(sawUnfinished, 0);

  Once throwing;
  EXPECT_THROW(throwing.Do([] { throw std::runtime_error("x"); }), std::runtime_error);
  bool again = false;
  // The first call threw, yet it used up the single run.
  throwing.Do([&] { again = true; });
  EXPECT_FALSE(again);
}

}  // namespace
}  // namespace halyard::util
