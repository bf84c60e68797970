/*
 * Exercises the live-metrics bus and the event constructors, the bus with real threads and mostly
 * over capacity-0 channels. The usual bus test has a producer thread send into an added channel
 * while the test thread reads a subscription: a send cannot finish until the bus takes the event,
 * and the bus cannot move on until its subscribers have read. Producer threads are therefore
 * joined only after their events have been read. Blocking shows as a timeout or a low count of
 * finished sends, the end of a bus as a closed subscription. The last two tests use no bus and
 * check decoding and JSON forms.
 */
#include "metrics/events/multiplexer.h"

#include <atomic>
#include <optional>
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace halyard::metrics::events {
namespace {

using namespace std::chrono_literals;

const EventSource kA{"system", "A"};
const EventSource kB{"system", "B"};
const EventSource kC{"worker", "C"};
// The JSON expected further down has this mode as the number 1.
const AppMode kMode = AppMode::Brisca;

// The next event on ch within a second, or null.
EventPtr next(const EventChannelPtr& ch) {
  // A timeout and a closed channel both give null here, so tests that must tell them apart call
  // ReceiveFor themselves. The limit turns a blocked bus into a null instead of a hang.
  auto r = ch->ReceiveFor(Duration(1s));
  return r.ok() ? *r.value : nullptr;
}

// A single non-temporal gauge, so State.Data.at(0) of the cached event is v.
std::shared_ptr<const MonitorEvent> snapshot(const EventSource& s, double v) {
  return NewMonitorEvent(NewMonitorSnapshot({{"used", v}}, "%", std::string(SnapshotGauge)), s, false);
}

// An event that is not a BaseEvent goes by its class, so renamer can match and label either kind.
std::string typeOf(const EventPtr& e) {
  auto b = std::dynamic_pointer_cast<const BaseEvent>(e);
  return b ? b->Type : std::string(e->GetClass());
}

// A producer with its channel added to bus.
struct Producer {
  // Nothing here closes ch: a test that wants its bus to end must close it, because the bus counts
  // it as an input until then.
  EventChannelPtr ch = NewEventChannel();
  explicit Producer(Multiplexer& bus) { bus.Add(ch); }
};

// reader subscribes before stuck, and the bus serves them in that order: E0 reaches reader, then
// the bus waits on stuck with E0 in hand.
TEST(MultiplexerTest, ASubscriberThatStopsReadingStopsProducersUntilItIsUnsubscribed) {
  auto bus = NewMultiplexer();
  Producer p(*bus);
  auto reader = bus->Subscribe();
  auto stuck = bus->Subscribe();

  // Rises only after a Send has returned, so a send that is still blocked is not counted. The
  // check below asks only for fewer than 5, as it does not fix how far the producer gets.
  std::atomic<int> sent{0};
  std::thread producer([&] {
    for (int i = 0; i < 5; i++) {
      p.ch->Send(NewEvent("E" + std::to_string(i), kA));
      sent++;
    }
  });
  ASSERT_NE(next(reader), nullptr);  // E0 reached the reader, then the bus blocks on stuck
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(sent.load(), 5);  // the producer is held back
  // E1 cannot overtake E0, which the bus has still to hand to stuck.
  EXPECT_FALSE(reader->TryReceive().has_value());

  // Unsubscribe waits for the broadcaster, which also waits for the reader.
  std::thread unsubscriber([&] { bus->Unsubscribe(stuck); });
  // Reading has to go on while the other thread unsubscribes, or both would wait. E1 to E4 must
  // arrive in order, with none lost or doubled by the removal.
  for (int i = 1; i < 5; i++) {
    EventPtr e = next(reader);
    ASSERT_NE(e, nullptr) << i;
    EXPECT_EQ(typeOf(e), "E" + std::to_string(i));
  }
  producer.join();
  unsubscriber.join();
  EXPECT_EQ(sent.load(), 5);
  // The drained subscription ends closed.
  while (true) {
    // Events may still come out before the closed status; a timeout is neither, and fails the
    // test.
    auto r = stuck->ReceiveFor(Duration(1s));
    if (r.status == util::RecvStatus::kClosed) break;
    ASSERT_TRUE(r.ok()) << "the subscription was never closed";
  }
  EXPECT_TRUE(stuck->Closed());
}

// C's reset is sent last yet must be replayed first, which shows that the replay goes by class and
// not by arrival.
TEST(MultiplexerTest, ANewSubscriberGetsResetsThenSnapshotsStampedNowBeforeNewEvents) {
  auto bus = NewMultiplexer();
  Producer p(*bus);
  auto first = bus->Subscribe();
  // Taken before the originals are made. With the 20 ms sleep below, a stamp made at replay is
  // later than old + 20ms, while an original sent promptly keeps an earlier one.
  auto old = std::chrono::system_clock::now();
  std::thread producer([&] {
    p.ch->Send(snapshot(kA, 1));
    p.ch->Send(snapshot(kB, 2));
    p.ch->Send(NewResetEvent(Value("state of C"), kC));
  });
  for (int i = 0; i < 3; i++) ASSERT_NE(next(first), nullptr);
  producer.join();
  // first is not read again; left subscribed, it would hold up the bus at NEW.
  bus->Unsubscribe(first);
  std::this_thread::sleep_for(20ms);  // replayed times must be later than the originals

  auto late = bus->Subscribe();
  // Sent while late is still being served its replay, so NEW has to wait behind the reset and both
  // snapshots and come fourth.
  std::thread more([&] { p.ch->Send(NewEvent("NEW", kA)); });
  EventPtr reset = next(late);
  ASSERT_NE(reset, nullptr);
  EXPECT_EQ(reset->GetClass(), ClassReset);
  EXPECT_EQ(reset->GetSource(), kC);
  EXPECT_EQ(std::dynamic_pointer_cast<const ResetEvent>(reset)->GetState().AsString(), "state of C");
  // A set, because the order of the two snapshots among themselves is left open.
  std::set<std::string> monitored;
  for (int i = 0; i < 2; i++) {
    EventPtr m = next(late);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->GetClass(), ClassMonitor);
    monitored.insert(m->GetSource().SESId);
    EXPECT_GT(m->GetTime(), old + 20ms);
  }
  EXPECT_EQ(monitored, (std::set<std::string>{"A", "B"}));
  EXPECT_GT(reset->GetTime(), old + 20ms);
  EventPtr fresh = next(late);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(typeOf(fresh), "NEW");
  more.join();

  ASSERT_NE(bus->GetMonitorValue(kA), nullptr);
  EXPECT_EQ(bus->GetMonitorValue(kA)->State.Data.at(0).Value, 1);
  EXPECT_NE(bus->GetValue(kC), nullptr);
  // Snapshots and reset states are cached apart: A sent only a snapshot, so it has no reset state.
  EXPECT_EQ(bus->GetValue(kA), nullptr);
}

// A "MON" event that is not a monitor snapshot.
class fakeMonitor final : public Event {
 public:
  // Claims the monitor class without being a MonitorEvent. Subscribers still receive it, but there
  // is no snapshot in it to cache, so B must stay unknown.
  EventClass GetClass() const override { return ClassMonitor; }
  EventSource GetSource() const override { return kB; }
  Time GetTime() const override { return {}; }
  std::string JSON() const override { return "{}"; }
  std::string Fields() const override { return "{}"; }
};

// A gets both a snapshot and a reset state, so its one close has to clear two caches.
TEST(MultiplexerTest, ACloseIsDeliveredBeforeTheSourceIsForgottenAndForeignMonitorsAreNotCached) {
  auto bus = NewMultiplexer();
  Producer p(*bus);
  auto sub = bus->Subscribe();
  std::thread producer([&] {
    p.ch->Send(snapshot(kA, 1));
    p.ch->Send(NewResetEvent(Value(int64_t{3}), kA));
    p.ch->Send(std::make_shared<fakeMonitor>());
    p.ch->Send(NewCloseEvent(kA));
  });
  // The snapshot, the reset and the foreign monitor; the fourth event is the close, which must
  // still reach subscribers although it wipes A.
  for (int i = 0; i < 3; i++) ASSERT_NE(next(sub), nullptr);
  EventPtr close = next(sub);
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->GetClass(), ClassClose);
  producer.join();
  bus->Unsubscribe(sub);

  // Unsubscribe is served after the close was cached; a fresh subscriber
  // (served after that) sees that nothing is left.
  auto late = bus->Subscribe();
  EXPECT_EQ(bus->GetMonitorValue(kA), nullptr);
  EXPECT_EQ(bus->GetValue(kA), nullptr);
  EXPECT_EQ(bus->GetMonitorValue(kB), nullptr);
  // Any cached state left over would arrive here as a replay.
  EXPECT_FALSE(late->ReceiveFor(Duration(100ms)).ok());
}

