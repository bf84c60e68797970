/*
 * Runs the semaphore against real threads. One test records the peak number of holders; the others
 * hold the sole permit, sleep, and check that a second thread is still waiting until it is
 * released.
 */
#include "semaphore/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace halyard::semaphore {
namespace {

using namespace std::chrono_literals;

TEST(Semaphore, NeverLetsMoreThanItsSizeIn) {
  auto sem = NewSemaphore(3);
  std::atomic<int> inside = 0;
  std::atomic<int> most = 0;
  std::vector<std::thread> workers;
  for (int i = 0; i < 12; ++i) {
    workers.emplace_back([&] {
      auto permit = sem->Acquire();
      int now = ++inside;
      // A failed exchange reloads seen, so the loop ends once this count is stored or another
      // thread has stored one as high.
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      // Holding the permit a while makes the workers overlap; without it the peak could stay below
      // 3.
      std::this_thread::sleep_for(20ms);
      // Counted out before the release, or the next worker in could raise the count to 4.
      --inside;
      permit->Release();
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(most, 3);
}

TEST(Semaphore, AcquireWaitsForARelease) {
  auto sem = NewSemaphore(1);
  auto held = sem->Acquire();
  std::atomic<bool> got = false;
  std::thread waiter([&] {
    auto p = sem->Acquire();
    got = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got);
  held->Release();
  held->Release();  // a second release gives nothing back twice
  waiter.join();
  EXPECT_TRUE(got);
  // The waiter's permit went back when it was destroyed, and only one exists.
  auto a = sem->Acquire();
  std::atomic<bool> second = false;
  std::thread t([&] {
    auto b = sem->Acquire();
    second = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(second);
  // Destroying the permit releases it; joining first would hang.
  a.reset();
  t.join();
  EXPECT_TRUE(second);
}

TEST(Semaphore, SizeBelowOneActsAsOne) {
  auto sem = NewSemaphore(0);
  auto p = sem->Acquire();
  std::atomic<bool> got = false;
  std::thread t([&] {
    auto q = sem->Acquire();
    got = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got);
  p->Release();
  t.join();
  EXPECT_TRUE(got);
}

}  // namespace
}  // namespace halyard::semaphore
