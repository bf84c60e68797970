/*
 * Exercises the host pollers, the app reducer and the filtered views, partly by direct calls and
 * partly through running buses, with scripted processor readings where the numbers matter. A bus
 * test sends events into an input channel or ticks a poller, reads what comes out of a
 * subscription or view with next, and compares sources, names and values. Subscriptions are
 * unbuffered, so an event has to be read before the next one gets through. That nothing arrives is
 * shown by a short wait that yields null.
 */
#include "metrics/metrics.h"

#include <deque>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/events/stall.h"
#include "metrics/host_pollers.h"
#include "util/fmt.h"
#include "zqlog/capturing_logger.h"

namespace halyard::metrics {
namespace {

using namespace std::chrono_literals;
using events::EventPtr;
using events::EventSource;
using events::MonitorEvent;
using ::testing::Contains;
using ::testing::HasSubstr;
using Time = std::chrono::system_clock::time_point;

const worker::apptypes::AppMode kBrisca = worker::apptypes::AppMode::Brisca;

EventPtr next(const events::EventChannelPtr& ch, Duration wait = Duration(2s)) {
  // Null stands for a receive that failed, be it through time running out or a closed channel, so
  // a test that means the latter checks Closed as well.
  auto r = ch->ReceiveFor(wait);
  return r.ok() ? *r.value : nullptr;
}

// name -> value of a monitor event.
std::map<std::string, double> data(const EventPtr& e) {
  // The map sorts by name and so loses the order of the values; tests of order use names instead.
  // An event that is null or not a MonitorEvent gives an empty map.
  std::map<std::string, double> out;
  if (auto m = std::dynamic_pointer_cast<const MonitorEvent>(e)) {
    for (const auto& d : m->State.Data) out[d.Name] = d.Value;
  }
  return out;
}

std::vector<std::string> names(const EventPtr& e) {
  std::vector<std::string> out;
  if (auto m = std::dynamic_pointer_cast<const MonitorEvent>(e)) {
    for (const auto& d : m->State.Data) out.push_back(d.Name);
  }
  return out;
}

// Processor readings handed out one list per call; memory and swap fixed.
class standInReader final : public system::HostReader {
 public:
  std::deque<Result<std::vector<system::CPUTimes>>> cpus;
  // Each call uses up one entry, and front on an empty deque is undefined, so a test has to queue
  // one entry for every Poll it makes.
  Result<std::vector<system::CPUTimes>> PerCPUTimes() override {
    auto r = cpus.front();
    cpus.pop_front();
    return r;
  }
  Result<system::VirtualMemory> Virtual() override { return system::VirtualMemory{.Total = 8ull << 30}; }
  Result<system::SwapMemory> SwapFigures() override { return system::SwapMemory{}; }
};

// User and idle grow alike: from busy(1) to busy(2) each gains 1 of a total of 2, a share of 0.5.
// Any step forward gives the same shares, whatever its length.
system::CPUTimes busy(double seconds) { return {.User = seconds, .Idle = seconds}; }

TEST(HostPollersTest, TheFirstProcessorPollSendsNothingAndLaterOnesOneEventPerProcessorThenTheTotal) {
  auto reader = std::make_shared<standInReader>();
  // The processors advance by 1 and 2 seconds, yet both have shares of 0.5, so their average is
  // 0.5 too. The first list only gives the second something to be compared with.
  reader->cpus = {std::vector{busy(1), busy(1)}, std::vector{busy(2), busy(3)}};
  CPUPoll poll(zqlog::DefaultLogger(), system::NewWithReader(Context::Background(), reader));
  EXPECT_TRUE(poll.Poll().empty());
  auto events = poll.Poll();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]->Source, (EventSource{"cpu", "0"}));
  EXPECT_EQ(events[1]->Source, (EventSource{"cpu", "1"}));
  EXPECT_EQ(events[2]->Source, (EventSource{"system", "CPU"}));
  EXPECT_THAT(names(events[0]),
              ::testing::ElementsAre("user", "sys", "nice", "idle", "wait", "irq", "softirq", "steal"));
  EXPECT_EQ(names(events[2]).back(), "cores");
  EXPECT_EQ(data(events[2])["cores"], 2);
  EXPECT_EQ(data(events[0])["user"], 0.5);
  EXPECT_EQ(data(events[2])["idle"], 0.5);
  for (const auto& e : events) {
    EXPECT_TRUE(e->Temporal);
    EXPECT_EQ(e->State.Type, "gauge");
    EXPECT_EQ(e->State.Unit, "");
  }
}

