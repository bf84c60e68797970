/*
 * Checks when a ThreadHandle calls its refresh function and whose count its copies use. Both tests
 * run on one thread with a local handle and move the generation by hand.
 */
#include "util/thread_handle.h"

#include <gtest/gtest.h>

namespace halyard::util {
namespace {

TEST(ThreadHandleTest, RefreshesOnlyWhenTheGenerationMoves) {
  auto first = std::make_shared<int>(1);
  auto second = std::make_shared<int>(2);
  std::shared_ptr<int> shared = first;
  uint64_t generation = 1;
  int refreshes = 0;
  // Reads the generation and pointer current at the call, so the steps below just assign to them.
  auto refresh = [&] {
    refreshes++;
    return std::pair{generation, shared};
  };
  ThreadHandle<int> h;
  EXPECT_EQ(h.Get(generation, refresh).get(), first.get());
  EXPECT_EQ(h.Get(generation, refresh).get(), first.get());
  EXPECT_EQ(refreshes, 1);
  shared = second;
  generation = 2;
  EXPECT_EQ(h.Get(generation, refresh).get(), second.get());
  EXPECT_EQ(refreshes, 2);
  // A null shared handle must empty the cached one as well.
  shared.reset();
  generation = 3;
  EXPECT_EQ(h.Get(generation, refresh), nullptr);
  EXPECT_EQ(refreshes, 3);
}

TEST(ThreadHandleTest, HandleKeepsTheObjectWithoutTouchingItsCount) {
  auto shared = std::make_shared<int>(7);
  ThreadHandle<int> h;
  std::shared_ptr<int> copy = h.Get(1, [&] { return std::pair{uint64_t{1}, shared}; });
  // This is 2: shared itself and the holder inside the handle. Further copies count in the
  // holder's block and leave it alone.
  const long counted = shared.use_count();
  std::shared_ptr<int> again = h.Get(1, [&] { return std::pair{uint64_t{1}, shared}; });
  EXPECT_EQ(shared.use_count(), counted);
  shared.reset();
  EXPECT_EQ(*again, 7);
}

}  // namespace
}  // namespace halyard::util
