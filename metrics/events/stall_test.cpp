/*
 * Checks the stall-detecting emitter and the bus's stall detector against real time: a late reader
 * thread or an unread subscription holds a send up for a known delay, and the capturing logger
 * then shows what was reported. The delays lie well to either side of the thresholds, such as 10
 * ms and 150 ms around the emitter's 100 ms, which leaves a margin for scheduling jitter. The
 * emitter tests join their helper threads before they look at the log or at what was read.
 */
#include "metrics/events/stall.h"

#include <atomic>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zqlog/capturing_logger.h"

namespace halyard::metrics::events {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const EventSource kW{"worker", "w1"};

// Takes one event from ch after delay.
std::thread takeAfter(const EventChannelPtr& ch, std::chrono::milliseconds delay) {
  // The thread holds its own reference to ch, so the channel outlives the caller's handle. The
  // caller has to join it, since destroying a joinable std::thread ends the program.
  return std::thread([ch, delay] {
    std::this_thread::sleep_for(delay);
    (void)ch->Receive();
  });
}

TEST(StallDetectingEmitterTest, ASendTakenInTimeLogsNothingAndALateOneIsReportedThenRecovered) {
  auto logger = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  // The 30 s quiet period outlasts the test, so only the first stall may dump stacks and the later
  // one, through another emitter, has to be suppressed.
  auto factory = NewStallDetectingEmitter(logger, Duration(100ms), Duration(30s));
  auto ch = NewEventChannel();
  auto emitter = factory->NewChannelEmitter(ch);

  std::thread quick = takeAfter(ch, 10ms);
  EXPECT_TRUE(emitter->Emit(NewWorkerReadyEvent(kW, 1, AppMode::Brisca)));
  quick.join();
  EXPECT_TRUE(logger->Messages().empty());

  std::thread slow = takeAfter(ch, 150ms);
  // The reader comes about 150 ms late, some 50 ms past the threshold: Emit logs the stall while
  // it waits and the recovery once the event is taken, then returns false.
  EXPECT_FALSE(emitter->Emit(NewWorkerReadyEvent(kW, 2, AppMode::Brisca)));
  slow.join();
  auto msgs = logger->Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_THAT(msgs[0], StartsWith("Stall sending event {Time:"));
  EXPECT_THAT(msgs[0], HasSubstr("Source:{SESType:worker SESId:w1} Type:WORKER_READY Class:DLT App:2 Mode:1}\n"));
  EXPECT_THAT(msgs[0], Not(HasSubstr("(stack suppressed)")));
  EXPECT_GT(msgs[0].size(), msgs[1].size());  // the stacks follow the event
  std::smatch m;
  ASSERT_TRUE(std::regex_search(msgs[1], m, std::regex(" recovered after (\\d+\\.\\d\\d) seconds$"))) << msgs[1];
  // The reader's sleep can start a little before the send does, so the bound is just under 0.15. A
  // time counted from the report instead of from the start of the send would be near 0.05 and
  // fail.
  EXPECT_GE(std::stod(m[1]), 0.14);
  EXPECT_LT(std::stod(m[1]), 1.0);

  // A second stall within the quiet period, through another emitter of the
  // same factory, dumps no stacks.
  auto other = NewEventChannel();
  std::thread slow2 = takeAfter(other, 150ms);
  EXPECT_FALSE(factory->NewChannelEmitter(other)->Emit(NewCloseEvent(kW)));
  slow2.join();
  msgs = logger->Messages();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_THAT(msgs[2], HasSubstr("Class:CLS} (stack suppressed)"));
  EXPECT_THAT(msgs[3], HasSubstr("recovered after"));

  // Close closes the emitter's channel.
  auto closing = NewEventChannel();
  factory->NewChannelEmitter(closing)->Close();
  EXPECT_TRUE(closing->Closed());
}

TEST(StallDetectingEmitterTest, ABatchGoesInAtOnceWhereItFitsAndAnEventThatWaitsIsWatched) {
  auto logger = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  auto factory = NewStallDetectingEmitter(logger, Duration(100ms), Duration(30s));
  auto ready = [](int app) { return NewWorkerReadyEvent(kW, app, AppMode::Brisca); };
  // Reads up to n events and returns their app numbers in order of arrival. When a receive fails,
  // as after 2 s of silence, it gives back what it has, so a lost event shows as a mismatch and
  // not as a hang.
  auto apps = [](const EventChannelPtr& ch, size_t n) {
    std::vector<int64_t> got;
    for (size_t i = 0; i < n; i++) {
      auto e = ch->ReceiveFor(Duration(2s));
      if (!e.ok()) break;
      got.push_back(dynamic_cast<const AppDeltaEvent&>(**e.value).AppId());
    }
    return got;
  };

  auto roomy = util::MakeChannel<EventPtr>(8);
  std::vector<EventPtr> batch{ready(1), ready(2), ready(3)};
  EXPECT_TRUE(factory->NewChannelEmitter(roomy)->EmitAll(batch));
  EXPECT_EQ(apps(roomy, 3), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_TRUE(logger->Messages().empty());

  // Room for two: the third waits for a slow reader and is reported, the
  // fourth goes in once there is room again; the order holds throughout.
  auto tight = util::MakeChannel<EventPtr>(2);
  std::vector<int64_t> got;
  std::thread reader([&] {
    std::this_thread::sleep_for(150ms);
    got = apps(tight, 4);
  });
  batch = {ready(1), ready(2), ready(3), ready(4)};
  EXPECT_FALSE(factory->NewChannelEmitter(tight)->EmitAll(batch));
  reader.join();
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 3, 4}));
  auto msgs = logger->Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_THAT(msgs[0], HasSubstr("Type:WORKER_READY Class:DLT App:3 Mode:1}\n"));
  EXPECT_THAT(msgs[1], HasSubstr("App:3 Mode:1} recovered after"));

  // Into a closed channel nothing is sent and nothing stalls.
  tight->Close();
  batch = {ready(5), ready(6)};
  EXPECT_TRUE(factory->NewChannelEmitter(tight)->EmitAll(batch));
  EXPECT_EQ(logger->Messages().size(), 2u);
}