// Turns each event of type `from` into one of type `to`.
class renamer final : public Reducer {
 public:
  renamer(std::string from, std::string to) : from_(std::move(from)), to_(std::move(to)) {}
  EventPtr Reduce(const EventPtr& e) override {
    // The star matches derived events too, which is how R2(F(E)) comes about.
    if (from_ != "*" && typeOf(e) != from_) return nullptr;
    // The new type wraps the old one and so records its path: E through the reducer from E to F
    // becomes F(E).
    return NewEvent(to_ + "(" + typeOf(e) + ")", e->GetSource());
  }

 private:
  std::string from_, to_;
};

// The expected list fits one pass over the reducers in the order they were added. r1 turns E into
// F(E); r2 then sees both and adds R2(E) and R2(F(E)). r2 matches everything but is not given its
// own output, or the list would have no end.
TEST(MultiplexerTest, DerivedEventsFollowTheirCauseInReducerOrder) {
  auto bus = NewMultiplexer();
  Producer p(*bus);
  auto sub = bus->Subscribe();
  auto r1 = std::make_shared<renamer>("E", "F");
  auto r2 = std::make_shared<renamer>("*", "R2");
  bus->AddReducer(r1);
  bus->AddReducer(r2);
  bus->RemoveReducer(std::make_shared<renamer>("E", "F"));  // equal, but not this reducer

  std::thread producer([&] { p.ch->Send(NewEvent("E", kA)); });
  std::vector<std::string> got;
  for (int i = 0; i < 4; i++) {
    EventPtr e = next(sub);
    ASSERT_NE(e, nullptr);
    got.push_back(typeOf(e));
  }
  producer.join();
  EXPECT_EQ(got, (std::vector<std::string>{"E", "F(E)", "R2(E)", "R2(F(E))"}));

  // RemoveReducer returns once the bus has taken the removal, so the E sent below meets neither
  // reducer and arrives alone.
  bus->RemoveReducer(r1);
  bus->RemoveReducer(r2);
  std::thread again([&] { p.ch->Send(NewEvent("E", kA)); });
  EventPtr e = next(sub);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(typeOf(e), "E");
  again.join();
  EXPECT_FALSE(sub->ReceiveFor(Duration(100ms)).ok());
}

