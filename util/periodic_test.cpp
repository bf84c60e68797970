/*
 * Runs the loops on real threads with short real periods. Conditions that depend on scheduling are
 * polled until they hold, and plain sleeps give a loop the time to do what it must not do. The
 * tests cancel one loop among many, hold a pass past its period, and join while a pass is under
 * way.
 */
#include "util/periodic.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace halyard::util {
namespace {

using namespace std::chrono_literals;

// Polls up to 400 times, 5 ms apart, so a failing condition costs two seconds or more. The last
// call catches one that came true during the final sleep.
template <class F>
bool eventually(F&& ok) {
  for (int i = 0; i < 400; i++) {
    if (ok()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return ok();
}

TEST(PeriodicLoops, LoopsRunOnNamedThreadsThatLeaveWhenIdleAndEachEndsWithItsContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto [other, cancelOther] = WithCancel(Context::Background());
  PeriodicLoops loops("halyard-test", 100ms);
  constexpr int kLoops = 20;
  std::atomic<int> passes[kLoops] = {};
  std::mutex mu;
  std::set<std::string> names;
  for (int i = 0; i < kLoops; i++) {
    // Loop 0 alone gets the other context, so cancelling that one must leave loops 1 to 19
    // running.
    loops.Start(i == 0 ? other : ctx, Duration(20ms), Duration(5ms), true, [&, i] {
      // A Linux thread name has at most 15 characters and a NUL, so 16 bytes hold it whole.
      char buf[16] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      std::lock_guard lock(mu);
      names.insert(buf);
      passes[i]++;
    });
  }
  ASSERT_TRUE(eventually([&] { return passes[0] >= 3 && passes[kLoops - 1] >= 3; }));
  EXPECT_EQ(names, std::set<std::string>{"halyard-test"});
  cancelOther();
  std::this_thread::sleep_for(30ms);  // a pass already handed over may still run
  const int stopped = passes[0];
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(passes[0], stopped);
  EXPECT_GT(passes[1], 3);  // the others go on
  cancel();
  EXPECT_TRUE(eventually([&] { return loops.Threads() == 0; }));
  loops.Join();
}

TEST(PeriodicLoops, WaitsAPeriodFirstUnlessAtStartAndKeepsOnePeriodThatEndsDuringAPass) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  PeriodicLoops loops;
  std::atomic<int> late{0};
  const auto start = std::chrono::steady_clock::now();
  std::atomic<std::chrono::steady_clock::duration> first{};
  loops.Start(ctx, Duration(100ms), Duration(0), false, [&] {
    // late++ yields the old value, so the first pass alone records its time.
    if (late++ == 0) first = std::chrono::steady_clock::now() - start;
  });
  // A pass of 250 ms over periods of 50 ms: the periods ending during it
  // make one more pass right after, not five; the one after that waits its
  // period again.
  std::atomic<int> slow{0};
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> passes;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  loops.Start(ctx, Duration(50ms), Duration(0), true, [&, released] {
    {
      std::lock_guard lock(mu);
      passes.push_back(std::chrono::steady_clock::now());
    }
    if (slow++ == 0) released.wait();
  });
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(slow, 1);
  release.set_value();
  ASSERT_TRUE(eventually([&] { return slow >= 3; }));
  {
    std::lock_guard lock(mu);
    // passes[0] is the held pass and passes[1] the one kept for it, so this gap is the first to
    // span a full period again. 40 ms leaves some slack under the 50.
    EXPECT_GE(passes[2] - passes[1], 40ms);
  }
  ASSERT_TRUE(eventually([&] { return late >= 1; }));
  EXPECT_GE(first.load(), 100ms);
  cancel();
  loops.Join();
}

TEST(PeriodicLoops, JoinWaitsForThePassUnderWayAndReleasesItsCaptures) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto held = std::make_shared<int>(7);
  std::atomic<bool> inPass{false}, finished{false};
  {
    PeriodicLoops loops;
    loops.Start(ctx, Duration(1h), Duration(0), true, [&, held] {
      inPass = true;
      ctx.Wait(Duration(5s));
      // Keeps the pass busy after its wait, so that finished is true below because Join waited for
      // it.
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
    ASSERT_TRUE(eventually([&] { return inPass.load(); }));
    cancel();
    loops.Join();
    EXPECT_TRUE(finished);
    // Checked while loops still exists: it is Join, not the destructor, that must have dropped the
    // captured copy.
    EXPECT_EQ(held.use_count(), 1);
  }
}

}  // namespace
}  // namespace halyard::util
