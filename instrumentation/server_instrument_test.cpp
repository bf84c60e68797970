/*
 * Drives ServerInstrument against a real instrumentation store and reads the records back to check
 * them. The cases are a clean stop with and without heartbeats, a start after a run that never
 * recorded its exit, and a start that is refused because two runs are active. Log messages are
 * captured, as they show which of the two closing paths ran.
 */
#include "instrumentation/server_instrument.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "instrumentation/test_support.h"
#include "zqlog/capturing_logger.h"

namespace halyard::instrumentation {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

class ServerInstrumentTest : public testing::InstrumentationTest {
 protected:
  std::shared_ptr<zqlog::CapturingLogger> logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
};

// Both rounds use the same host, so the second Startup also relies on the first round having
// closed its run.
TEST_P(ServerInstrumentTest, HeartbeatsAreRecordedAndACleanStopClosesTheRunBeforeJoinReturns) {
  for (bool beating : {true, false}) {
    SCOPED_TRACE(beating ? "heartbeat" : "heartbeat 0");
    auto [ctx, cancel] = WithCancel(Context::Background());
    // A null channel stands for heartbeats being off; the exit must be recorded all the same.
    TickChannel tick = beating ? util::MakeChannel<Time>(1) : nullptr;
    ServerInstrument si(ctx, logger_, istore_, tick, "node-a");
    ASSERT_TRUE(si.Startup());
    const int64_t id = store::GetCurrentServerUptimeId(*istore_);
    auto session = store::BriscaSessionStarted(*istore_, {}, 7, testing::kApp);
    ASSERT_TRUE(session);
    const auto started = store::testing::ValueOf(store::GetServerUptimeForId(*istore_, id));
    if (beating) {
      std::this_thread::sleep_for(1100ms);  // a later second than the start
      tick->Send(std::chrono::system_clock::now());
      // The worker stores the heartbeat in its own thread, so the record is polled for up to 200
      // times 10 ms, about two seconds.
      for (int i = 0; i < 200; i++) {
        if (store::testing::ValueOf(store::GetServerUptimeForId(*istore_, id)).LastHeartbeat > started.LastHeartbeat) {
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_GT(store::testing::ValueOf(store::GetServerUptimeForId(*istore_, id)).LastHeartbeat,
                started.LastHeartbeat);
    }
    // Must come before Join: the worker leaves only when the context ends, so Join would otherwise
    // block forever.
    cancel();
    si.Join();
    auto run = store::testing::ValueOf(store::GetServerUptimeForId(*istore_, id));
    EXPECT_TRUE(run.ExitedNormally);
    EXPECT_FALSE(store::testing::ValueOf(store::GetServerUptimeActive(*istore_, "node-a")).has_value());
    EXPECT_TRUE(store::testing::ValueOf(store::GetBriscaAppUsage(*istore_, session->Id)).Ended.Valid);
  }
  EXPECT_THAT(logger_->Messages(),
              ::testing::Contains("Records for 1 brisca apps were marked as ended for host 'node-a'."));
  EXPECT_THAT(logger_->Messages(), ::testing::Contains("Session finished successfully."));
}

TEST_P(ServerInstrumentTest, TheNextStartClosesARunThatEndedWithoutItsExit) {
  // A run that died after its last heartbeat, with one open session.
  const auto lastBeat = Time(std::chrono::seconds(1767605412));
  auto crashed = store::ServerStarted(*istore_, "node-a");
  ASSERT_TRUE(crashed);
  // A fixed time far from the clock's present lets the check below tell the last heartbeat from
  // the time of the restart.
  ASSERT_TRUE(store::ServerHeartbeat(*istore_, *crashed, lastBeat));
  auto session = store::BriscaSessionStarted(*istore_, {}, 7, testing::kApp);
  ASSERT_TRUE(session);

  auto [ctx, cancel] = WithCancel(Context::Background());
  ServerInstrument si(ctx, logger_, istore_, nullptr, "node-a");
  ASSERT_TRUE(si.Startup());
  EXPECT_THAT(logger_->Messages(),
              ::testing::Contains("Records for 1 brisca apps were forced as ended for host 'node-a'."));
  auto ended = store::testing::ValueOf(store::GetBriscaAppUsage(*istore_, session->Id)).Ended;
  EXPECT_TRUE(ended.Valid);
  EXPECT_EQ(ended.Time, lastBeat);
  auto old = store::testing::ValueOf(store::GetServerUptimeForId(*istore_, *crashed));
  EXPECT_FALSE(old.ExitedNormally);
  auto active = store::testing::ValueOf(store::GetServerUptimeActive(*istore_, "node-a"));
  ASSERT_TRUE(active.has_value());
  // The active run must be the new one, not the crashed one reopened.
  EXPECT_NE(active->Id, *crashed);
  cancel();
  si.Join();
}

TEST_P(ServerInstrumentTest, TwoActiveRunsOfTheNodeFailTheStart) {
  // The runs are written directly to the store, because Startup would close the first before
  // opening the second.
  ASSERT_TRUE(store::ServerStarted(*istore_, "node-a"));
  ASSERT_TRUE(store::ServerStarted(*istore_, "node-a"));
  // This context never ends, which does no harm here: Startup fails before it starts the worker,
  // so there is nothing to join.
  ServerInstrument si(Context::Background(), logger_, istore_, nullptr, "node-a");
  Status st = si.Startup();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "expected 1 result but got 2 for server uptime record hostkey node-a");
}

HALYARD_INSTANTIATE_BACKENDS(ServerInstrumentTest);

}  // namespace
}  // namespace halyard::instrumentation