TEST(MultiplexerTest, AStoppedChainUnwindsAndLateCallsReturnAtOnce) {
  auto worker = NewMultiplexer();
  auto main = NewMultiplexer();
  // One channel is both worker's subscription and main's input, so the event sent below passes
  // through two buses before sub sees it.
  main->Add(worker->Subscribe());
  auto sub = main->Subscribe();
  Producer p(*worker);
  std::thread producer([&] { p.ch->Send(NewWorkerReadyEvent(kC, 7, kMode)); });
  EventPtr e = next(sub);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<const AppDeltaEvent>(e)->AppId(), 7);
  producer.join();

  // A second subscription to watch the end on, as the first is read by main.
  auto workerSub = worker->Subscribe();
  // Both steps are needed: a bus ends only when its added channels are closed and Stop has given
  // up its own hold.
  p.ch->Close();
  worker->Stop();
  // The worker bus closes its subscriptions; the main bus drops that input.
  EXPECT_EQ(workerSub->ReceiveFor(Duration(2s)).status, util::RecvStatus::kClosed);

  // None of these may block once the worker bus has ended.
  auto start = std::chrono::steady_clock::now();
  auto lateSub = worker->Subscribe();
  EXPECT_TRUE(lateSub->Closed());
  worker->Unsubscribe(lateSub);
  worker->Add(NewEventChannel());
  worker->AddReducer(std::make_shared<renamer>("*", "x"));
  worker->RemoveReducer(nullptr);
  worker->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // The main bus lives on and still serves other inputs.
  Producer q(*main);
  std::thread other([&] { q.ch->Send(NewEvent("STILL", kA)); });
  e = next(sub);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(typeOf(e), "STILL");
  other.join();
}

