/*
 * Checks the session store's delayed deletion, and the metrics stream from stored parameters
 * through token lookup to the messages and closes a browser would get. The fixture joins a metrics
 * bus, a token manager and a store to an in-memory session. The stream tests store the parameters
 * first, then call serve(), which runs the stream on the test's own thread until the hangup.
 * Timing is real, so the sleeps have to outlast the lifetimes and polling they wait for.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "metrics/client/session_store.h"
#include "metrics/client/sockjs.h"
#include "metrics/events/event.h"
#include "metrics/events/stall.h"
#include "metrics/metrics.h"
#include "sockjs/testing/memory_session.h"
#include "store/user_record.h"
#include "tokenmanager/token_manager.h"
#include "zqlog/capturing_logger.h"

namespace halyard::metrics::client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using sockjs::testing::MemorySession;
using Closes = std::vector<std::pair<uint32_t, std::string>>;
using Strings = std::vector<std::string>;

TEST(SessionStoreTest, SharesOneEntryAndADelayedDeletionRemovesOnlyItsOwn) {
  auto store = NewSessionStore(Duration(100ms));
  proxy::extractor::Parameters p;
  p.Token = "t1";
  bool added = false;
  auto a = store->GetOrAdd("s1", p, &added);
  EXPECT_TRUE(added);
  p.Token = "t2";
  // The second call brings "t2" but must return the entry made with "t1": parameters are taken
  // only when an entry is created.
  EXPECT_EQ(store->GetOrAdd("s1", p, &added), a);
  EXPECT_FALSE(added);
  EXPECT_EQ(a->Parameters.Token, "t1");

  // A's counter runs down while a newer entry takes the identifier.
  a->Counter->Acquire();
  a->Counter->Release();
  // Frees "s1" at once, while the 100 ms countdown begun by the release above is still pending.
  store->Delete("s1", a.get());
  auto b = store->GetOrAdd("s1", p, &added);
  ASSERT_TRUE(added);
  b->Counter->Acquire();
  // 250 ms is well past a's 100 ms, so its deletion has come due; b, still acquired, must survive
  // it under the same identifier.
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(store->Get("s1"), b);

  // B, released, goes after the lifetime.
  b->Counter->Release();
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(store->Get("s1"), nullptr);
}

const events::EventSource kRAM{"system", "RAM"};

class MetricsStreamTest : public ::testing::Test {
 protected:
  MetricsStreamTest() { metrics_->Bus()->Add(input_); }
  ~MetricsStreamTest() override { input_->Close(); }

  // A session whose stored parameters carry a token for a user of role.
  std::shared_ptr<MemorySession> session(std::optional<std::string> role, std::string id = "sess-1") {
    // Without a role the token is still valid but its payload has no user, which is the case
    // Handle refuses with "permission denied".
    tokenmanager::Payload payload;
    if (role) {
      auto u = std::make_shared<store::UserRecord>();
      u->UserRole = *role;
      payload.User = u;
    }
    proxy::extractor::Parameters p;
    p.Token = tm_->Create(payload).value();
    store_->GetOrAdd(id, p, nullptr);
    return std::make_shared<MemorySession>(io_.get_executor(), id);
  }
  void cacheRAM(double used) {
    input_->Send(events::NewMonitorEvent(events::NewMonitorSnapshot({{"used", used}}, "", "gauge"), kRAM, false));
    std::this_thread::sleep_for(100ms);  // the bus caches it
  }
  // Serves s for a while, then lets the browser go.
  void serve(std::shared_ptr<MemorySession> s, Strings msgs, std::chrono::milliseconds wait = 300ms,
             SockJSOptions opts = {}) {
    // Delivered before the stream starts, so the messages are already waiting at its first Recv.
    for (auto& m : msgs) s->Deliver(m);
    auto stream = std::make_shared<SockJS>(logger_, metrics_, tm_, store_, opts);
    asio::co_spawn(io_, stream->Handle(s), asio::detached);
    asio::steady_timer t(io_, wait);
    // The hangup makes the pending Recv fail, which is what ends the stream's loop.
    t.async_wait([s](boost::system::error_code) { s->Hangup(); });
    // Returns only when the timer and all the stream's coroutines have finished, so what was sent
    // and closed is final afterwards. The restart lets the same context serve another session in
    // the same test.
    io_.run();
    io_.restart();
  }

  asio::io_context io_;
  std::shared_ptr<zqlog::CapturingLogger> logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  std::shared_ptr<Metrics> metrics_ =
      NewMetrics(logger_, events::NewStallDetectingEmitter(logger_, Duration(1s), Duration(30s)));
  events::EventChannelPtr input_ = events::NewEventChannel();
  std::shared_ptr<tokenmanager::TokenManager> tm_ = tokenmanager::NewTokenManager(Duration(1h));
  std::shared_ptr<SessionStore> store_ = NewSessionStore(Duration(5s));
};

const std::string kSubscribeRAM = R"([{"source": {"type": "system", "id": "RAM"}, "subscribe": true}])";

TEST_F(MetricsStreamTest, PublisherGetsItsSubscriptionsThenTheCachedSnapshot) {
  cacheRAM(42);
  auto s = session("publisher");
  serve(s, {kSubscribeRAM});
  Strings sent = s->Sent();
  // Guards the two indexed reads below; more events may follow them.
  ASSERT_GE(sent.size(), 2u);
  // The list comes first because it is queued in the same loop step that adds the subscription,
  // before the bus reader gets to pass on the cached event.
  EXPECT_EQ(sent[0], R"({"subscriptions":[{"id":"RAM","type":"system"}]})");
  EXPECT_TRUE(sent[1].starts_with(R"({"event":{)")) << sent[1];
  EXPECT_NE(sent[1].find("RAM"), std::string::npos);
  EXPECT_NE(sent[1].find("42"), std::string::npos);
  // The browser left: the stream ends with its own close too.
  ASSERT_FALSE(s->Closes().empty());
  // The last close is checked because the receive error closes the session with its own message
  // before Run adds this one.
  EXPECT_EQ(s->Closes().back(), (std::pair<uint32_t, std::string>{1, "Generic connection close"}));
}

TEST_F(MetricsStreamTest, AnswersRefusedMalformedAndUnknownRequestsAndStaysOpen) {
  // want is the complete list of messages sent. A refused request gives two, the error and then
  // the unchanged subscriptions. The SWAP case has no "subscribe", which reads as false, so it
  // removes a source that was never added and gets just the list.
  struct Case {
    std::string role;
    std::string msg;
    Strings want;
  };
  const std::vector<Case> cases = {
      {"viewer", kSubscribeRAM,
       {R"({"error":"subscription {system RAM} requires role publisher","subscriptions":[]})", R"({"subscriptions":[]})"}},
      {"administrator", R"([{"source": {"type": "cpu", "id": "0"}, "subscribe": true}])",
       {R"({"error":"unrecognized subscription: {cpu 0}","subscriptions":[]})", R"({"subscriptions":[]})"}},
      {"publisher", R"([{"source": {"type": "system", "id": "SWAP"}}])", {R"({"subscriptions":[]})"}},
      {"publisher", "not json",
       {R"({"error":"invalid subscription request: \"not json\" is not JSON","subscriptions":[]})",
        R"({"subscriptions":[]})"}},
      {"editor", kSubscribeRAM,
       {R"({"error":"Unrecognized auth role.","subscriptions":[]})", R"({"subscriptions":[]})"}},
  };
  for (std::size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.role + " " + c.msg);
    // Each case needs its own identifier: with a shared one GetOrAdd would return the first case's
    // entry, and so its token and role.
    auto s = session(c.role, "sess-" + std::to_string(i));
    serve(s, {c.msg}, 150ms);
    EXPECT_EQ(s->Sent(), c.want);
  }
}

TEST_F(MetricsStreamTest, RefusesSessionsWithoutParametersTokenOrUser) {
  auto unknown = std::make_shared<MemorySession>(io_.get_executor(), "never-stored");
  serve(unknown, {}, 50ms);
  EXPECT_EQ(unknown->Closes(), (Closes{{4705, "No info available for this session."}}));

  proxy::extractor::Parameters p;
  // Not made by tm_, so Retrieve fails and its message becomes the close reason.
  p.Token = "0123456789abcdef0123456789abcdef";
  store_->GetOrAdd("bad-token", p, nullptr);
  auto badToken = std::make_shared<MemorySession>(io_.get_executor(), "bad-token");
  serve(badToken, {}, 50ms);
  EXPECT_EQ(badToken->Closes(), (Closes{{4705, "No such token."}}));

  auto anonymous = session(std::nullopt, "anon");
  serve(anonymous, {}, 50ms);
  EXPECT_EQ(anonymous->Closes(), (Closes{{4500, "permission denied"}}));
}

TEST_F(MetricsStreamTest, SubscriberThatNeverReadsIsClosedAtItsLimitWhileTheBusGoesOn) {
  cacheRAM(1);
  auto s = session("publisher");
  s->StallSends();
  // Subscribed before the producer starts, so that this view can be held to all 50 events.
  auto other = metrics_->SubscribeMC();
  other->Add(kRAM);
  // A separate thread is needed because serve() occupies this one. 50 events 5 ms apart take about
  // 250 ms, well inside the 600 ms of serving.
  std::thread producer([this] {
    for (int i = 0; i < 50; i++) {
      input_->Send(events::NewMonitorEvent(events::NewMonitorSnapshot({{"used", double(i)}}, "", "gauge"), kRAM, false));
      std::this_thread::sleep_for(5ms);
    }
  });
  SockJSOptions opts;
  // Small enough for the 50 events to overflow while nothing is being sent.
  opts.queueLimit = 1000;
  serve(s, {kSubscribeRAM}, 600ms, opts);
  producer.join();
  ASSERT_FALSE(s->Closes().empty());
  // The first close is checked here, since Run adds its generic one after it.
  EXPECT_EQ(s->Closes().front(), (std::pair<uint32_t, std::string>{4704, "Message buffer limit exceeded"}));
  // The other view saw every event to the last: nothing waited on the stalled one.
  int seen = 0;
  bool last = false;
  while (auto e = other->GetChannel()->ReceiveFor(Duration(200ms)).value) {
    seen++;
    last = (*e)->JSON().find("49") != std::string::npos || last;
  }
  other->Stop();
  // Not exactly 50: the snapshot cached before the subscription may arrive as well.
  EXPECT_GE(seen, 50);
  EXPECT_TRUE(last);
}

// An event whose JSON form is broken, as an encoding failure.
class BrokenEvent final : public events::Event {
 public:
  events::EventClass GetClass() const override { return events::ClassMonitor; }
  events::EventSource GetSource() const override { return kRAM; }
  events::Time GetTime() const override { return std::chrono::system_clock::now(); }
  // Cut off after the key, so the stream's JSON check rejects it.
  std::string JSON() const override { return "{\"state\":"; }
  std::string Fields() const override { return "{}"; }
};

TEST_F(MetricsStreamTest, EventThatCannotBeEncodedIsReplacedByTheErrorMessageAlone) {
  auto s = session("publisher");
  std::thread producer([this] {
    // Gives the subscription time to take hold; an event sent earlier could miss the view.
    std::this_thread::sleep_for(100ms);
    input_->Send(std::make_shared<BrokenEvent>());
  });
  serve(s, {kSubscribeRAM}, 400ms);
  producer.join();
  EXPECT_EQ(s->Sent(), (Strings{R"({"subscriptions":[{"id":"RAM","type":"system"}]})",
                                R"({"error":"event of {system RAM} is not valid JSON","subscriptions":[{"id":"RAM","type":"system"}]})"}));
}

}  // namespace
}  // namespace halyard::metrics::client