TEST(HostPollersTest, AChangedProcessorCountOrAFailedReadingSendsNothing) {
  auto logger = zqlog::NewCapturingLogger({zqlog::LogLevelDebug});
  auto reader = std::make_shared<standInReader>();
  // Poll by poll: one processor is stored; two do not match it and replace it; the failure leaves
  // those two in place; the next two are compared with them and give three events; the last list
  // repeats the same figures.
  reader->cpus = {std::vector{busy(1)},
                  std::vector{busy(2), busy(2)},  // a processor came on line
                  std::unexpected(::halyard::Errorf("stat gone")),
                  std::vector{busy(3), busy(3)},
                  std::vector{busy(3), busy(3)}};  // no time passed
  CPUPoll poll(logger, system::NewWithReader(Context::Background(), reader));
  EXPECT_TRUE(poll.Poll().empty());
  EXPECT_TRUE(poll.Poll().empty());
  EXPECT_TRUE(poll.Poll().empty());
  EXPECT_THAT(logger->Messages(), Contains("Error collecting CPU statistics: stat gone"));
  // Paired with the two-processor reading kept before the failure.
  auto events = poll.Poll();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(data(events[2])["user"], 0.5);
  // A total that did not advance gives zero shares, which JSON can carry.
  events = poll.Poll();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(data(events[0])["idle"], 0);
  EXPECT_THAT(events[2]->JSON(), Not(HasSubstr("NaN")));
}

TEST(HostPollersTest, TheHostBusPollsTheRealHostAtOnceAndProcessorsAgainOnEachTick) {
  auto ticks = [] { return util::MakeChannel<Time>(0); };
  SystemTickers tickers{ticks(), ticks(), ticks()};
  // The tick channels are held by shared pointers, so the copy of tickers kept here still reaches
  // the polling thread after AttachSystem has taken its own.
  auto bus = AttachSystem(zqlog::DefaultLogger(), system::New(Context::Background()), tickers);
  auto sub = bus->Subscribe();
  std::map<EventSource, EventPtr> got;
  for (int i = 0; i < 2; i++) {
    EventPtr e = next(sub);
    ASSERT_NE(e, nullptr);
    got[e->GetSource()] = e;
  }
  ASSERT_TRUE(got.contains(EventSource{"system", "RAM"}));
  ASSERT_TRUE(got.contains(EventSource{"system", "SWAP"}));
  EXPECT_EQ(names(got[{"system", "RAM"}]),
            (std::vector<std::string>{"ram", "total", "used", "free", "actualused", "actualfree", "usedpercent",
                                      "freepercent"}));
  EXPECT_EQ(names(got[{"system", "SWAP"}]), (std::vector<std::string>{"total", "used", "free", "pagein", "pageout"}));
  EXPECT_EQ(next(sub, Duration(200ms)), nullptr);  // no processor event before a tick

  std::this_thread::sleep_for(50ms);
  tickers.CPU->Send(std::chrono::system_clock::now());
  const size_t cores = static_cast<size_t>(::sysconf(_SC_NPROCESSORS_ONLN));
  EventPtr e;
  // The bound is inclusive because the total follows the processors: with 4 of them, indexes 0 to
  // 3 are processors and index 4 is the total.
  for (size_t i = 0; i <= cores; i++) {
    e = next(sub);
    ASSERT_NE(e, nullptr) << i;
    const EventSource want = i < cores ? EventSource{"cpu", std::to_string(i)} : EventSource{"system", "CPU"};
    EXPECT_EQ(e->GetSource(), want);
  }
  EXPECT_EQ(data(e)["cores"], static_cast<double>(cores));
}

