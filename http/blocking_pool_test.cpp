#include "http/internal/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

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

}  // namespace
}  // namespace halyard::http::internal
