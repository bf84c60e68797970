#include "util/detached.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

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

}  // namespace
}  // namespace halyard::util