// A metrics bus with one producer input, as the main bus feeds it.
struct Fixture {
  std::shared_ptr<zqlog::CapturingLogger> logger = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  std::shared_ptr<Metrics> metrics =
      NewMetrics(logger, events::NewStallDetectingEmitter(logger, Duration(1s), Duration(30s)));
  events::EventChannelPtr input = events::NewEventChannel();
  Fixture() { metrics->Bus()->Add(input); }
};

TEST(MetricsTest, TheAppReducerCountsProcessesAndClosesTheSourceAfterTheFinalGauge) {
  Fixture f;
  auto sub = f.metrics->Bus()->Subscribe();
  const EventSource worker{"worker", "w1"};
  const EventSource content{"content", "42"};
  // Each worker event sent below puts both itself and a gauge on the bus, and both have to be
  // read. Matching on the source alone also lets the close event through, since it carries the
  // same source.
  auto gauge = [&] {
    // Skips the worker's own delta event.
    while (EventPtr e = next(sub)) {
      if (e->GetSource() == content) return e;
    }
    return EventPtr{};
  };
  f.input->Send(events::NewWorkerLaunchEvent(worker, 101, 42, kBrisca));
  EXPECT_EQ(data(gauge())["procs"], 1);
  f.input->Send(events::NewWorkerLaunchEvent(worker, 102, 42, kBrisca));
  EXPECT_EQ(data(gauge())["procs"], 2);
  // The subscription is unbuffered: each event is read before the next.
  f.input->Send(events::NewWorkerAcquireEvent(worker, "SockJS", 42, kBrisca));
  gauge();
  f.input->Send(events::NewWorkerAcquireEvent(worker, "HTTP", 42, kBrisca));
  gauge();
  // Pending changes neither of the shown counts, so sessions and http both stay 1, but a gauge is
  // still sent.
  f.input->Send(events::NewWorkerAcquireEvent(worker, "Pending", 42, kBrisca));
  EXPECT_EQ(data(gauge()), (std::map<std::string, double>{{"sessions", 1}, {"procs", 2}, {"http", 1}}));
  EXPECT_EQ(names(f.metrics->Bus()->GetMonitorValue(content)), (std::vector<std::string>{"sessions", "procs", "http"}));

  f.input->Send(events::NewWorkerExitEvent(worker, 999, true, 42, kBrisca));
  EXPECT_EQ(data(gauge())["procs"], 2);
  EXPECT_THAT(f.logger->Messages(),
              Contains("Could not find PID for stopped process in app reducer: 999 in {content 42}"));
  f.input->Send(events::NewWorkerExitEvent(worker, 101, true, 42, kBrisca));
  EXPECT_EQ(data(gauge())["procs"], 1);
  // Removes the last process, so this one send leads to two events for the content: a gauge with
  // procs 0 and then the close.
  f.input->Send(events::NewWorkerExitEvent(worker, 102, true, 42, kBrisca));
  EventPtr last = gauge();
  EXPECT_EQ(data(last)["procs"], 0);
  EventPtr closed = gauge();
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->GetClass(), events::ClassClose);
  // The state is forgotten just after the close is delivered.
  for (int i = 0; i < 200 && f.metrics->Bus()->GetMonitorValue(content); i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(f.metrics->Bus()->GetMonitorValue(content), nullptr);

  // A later launch starts from zero counts.
  f.input->Send(events::NewWorkerLaunchEvent(worker, 103, 42, kBrisca));
  EXPECT_EQ(data(gauge()), (std::map<std::string, double>{{"sessions", 0}, {"procs", 1}, {"http", 0}}));
}

TEST(MetricsTest, ContentOfOtherModesGetsNoGauge) {
  Fixture f;
  auto sub = f.metrics->Bus()->Subscribe();
  const EventSource worker{"worker", "w1"};
  std::vector<EventSource> seen;
  f.input->Send(events::NewWorkerLaunchEvent(worker, 101, 7, worker::apptypes::AppMode::XdmStatic));
  // Exactly one event is read for app 7. Had it produced a gauge, that would turn up as the second
  // entry of seen, where the second worker event is expected.
  seen.push_back(next(sub)->GetSource());
  f.input->Send(events::NewWorkerLaunchEvent(worker, 102, 8, worker::apptypes::AppMode::PythonBrisca));
  for (int i = 0; i < 2; i++) seen.push_back(next(sub)->GetSource());
  EXPECT_EQ(seen, (std::vector<EventSource>{worker, worker, {"content", "8"}}));
  EXPECT_EQ(f.metrics->Bus()->GetMonitorValue({"content", "7"}), nullptr);
}