TEST(MultiplexerTest, AFedBusReplaysItsStateIsHeldBackByTheParentsSubscribersAndHoldsTheParentOpen) {
  auto child = NewMultiplexer();
  auto parent = NewMultiplexer();
  Producer p(*child);
  // Sent from the test thread itself, which works because child has no subscriber yet to hold it
  // back.
  p.ch->Send(NewResetEvent(Value("before"), kC));
  auto sub = parent->Subscribe();
  // The reset was sent before this call, so sub learns of it through the replay that Feed makes.
  child->Feed(parent);
  EventPtr replayed = next(sub);
  ASSERT_NE(replayed, nullptr);
  EXPECT_EQ(replayed->GetClass(), ClassReset);

  // A parent's subscriber that stops reading (here: at its replay) holds
  // back the child's producer.
  auto stuck = parent->Subscribe();
  std::atomic<int> sent{0};
  std::thread producer([&] {
    for (int i = 0; i < 3; i++) {
      p.ch->Send(NewEvent("E" + std::to_string(i), kA));
      sent++;
    }
  });
  std::this_thread::sleep_for(200ms);
  // At most the send of E0 has returned. Child hands E0 to parent itself, so it is held up along
  // with parent and E1 stays with the producer.
  EXPECT_LT(sent.load(), 2);
  // When the first event reached the bus before stuck's replay did, sub,
  // listed before stuck, has it; nothing gets past stuck.
  int first = 0;
  if (auto early = sub->TryReceive(); early.has_value()) {
    EXPECT_EQ(typeOf(*early), "E0");
    // E0 is already read, so the loop below starts at E1.
    first = 1;
  }
  EXPECT_FALSE(sub->TryReceive().has_value());
  // Unsubscribe waits for the bus, which also waits for sub's reader.
  std::thread unsubscriber([&] { parent->Unsubscribe(stuck); });
  for (int i = first; i < 3; i++) {
    EventPtr e = next(sub);
    ASSERT_NE(e, nullptr) << i;
    EXPECT_EQ(typeOf(e), "E" + std::to_string(i));
  }
  producer.join();
  unsubscriber.join();
  ASSERT_NE(parent->GetValue(kC), nullptr);
  EXPECT_EQ(parent->GetValue(kC)->GetState().AsString(), "before");

  // The parent ends only once the child it is fed by has ended.
  parent->Stop();
  EXPECT_EQ(sub->ReceiveFor(Duration(200ms)).status, util::RecvStatus::kTimeout);
  // The end travels upwards: child loses its last input and its own hold, ends, and so releases
  // parent, which was stopped earlier and now closes sub.
  p.ch->Close();
  child->Stop();
  EXPECT_EQ(sub->ReceiveFor(Duration(2s)).status, util::RecvStatus::kClosed);
  // Feeding an ended bus, or from one, does nothing and does not block.
  NewMultiplexer()->Feed(parent);
  child->Feed(NewMultiplexer());
}

