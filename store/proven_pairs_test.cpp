#include "store/internal/proven_pairs.h"

#include <gtest/gtest.h>

#include <string>

namespace halyard::store::internal {
namespace {

// A pair's digest is keyed with the cache's own secret: another cache, like
// another process, cannot make it.
TEST(ProvenPairsTest, DigestsAreKeyedPerCache) {
  ProvenPairs one(4), other(4);
  const std::string key = "abcdefghijklmnopqrstuvwxyz012345";
  const ProvenPairs::Digest d = one.Of(key, "$2a$10$hash");
  EXPECT_EQ(d, one.Of(key, "$2a$10$hash"));
  EXPECT_NE(d, one.Of(key, "$2a$10$hasi"));
  EXPECT_NE(d, one.Of(key.substr(1), "$2a$10$hash"));
  EXPECT_NE(d, other.Of(key, "$2a$10$hash"));
}

// Two generations of two: a pair in use moves to the newer generation and
// stays; one left unused goes after two more fill up.
TEST(ProvenPairsTest, KeepsTwoGenerationsAndThePairsInUse) {
  ProvenPairs pairs(2);
  const auto d = [&](const char* key) { return pairs.Of(key, "$2a$04$h"); };
  pairs.Insert(d("a"));
  pairs.Insert(d("b"));
  pairs.Insert(d("c"));
  EXPECT_TRUE(pairs.Contains(d("a")));
  pairs.Insert(d("e"));
  const struct {
    const char* key;
    bool kept;
  } cases[] = {{"a", true}, {"b", false}, {"c", true}, {"e", true}, {"never", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(pairs.Contains(d(c.key)), c.kept);
  }
}

}  // namespace
}  // namespace halyard::store::internal
