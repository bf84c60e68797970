#include <dirent.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <thread>

#include "http/server.h"

namespace halyard::http {
namespace {

int threadCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  ::closedir(d);
  return n;
}

// A server pinned to a few cores runs as many I/O threads as it may use,
// not one per core of the machine; the pool's threads start on demand.
TEST(Runtime, StartsOneIOThreadPerCPUTheProcessMayUse) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 3) GTEST_SKIP() << "needs 3 CPUs";
  for (int cpus : {1, 3}) {
    SCOPED_TRACE(cpus);
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int i = 0, taken = 0; i < CPU_SETSIZE && taken < cpus; i++) {
      if (CPU_ISSET(i, &all)) {
        CPU_SET(i, &some);
        taken++;
      }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
    const int before = threadCount();
    {
      // No room to grow: the pool starts no thread of its own up front.
      auto runtime = NewRuntime(0, cpus);
      EXPECT_EQ(threadCount() - before, cpus);
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  }
}

}  // namespace
}  // namespace halyard::http