// A reset state pointing, as a producer's do, at a source record it shares.
class sharedReset final : public ResetEvent {
 public:
  sharedReset(std::shared_ptr<const EventSource> source, std::string state)
      : source_(std::move(source)), state_(Value(std::move(state))) {}
  EventClass GetClass() const override { return ClassReset; }
  EventSource GetSource() const override { return *source_; }
  // Resets built on one record return the same object here, whereas GetSource returns a copy. The
  // test below uses both a shared record and an equal one at another address.
  const EventSource& SourceRef() const override { return *source_; }
  Time GetTime() const override { return {}; }
  const Value& GetState() const override { return state_; }
  std::string JSON() const override { return "{}"; }
  std::string Fields() const override { return "{}"; }

 private:
  std::shared_ptr<const EventSource> source_;
  Value state_;
};

// C gets c1, c2 and c3, B gets b1 and then a close, A gets a1 and a2. Both buses must therefore
// end with c3 for C, nothing for B and a2 for A, whatever they skip in between.
TEST(MultiplexerTest, EveryLevelOfAChainCachesWhatTheLastEventOfABatchLeft) {
  auto child = NewMultiplexer();
  auto parent = NewMultiplexer();
  child->Feed(parent);
  // Queued before the bus reads it: one batch.
  auto in = util::MakeChannel<EventPtr>(16);
  auto recordC = std::make_shared<const EventSource>(kC);
  for (EventPtr e : std::vector<EventPtr>{
           std::make_shared<sharedReset>(recordC, "c1"), NewResetEvent(Value("b1"), kB),
           std::make_shared<sharedReset>(recordC, "c2"), NewCloseEvent(kB),
           std::make_shared<sharedReset>(recordC, "c3"), NewResetEvent(Value("a1"), kA),
           // The same source in a record of its own.
           std::make_shared<sharedReset>(std::make_shared<const EventSource>(kA), "a2")}) {
    // TrySend does not wait for a reader; the seven events fit into the 16 places.
    ASSERT_TRUE(in->TrySend(std::move(e)));
  }
  // Added only after everything is queued, so that the bus can find all seven events waiting.
  child->Add(in);
  auto stateOf = [](Multiplexer& bus, const EventSource& s) {
    auto r = bus.GetValue(s);
    return r ? r->GetState().AsString() : std::string("none");
  };
  // a2 is the last event in and parent the last bus to get it, so its arrival there ends the wait,
  // which lasts about 2 seconds at most (200 times 10 ms).
  for (int i = 0; i < 200 && stateOf(*parent, kA) != "a2"; i++) std::this_thread::sleep_for(10ms);
  for (Multiplexer* bus : {child.get(), parent.get()}) {
    EXPECT_EQ(stateOf(*bus, kA), "a2");
    EXPECT_EQ(stateOf(*bus, kB), "none");
    EXPECT_EQ(stateOf(*bus, kC), "c3");
  }
  in->Close();
  child->Stop();
  parent->Stop();
}