struct DetectorCase {
  std::string name;
  bool enabled;
  bool cancelOnStall;
  Duration frequency;
  std::string wantLine;  // empty: nothing is reported
};

TEST(StallDetectorTest, AFrozenBusIsReportedAsTheSettingsSay) {
  const std::vector<DetectorCase> cases = {
      {"cancel", true, true, Duration(50ms), "Stall detected exceeding threshold of 200ms. Halyard will restart."},
      {"report", true, false, Duration(50ms),
       "Stall detected exceeding threshold of 200ms. Halyard may need to be restarted."},
      {"no probes", true, true, Duration(0), ""},
      {"disabled", false, true, Duration(50ms), ""},
  };
  for (const DetectorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto logger = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
    auto bus = NewMultiplexer();
    std::atomic<int> cancels{0};
    InitStallDetector(logger, [&cancels] { cancels++; }, bus, c.enabled, c.cancelOnStall, c.frequency,
                      Duration(200ms), false);
    auto reader = bus->Subscribe();
    // While the bus is read, probes pass.
    auto until = std::chrono::steady_clock::now() + 400ms;
    while (std::chrono::steady_clock::now() < until) (void)reader->ReceiveFor(Duration(20ms));
    EXPECT_TRUE(logger->Messages().empty());

    // Then nobody reads: the bus freezes.
    std::this_thread::sleep_for(1200ms);
    // A report takes about one 50 ms probe interval and then the 200 ms threshold, so 1200 ms
    // leaves room for the repeated reports asserted below.
    auto msgs = logger->Messages();
    if (c.wantLine.empty()) {
      EXPECT_TRUE(msgs.empty());
      EXPECT_EQ(cancels.load(), 0);
    } else {
      ASSERT_FALSE(msgs.empty());
      EXPECT_EQ(msgs[0], c.wantLine);
      // A lasting stall is reported again after each further threshold.
      EXPECT_GE(msgs.size(), 2u);
      // With cancelOnStall set, each report calls cancel again, so the count has to match the
      // messages; without it the count has to stay 0.
      EXPECT_EQ(cancels.load(), c.cancelOnStall ? static_cast<int>(msgs.size()) : 0);
    }
    bus->Unsubscribe(reader);
  }
}

}  // namespace
}  // namespace halyard::metrics::events
