#include "proxy/internal/block_cache.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace halyard::proxy::internal {
namespace {

// A kept block comes back as it was given; one that went through the heap
// has the heap's own bookkeeping written over its first bytes.
void mark(void* p, uint64_t v) {
  auto* w = static_cast<uint64_t*>(p);
  w[0] = v;
  w[1] = ~v;
}
bool marked(void* p, uint64_t v) {
  auto* w = static_cast<uint64_t*>(p);
  return w[0] == v && w[1] == ~v;
}

TEST(BlockCacheTest, AGivenBlockServesOnlyATakeOfItsOwnSize) {
  std::thread([] {
    void* a = BlockCache::Take(4096);
    mark(a, 4096);
    BlockCache::Give(a, 4096);
    void* other = BlockCache::Take(4000);
    EXPECT_NE(other, a);
    EXPECT_EQ(BlockCache::Take(4096), a);
    EXPECT_TRUE(marked(a, 4096));
    BlockCache::Give(other, 4000);
    BlockCache::Give(a, 4096);
  }).join();
}

TEST(BlockCacheTest, AFullCacheLetsABlockGoInTurnAndLargeBlocksAreNotKept) {
  std::thread([] {
    std::vector<void*> blocks;
    for (size_t i = 0; i < 9; i++) {
      blocks.push_back(BlockCache::Take(1000 + i));
      mark(blocks.back(), i);
    }
    // The ninth takes the place of the first kept; the other eight stay.
    for (size_t i = 0; i < 9; i++) BlockCache::Give(blocks[i], 1000 + i);
    for (size_t i = 1; i < 9; i++) {
      EXPECT_EQ(BlockCache::Take(1000 + i), blocks[i]) << i;
      EXPECT_TRUE(marked(blocks[i], i)) << i;
    }
    for (size_t i = 1; i < 9; i++) BlockCache::Give(blocks[i], 1000 + i);

    void* big = BlockCache::Take(1 << 20);
    BlockCache::Give(big, 1 << 20);
    // Not kept, so it took no place from the small blocks.
    for (size_t i = 1; i < 9; i++) {
      EXPECT_EQ(BlockCache::Take(1000 + i), blocks[i]) << i;
      EXPECT_TRUE(marked(blocks[i], i)) << i;
    }
    for (size_t i = 1; i < 9; i++) BlockCache::Give(blocks[i], 1000 + i);
  }).join();
}

TEST(BlockCacheTest, EachThreadKeepsItsOwnBlocks) {
  void* mine = BlockCache::Take(2048);
  mark(mine, 2048);
  BlockCache::Give(mine, 2048);
  void* theirs = nullptr;
  std::thread([&] {
    theirs = BlockCache::Take(2048);
    BlockCache::Give(theirs, 2048);
  }).join();
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(BlockCache::Take(2048), mine);
  EXPECT_TRUE(marked(mine, 2048));
  BlockCache::Give(mine, 2048);
}

}  // namespace
}  // namespace halyard::proxy::internal