TEST(EventTest, SourcesDecodeFromTheirTypeAndIdKeys) {
  struct Case {
    std::string json;
    std::optional<EventSource> want;  // nullopt: an error
  };
  // Key order does not matter, unknown keys are skipped, and a missing or null value reads as an
  // empty string. A number as id, a value that is not an object and cut-off text are errors.
  const std::vector<Case> cases = {
      {R"({"id":"CPU","type":"system"})", EventSource{"system", "CPU"}},
      {R"({"type":"report","id":"12.3","extra":[1]})", EventSource{"report", "12.3"}},
      {R"({"type":"worker"})", EventSource{"worker", ""}},
      {R"({"type":null,"id":"7"})", EventSource{"", "7"}},
      {R"({"type":"content","id":7})", std::nullopt},
      {R"(["system","CPU"])", std::nullopt},
      {R"({"type":"system")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = UnmarshalEventSource(c.json);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
  // The quote inside the id has to be escaped on the way out to survive the way back.
  auto round = UnmarshalEventSource(MarshalEventSource({"stall-detector", "a\"b"}));
  ASSERT_TRUE(round.has_value());
  EXPECT_EQ(*round, (EventSource{"stall-detector", "a\"b"}));
}

TEST(EventTest, MonitorEventsTakeTheirScopeFromTheSourceAndEventsHaveTheirJSONForms) {
  MonitorSnapshot s = NewMonitorSnapshot({{"total", 2.5}}, "bytes", "gauge");
  // Scope and timestamp are preset to values that NewMonitorEvent must replace: the scope becomes
  // type, dash, id, here system-RAM, and the timestamp the current time.
  s.Scope = "ignored";
  s.Timestamp = 1;
  auto m = NewMonitorEvent(s, {"system", "RAM"}, true);
  EXPECT_EQ(m->State.Scope, "system-RAM");
  EXPECT_GT(m->State.Timestamp, 1700000000);
  EXPECT_TRUE(m->Temporal);

  EXPECT_EQ(MarshalEventSource({"system", "CPU"}), "{\"id\":\"CPU\",\"type\":\"system\"}");

  // The time is the only part that varies: cut it out.
  auto withoutTime = [](std::string json) {
    // Both spellings are tried because the forms differ in the case of their keys.
    for (const char* key : {"\"time\":\"", "\"Time\":\""}) {
      size_t p = json.find(key);
      if (p == std::string::npos) continue;
      size_t end = json.find('"', p + std::string(key).size());
      // Removes the key, its value, the closing quote and the comma after it, so it relies on the
      // time not being the last key. With "time":"x", at p = 0, end is 9 and 11 characters go.
      json.erase(p, end - p + 2);
    }
    return json;
  };
  struct Case {
    EventPtr event;
    std::string want;
  };
  // Key order and letter case are part of the contract: worker events put App and Mode before
  // their own fields, and a close event capitalises Source and Class.
  const std::vector<Case> cases = {
      {NewWorkerExitEvent(kC, 42, true, 7, kMode),
       "{\"source\":{\"id\":\"C\",\"type\":\"worker\"},\"type\":\"WORKER_EXIT\",\"class\":\"DLT\",\"App\":7,"
       "\"Mode\":1,\"pid\":42,\"Expected\":true}"},
      {NewWorkerAcquireEvent(kC, "SockJS", 7, kMode),
       "{\"source\":{\"id\":\"C\",\"type\":\"worker\"},\"type\":\"WORKER_ACQUIRE\",\"class\":\"DLT\",\"App\":7,"
       "\"Mode\":1,\"connType\":\"SockJS\"}"},
      {NewWorkerLatencyEvent(kC, {3, 4}, 7, kMode),
       "{\"source\":{\"id\":\"C\",\"type\":\"worker\"},\"type\":\"WORKER_LATENCY\",\"class\":\"DLT\",\"App\":7,"
       "\"Mode\":1,\"latencies\":[3,4]}"},
      {NewCloseEvent(kA), "{\"Source\":{\"id\":\"A\",\"type\":\"system\"},\"Class\":\"CLS\"}"},
      {NewResetEvent(Value(ValueMap{{"n", Value(int64_t{1})}}), kA),
       "{\"source\":{\"id\":\"A\",\"type\":\"system\"},\"class\":\"RST\",\"state\":{\"n\":1}}"},
      {NewMonitorEvent(NewMonitorSnapshot({{"used", 0.5}}, "%", "gauge"), kA, false),
       "{\"source\":{\"id\":\"A\",\"type\":\"system\"},\"class\":\"MON\",\"state\":{\"scope\":\"system-A\","
       "\"data\":[{\"name\":\"used\",\"value\":0.5}],\"unit\":\"%\",\"type\":\"gauge\",\"ts\":TS}}"},
  };
  for (const Case& c : cases) {
    std::string got = withoutTime(c.event->JSON());
    if (auto mon = std::dynamic_pointer_cast<const MonitorEvent>(c.event)) {
      // A snapshot carries a second varying time, its numeric timestamp, which is replaced by TS
      // to match the expected text.
      size_t p = got.find(std::to_string(mon->State.Timestamp));
      ASSERT_NE(p, std::string::npos);
      got.replace(p, std::to_string(mon->State.Timestamp).size(), "TS");
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace halyard::metrics::events
