#include "util/resident.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace halyard::util {
namespace {

long residentKB() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string key;
  long kb = 0;
  while (in >> key) {
    if (key == "Rss:") {
      in >> kb;
      return kb;
    }
    in.ignore(4096, '\n');
  }
  return -1;
}

int twice(int x) { return 2 * x; }
int thrice(int x) { return 3 * x; }

// Pointers set by the loader: read-only once relocated, but not the file's
// bytes any more.
const char* const kNames[] = {"alpha", "beta"};
int (*const kCalls[])(int) = {twice, thrice};

TEST(ReleaseStartupPagesTest, CodeLeavesTheProcessAndRelocatedDataStays) {
  const long before = residentKB();
  EXPECT_GT(ReleaseStartupPages(), 0u);
  const long after = residentKB();
  EXPECT_LT(after, before);
  volatile int i = 1;
  EXPECT_STREQ(kNames[i], "beta");
  EXPECT_EQ(kCalls[i](5), 15);
  // What was let go comes back on use: the test goes on running its code.
  EXPECT_EQ(kCalls[i - 1](5), 10);
}

}  // namespace
}  // namespace halyard::util
