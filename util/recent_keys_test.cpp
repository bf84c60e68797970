#include "util/recent_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace halyard::util {
namespace {

TEST(RecentKeysTest, FindsKeptValuesAndDropsTheOldestOfEight) {
  RecentKeys<std::string, int> kept;
  // An empty slot must not match the empty key.
  EXPECT_EQ(kept.Find(std::string_view("")), nullptr);
  for (int i = 0; i < 8; ++i) kept.Put("k" + std::to_string(i), i);
  for (int i = 0; i < 8; ++i) {
    const int* v = kept.Find(std::string_view("k" + std::to_string(i)));
    ASSERT_NE(v, nullptr) << i;
    EXPECT_EQ(*v, i);
  }
  EXPECT_EQ(kept.Find(std::string_view("k8")), nullptr);

  // A ninth key takes the oldest slot; the other seven stay, hits or not.
  EXPECT_EQ(kept.Put("k8", 8), 8);
  EXPECT_EQ(kept.Find(std::string_view("k0")), nullptr);
  ASSERT_NE(kept.Find(std::string_view("k8")), nullptr);
  EXPECT_EQ(*kept.Find(std::string_view("k8")), 8);
  ASSERT_NE(kept.Find(std::string_view("k1")), nullptr);
  kept.Put("k9", 9);
  EXPECT_EQ(kept.Find(std::string_view("k1")), nullptr);
  EXPECT_NE(kept.Find(std::string_view("k2")), nullptr);
}

}  // namespace
}  // namespace halyard::util