std::shared_ptr<const MonitorEvent> snapshot(const EventSource& s, double v) {
  return events::NewMonitorEvent(events::NewMonitorSnapshot({{"used", v}}, "", "gauge"), s, false);
}

TEST(MetricsChannelTest, PassesOnlyAddedSourcesAndReplaysACachedGaugeStampedNow) {
  Fixture f;
  const EventSource ram{"system", "RAM"};
  const EventSource cpu{"system", "CPU"};
  // Sent before the view exists, so what Add delivers later comes from the bus's cache.
  f.input->Send(snapshot(ram, 1));
  auto mc = f.metrics->SubscribeMC();
  const auto& out = mc->GetChannel();
  EXPECT_EQ(next(out, Duration(200ms)), nullptr);  // the subscription's replay is filtered

  std::this_thread::sleep_for(1100ms);  // so "now" is a later second than the cached one
  mc->Add(ram);
  EventPtr replayed = next(out);
  ASSERT_NE(replayed, nullptr);
  EXPECT_EQ(data(replayed)["used"], 1);
  EXPECT_GT(std::dynamic_pointer_cast<const MonitorEvent>(replayed)->State.Timestamp,
            f.metrics->Bus()->GetMonitorValue(ram)->State.Timestamp);

  mc->Add(cpu);  // nothing cached: nothing until its next event
  EXPECT_EQ(next(out, Duration(200ms)), nullptr);
  EXPECT_EQ(mc->List().size(), 2u);
  // Swap goes first and is not followed; that the processor event is the next to be read shows
  // swap was filtered out and not merely late.
  f.input->Send(snapshot({"system", "SWAP"}, 3));
  f.input->Send(snapshot(cpu, 2));
  EXPECT_EQ(next(out)->GetSource(), cpu);

  mc->Remove(cpu);
  EXPECT_EQ(mc->List(), (std::vector<EventSource>{ram}));
  f.input->Send(snapshot(cpu, 4));
  f.input->Send(snapshot(ram, 5));
  EXPECT_EQ(data(next(out))["used"], 5);
  mc->Stop();
  // Stop drains the queue from a thread of its own, so this loop may see any part of what is left.
  // It ends on a closed channel or after 2 s of silence, and the Closed check tells the two apart.
  while (next(out)) {
  }
  EXPECT_TRUE(out->Closed());
  mc->Stop();  // a second order returns at once
}

TEST(MetricsChannelTest, AnOverflowingQueueIsEmptiedWithoutHoldingUpTheBus) {
  Fixture f;
  const EventSource ram{"system", "RAM"};
  auto mc = f.metrics->SubscribeMC();
  mc->Add(ram);
  // With nobody reading, these fill the queue exactly to its limit of 1000. Add came first and is
  // handled before any later bus event, so event 0 is already counted.
  for (int i = 0; i < 1000; i++) f.input->Send(snapshot(ram, i));
  while (mc->GetChannel()->Len() < 1000) std::this_thread::sleep_for(1ms);
  // Finds the queue full: it sets off the emptying and is itself dropped, which is why the length
  // has to come down to 0 and not to 1.
  f.input->Send(snapshot(ram, 1000));
  const std::string saturated = "Outbound metrics event channel is saturated. Discarding pending events.";
  // The message comes before the drain: wait for both.
  for (int i = 0; i < 2000 && !(::testing::Value(f.logger->Messages(), Contains(saturated)) &&
                                mc->GetChannel()->Len() == 0);
       i++) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_THAT(f.logger->Messages(), Contains(saturated));
  EXPECT_EQ(mc->GetChannel()->Len(), 0u);
  f.input->Send(snapshot(ram, 1001));
  // Reading 1001 first shows that none of 0 to 1000 is left and that the view still passes events
  // on after the overflow.
  EXPECT_EQ(data(next(mc->GetChannel()))["used"], 1001);
  mc->Stop();
}

}  // namespace
}  // namespace halyard::metrics
