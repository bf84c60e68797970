#include "util/same_text.h"

#include <string>

#include <gtest/gtest.h>

namespace halyard::util {
namespace {

TEST(SameTextTest, EveryByteOfEveryLengthCounts) {
  // Empty, short and cookie-sized texts; a longer one differs only past
  // the shorter's end.
  for (size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 44, 63, 64, 65, 80, 130}) {
    const std::string a(n, 'x');
    EXPECT_TRUE(SameText(a, a)) << n;
    EXPECT_FALSE(SameText(a, a + "x")) << n;
    for (size_t at = 0; at < n; at++) {
      std::string b = a;
      b[at] = 'y';
      EXPECT_FALSE(SameText(a, b)) << n << " at " << at;
    }
  }
}

}  // namespace
}  // namespace halyard::util
