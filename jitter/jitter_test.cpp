#include "jitter/jitter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "util/jitter_ticker.h"

namespace halyard::jitter {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(AddJitter, StaysBelowBasePlusJitter) {
  bool above_base = false;
  for (int i = 0; i < 1000; ++i) {
    Duration d = AddJitter(10s, 1s);
    ASSERT_GE(d, Duration(10s));
    ASSERT_LT(d, Duration(11s));
    above_base |= d > Duration(10s);
  }
  EXPECT_TRUE(above_base);
  EXPECT_EQ(AddJitter(10s, Duration(0)), Duration(10s));
  EXPECT_EQ(util::AddJitter(10s, Duration(-5)), Duration(10s));
}

class CountingRunner final : public Runner {
 public:
  void Run() override {
    if (runs++ == 0) first = Clock::now();
  }
  std::atomic<int> runs = 0;
  Clock::time_point first;
};

TEST(RunWithJitterTicker, RunsAtOnceThenPerTickUntilCancelled) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  CountingRunner r;
  auto start = Clock::now();
  std::thread loop([&, c = ctx] { DelayedRunWithJitterTicker(c, 200ms, 100ms, 20ms, r); });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.runs, 0);  // still in the delay
  std::this_thread::sleep_for(500ms);
  cancel();
  loop.join();
  auto stopped = Clock::now();
  EXPECT_GE(r.first - start, 200ms);
  // Once at 200 ms, then every 100-120 ms until 600 ms.
  EXPECT_GE(r.runs, 2);
  EXPECT_LE(r.runs, 5);
  EXPECT_LT(stopped - start, 900ms);
}

TEST(RunWithJitterTicker, CancelledDuringDelayNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  CountingRunner r;
  cancel();
  RunWithJitterTicker(ctx, 10ms, 1ms, r);
  DelayedRunWithJitterTicker(ctx, 10s, 10ms, 1ms, r);
  EXPECT_EQ(r.runs, 0);
}

TEST(JitterTicker, BufferedTickerKeepsOneTickAndClosesOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  const auto start = std::chrono::system_clock::now();
  auto ticker = util::NewJitterTicker(ctx, 30ms, 10ms);
  EXPECT_EQ(ticker->Cap(), 1u);
  std::this_thread::sleep_for(400ms);  // many periods, nobody receiving
  EXPECT_EQ(ticker->Len(), 1u);
  auto first = ticker->ReceiveFor(1s);
  ASSERT_TRUE(first.ok());
  // The tick of an early period is kept, not replaced by later ones.
  EXPECT_LT(*first.value - start, 200ms);
  cancel();
  // The thread may still hand over one tick before it sees the close.
  for (int i = 0; i < 3 && ticker->ReceiveFor(1s).status == util::RecvStatus::kValue; ++i) {
  }
  EXPECT_TRUE(ticker->Closed());
}

TEST(JitterTicker, UnbufferedTickerWaitsForTheReceiver) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  constexpr auto kBase = 100ms;
  auto ticker = newJitterTicker(ctx, kBase, 1ms);
  EXPECT_EQ(ticker->Cap(), 0u);
  std::this_thread::sleep_for(3 * kBase);
  EXPECT_EQ(ticker->Len(), 0u);  // the tick waits in the sender, not in a buffer
  // The first tick is handed over after this instant, and the next period
  // starts at the handover, so the second tick cannot come sooner than base
  // after it. A loaded machine only makes the gap longer; the millisecond
  // allows for clock rounding.
  const auto beforeFirst = Clock::now();
  auto first = ticker->ReceiveFor(1s);
  ASSERT_TRUE(first.ok());
  auto second = ticker->ReceiveFor(5s);
  ASSERT_TRUE(second.ok());
  EXPECT_GE(Clock::now() - beforeFirst, kBase - 1ms);
  cancel();
}

}  // namespace
}  // namespace halyard::jitter
