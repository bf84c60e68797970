/*
 * Drives the instruments through a real Hub and Batcher, then checks the stored rows and the
 * recorded metric calls. The fixture runs the two writer loops on their own threads; Flush cancels
 * and joins them, and tests read the rows after it. The two queue tests flush at once and build a
 * second batcher without loops, so that they can fill its queue before anything drains it. The
 * last test needs neither the fixture nor a store.
 */
#include "instrumentation/instruments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "instrumentation/batcher.h"
#include "instrumentation/test_support.h"
#include "store/errors.h"
#include "util/blocking.h"
#include "zqlog/capturing_logger.h"

namespace halyard::instrumentation {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Time = std::chrono::system_clock::time_point;

// Metric calls are compared as text, the kind followed by app and user, such as "hit <app>
// <user>". An anonymous user leaves nothing after the second space, so those expectations end in a
// space.
const std::string kAppText = testing::kApp.String();
const std::string kUserText = testing::kUser.String();

// The hub over a batcher of batch size 1, which stores every hit before
// the next is taken.
class InstrumentsTest : public testing::InstrumentationTest {
 protected:
  void SetUp() override {
    InstrumentationTest::SetUp();
    batcher_ = std::make_shared<Batcher>(logger_, 1, istore_);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    // Nothing sends on the tick channels, so writes come from full batches or from the loops
    // ending, not from the passing of time.
    auto tick = util::MakeChannel<Time>(1);
    loops_.emplace_back([this, ctx, tick] { batcher_->PeriodicResourceHitsWrite(ctx, tick); });
    loops_.emplace_back([this, ctx, tick = util::MakeChannel<Time>(1)] {
      batcher_->PeriodicContentUsageHitsWrite(ctx, tick);
    });
    hub_ = std::make_shared<Hub>(logger_, batcher_, metrics_);
  }
  void TearDown() override {
    cancel_();
    // The loops use this fixture, so they must end before the base tears down. After a Flush
    // loops_ is empty and there is nothing to join.
    for (auto& t : loops_) t.join();
    InstrumentationTest::TearDown();
  }
  // The writes are done once the loops have ended.
  void Flush() {
    cancel_();
    for (auto& t : loops_) t.join();
    // Joining a thread twice is an error, so the joined ones are dropped. This also lets a test
    // start new loops with a new cancel_.
    loops_.clear();
  }

  // Each call makes a new spec, so a test can change its own without touching another. Variant,
  // key and rendering are all set, so a null in a stored plain hit comes from the instrument and
  // not from missing input.
  static std::shared_ptr<worker::AppSpec> Spec() {
    auto spec = std::make_shared<worker::AppSpec>();
    spec->Id = 7;
    spec->AppGUID = kAppText;
    spec->Prefix = "/content/" + kAppText;
    spec->BundleId = store::storetypes::BundleId(12);
    spec->VariantId = store::storetypes::VariantId(5);
    spec->VariantKey = store::storetypes::VariantKey("vk");
    spec->RenderingId = store::storetypes::RenderingId(9);
    return spec;
  }
  // The user is the same either way; only Confirmed differs, so a null user in a row is due to
  // that flag.
  static services::RequestEnv Env(std::shared_ptr<worker::AppSpec> spec, bool confirmed) {
    services::RequestEnv env;
    env.AppSpec = std::move(spec);
    store::UserRecord u;
    u.Guid = testing::kUser;
    u.Confirmed = confirmed;
    env.SetUser(u);
    return env;
  }
  static http::Request Get(const std::string& path, const std::string& query,
                           std::vector<std::pair<std::string, std::string>> headers) {
    http::Request r;
    r.Method = "GET";
    r.URL.Path = path;
    r.URL.RawQuery = query;
    for (auto& [k, v] : headers) r.Header.Set(k, v);
    return r;
  }

  std::shared_ptr<zqlog::CapturingLogger> logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  std::shared_ptr<testing::RecordingMetrics> metrics_ = std::make_shared<testing::RecordingMetrics>();
  std::shared_ptr<Batcher> batcher_;
  std::shared_ptr<Hub> hub_;
  CancelFunc cancel_;
  std::vector<std::thread> loops_;
};

TEST_P(InstrumentsTest, AResourceHitStoresTheHitAndItsVisitAndCountsIt) {
  auto ri = NewResourceInstrument(logger_, hub_);
  auto spec = Spec();
  ASSERT_TRUE(ri->Hit(Env(spec, true), Get(spec->Prefix + "/index.html", "a=1",
                                           {{"User-Agent", "probe/1"}, {"Sec-Fetch-Dest", "document"}})));
  // Outside the prefix, no query, no user agent, an unconfirmed user.
  ASSERT_TRUE(ri->XDMHit(Env(spec, false), Get("/elsewhere", "", {})));
  // Another item's hit right after reads its own GUID.
  auto other = Spec();
  // This hit runs on the same thread as the two before it, whose GUID text the thread still
  // remembers. A stale cache would store the first item's GUID here.
  other->AppGUID = "22222222-2222-4222-8222-222222222222";
  ASSERT_TRUE(ri->Hit(Env(other, true), Get("/elsewhere", "", {})));
  Flush();

  auto hits = ResourceHits();
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[2].AppGuid.String(), other->AppGUID);
  EXPECT_EQ(hits[0].UserGuid, store::NullGUIDFromGUID(testing::kUser));
  EXPECT_EQ(hits[0].AppId, 7);
  EXPECT_EQ(hits[0].AppGuid, testing::kApp);
  EXPECT_EQ(hits[0].Path, (store::NullString{"/index.html", true}));
  EXPECT_EQ(hits[0].UserAgent, (store::NullString{"probe/1", true}));
  EXPECT_EQ(hits[0].BundleId, (store::NullInt64{12, true}));
  EXPECT_FALSE(hits[0].VariantId.Valid);  // only rendered documents carry their variant
  EXPECT_FALSE(hits[0].RenderingId.Valid);
  EXPECT_EQ(hits[0].DataVersion, 3);
  EXPECT_FALSE(hits[1].UserGuid.Valid);
  EXPECT_FALSE(hits[1].Path.Valid);
  EXPECT_FALSE(hits[1].UserAgent.Valid);
  // The same spec as the first hit, but sent through XDMHit, so the variant fields are now filled.
  EXPECT_EQ(hits[1].VariantKey.Key.String(), "vk");
  EXPECT_EQ(hits[1].RenderingId, (store::NullInt64{9, true}));

  auto visits = ContentHits();
  ASSERT_EQ(visits.size(), 3u);
  // Sorting by Id puts the visits in the order they were stored, so visits[0] belongs to hits[0].
  std::sort(visits.begin(), visits.end(), [](auto& a, auto& b) { return a.Id < b.Id; });
  EXPECT_EQ(visits[0].Timestamp, hits[0].HitTime);
  EXPECT_EQ(visits[0].Data.Path, (store::NullString{"/index.html", true}));
  EXPECT_EQ(visits[0].Data.Query, (store::NullString{"a=1", true}));
  EXPECT_EQ(visits[0].Data.SecFetchDest, (store::NullString{"document", true}));
  EXPECT_FALSE(visits[0].Data.SecFetchSite.Valid);
  EXPECT_FALSE(visits[1].Data.Query.Valid);
  EXPECT_THAT(metrics_->Calls(), ElementsAre("hit " + kAppText + " " + kUserText, "hit " + kAppText + " ",
                                             "hit " + other->AppGUID + " " + kUserText));
}

TEST_P(InstrumentsTest, AHitThatMustNotWaitHandsOnlyAFullQueuesWaitToTheBlockingRunner) {
  // Queues of seventeen (eight batches of two and one more) and no loop
  // draining them yet; fifteen hits already wait.
  Flush();
  // At batch size 2 a chunk holds one record, so each hit goes straight to the filling batch.
  // Sixteen hits make the eight full batches and a seventeenth starts the next; an eighteenth
  // would complete a ninth batch and finds no room.
  batcher_ = std::make_shared<Batcher>(logger_, 2, istore_);
  hub_ = std::make_shared<Hub>(logger_, batcher_, metrics_);
  store::ResourceHitRecord early;
  early.AppGuid = testing::kApp;
  early.Path = store::NullString{"/early", true};
  // These go to the batcher directly and not through the hub, so metrics_ does not count them and
  // the totals below are the instrument's own.
  for (int i = 0; i < 15; i++) ASSERT_TRUE(batcher_->InsertVisitedHit({early, {}, {}}));
  auto ri = NewResourceInstrument(logger_, hub_);
  auto spec = Spec();
  std::vector<std::function<void()>> handed;
  // Keeps the work instead of running it, like a pool that has not got to it yet. The test can
  // then see which hits were handed over.
  RunBlocking blocking = [&handed](std::function<void()> work) { handed.push_back(std::move(work)); };
  std::vector<size_t> handedAfter;
  for (int i = 0; i < 4; i++) {
    // The status is success even for a hit that was handed over. "/p0" is the sixteenth hit and
    // "/p1" the seventeenth, so "/p2" is the first to find no room.
    ASSERT_TRUE(ri->HitNoWait(Env(spec, true), Get(spec->Prefix + "/p" + std::to_string(i), "", {}), blocking));
    handedAfter.push_back(handed.size());
  }
  // The third and fourth found the queue full; their visits go with them.
  EXPECT_THAT(handedAfter, ElementsAre(0, 0, 1, 2));
  EXPECT_EQ(metrics_->Calls().size(), 2u);  // a hit is counted once it is queued
  // On an I/O thread the waiting form waits for nothing: the hit is
  // refused, to be made again on the pool.
  {
    util::NonBlockingScope here;
    Status refused = ri->Hit(Env(spec, true), Get(spec->Prefix + "/refused", "", {}));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(errors::Is(refused.error(), util::ErrWouldBlock));
  }
  // The refused hit is not counted, and its path is missing from the stored ones below.
  EXPECT_EQ(metrics_->Calls().size(), 2u);

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Flush and TearDown must now stop the new loops, so cancel_ is replaced along with them.
  cancel_ = cancel;
  loops_.emplace_back([this, ctx] { batcher_->PeriodicResourceHitsWrite(ctx, util::MakeChannel<Time>(1)); });
  loops_.emplace_back([this, ctx] { batcher_->PeriodicContentUsageHitsWrite(ctx, util::MakeChannel<Time>(1)); });
  // The loops have to be running before this: the work waits on this very thread, and without them
  // nothing would make room.
  for (auto& work : handed) work();  // waits for room, as on the pool
  Flush();
  auto hits = ResourceHits();
  // Fifteen early hits and the four from HitNoWait.
  ASSERT_EQ(hits.size(), 19u);
  std::vector<std::string> paths;
  for (const auto& h : hits) {
    if (h.Path.String != "/early") paths.push_back(h.Path.String);
  }
  EXPECT_THAT(paths, ::testing::UnorderedElementsAre("/p0", "/p1", "/p2", "/p3"));
  EXPECT_EQ(ContentHits().size(), 19u);
  // The two queued at once and the two that the handed work queued later.
  EXPECT_EQ(metrics_->Calls().size(), 4u);
}

// The waiting form waits on its own thread for room, then queues the hit
// whole and counts it.
TEST_P(InstrumentsTest, AHitThatMayWaitWaitsForRoomAndIsStoredWhole) {
  Flush();
  batcher_ = std::make_shared<Batcher>(logger_, 2, istore_);
  hub_ = std::make_shared<Hub>(logger_, batcher_, metrics_);
  auto ri = NewResourceInstrument(logger_, hub_);
  auto spec = Spec();
  // One sender fills the queue (part of its room is a sender's own chunk), then waits.
  std::atomic<int> early{0};
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    // Seventeen hits fit, as in the test above. The count goes up after Hit returns, so it reaches
    // 17 once all of them are queued.
    for (int i = 0; i < 17; i++, early++) EXPECT_TRUE(ri->Hit(Env(spec, true), Get(spec->Prefix + "/early", "", {})));
    EXPECT_TRUE(ri->Hit(Env(spec, true), Get(spec->Prefix + "/late", "q=1", {})));
    done = true;
  });
  // Allows up to five seconds for the seventeen, then a little longer for the sender to reach the
  // next hit. A slow machine cannot fail the check that follows, since done then stays false
  // anyway.
  for (int i = 0; i < 500 && early < 17; i++) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done) << "the queue was full";
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel_ = cancel;
  loops_.emplace_back([this, ctx] { batcher_->PeriodicResourceHitsWrite(ctx, util::MakeChannel<Time>(1)); });
  loops_.emplace_back([this, ctx] { batcher_->PeriodicContentUsageHitsWrite(ctx, util::MakeChannel<Time>(1)); });
  // The sender is joined while the loops still run, because they make the room it waits for.
  // Flushing first would stop them.
  waiter.join();
  Flush();
  auto visits = ContentHits();
  ASSERT_EQ(ResourceHits().size(), 18u);
  ASSERT_EQ(visits.size(), 18u);
  std::sort(visits.begin(), visits.end(), [](auto& a, auto& b) { return a.Id < b.Id; });
  // One thread sent every hit, so the late one is stored last. Its query shows that the visit's
  // data came through the wait along with the hit.
  EXPECT_EQ(visits.back().Data.Query, (store::NullString{"q=1", true}));
  EXPECT_EQ(metrics_->Calls().size(), 18u);
}

TEST_P(InstrumentsTest, ASessionIsRecordedAsAnySignedInUsersAndEndedOnce) {
  SessionInstrumentFactory factory(hub_);
  auto spec = Spec();
  // The user is unconfirmed, which would make a resource hit anonymous; the session is still
  // expected to carry the GUID.
  auto session = factory.Create(Env(spec, false), Get(spec->Prefix + "/", "", {{"Sec-Fetch-Site", "same-origin"}}));
  util::Header token;
  token.Set("Sec-Fetch-Dest", "websocket");
  token.Set("Sec-Fetch-Site", "cross-site");
  // Comes before RecordStart, which passes the facts to the hub. The token offers both headers
  // although the request lacks only one.
  session->SetHeadersFromToken(token);
  session->RecordStart();
  session->RecordEnd();
  Flush();

  auto visits = ContentHits();
  // The start stores a visit besides the usage row, and the end adds no second visit.
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0].UserGuid, store::NullGUIDFromGUID(testing::kUser));
  EXPECT_EQ(visits[0].Data.Path, (store::NullString{"/", true}));
  EXPECT_EQ(visits[0].Data.SecFetchDest, (store::NullString{"websocket", true}));
  EXPECT_EQ(visits[0].Data.SecFetchSite, (store::NullString{"same-origin", true}));  // the request's own wins
  store::GetBriscaAppUsageParams p;
  p.Limit = 10;
  auto usage = store::testing::ValueOf(store::GetPageOfBriscaAppUsage(*istore_, p)).Records;
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_TRUE(usage[0].Ended.Valid);
  EXPECT_EQ(usage[0].UserGuid, store::NullGUIDFromGUID(testing::kUser));
  const std::string who = kAppText + " " + kUserText;
  EXPECT_THAT(metrics_->Calls(), ElementsAre("hit " + who, "started " + who, "ended " + who));
}

TEST_P(InstrumentsTest, TheParameterConfigurationSessionRecordsNothing) {
  SessionInstrumentFactory factory(hub_);
  auto spec = Spec();
  // User, path and spec are otherwise fit to be recorded, so this flag alone explains the empty
  // results.
  spec->ConfigureParameters = true;
  auto session = factory.Create(Env(spec, true), Get(spec->Prefix + "/", "", {}));
  session->RecordStart();
  session->RecordEnd();
  Flush();
  EXPECT_TRUE(ContentHits().empty());
  EXPECT_TRUE(metrics_->Calls().empty());
}

TEST_P(InstrumentsTest, ASessionWhoseRowIsGoneLogsTheIntegrityLineAndIsStillCounted) {
  auto usage = hub_->AppSessionStarted(store::NullGUID{}, 7, testing::kApp, {});
  // Points the usage at an id that has no row, so the update made at the end matches nothing.
  usage.Id = 424242;
  hub_->AppSessionEnded(usage);
  EXPECT_THAT(logger_->Messages(), ::testing::Contains(::testing::StartsWith(
                                       "Integrity problem; no rows were updated for usage: {id: 424242,")));
  // The end is counted although no row was updated. The session was anonymous, hence the trailing
  // space.
  EXPECT_EQ(metrics_->Calls().back(), "ended " + kAppText + " ");
}

TEST(NopInstrumentation, CountsHitsAndSessionsWithoutAStore) {
  auto metrics = std::make_shared<testing::RecordingMetrics>();
  Hub hub(zqlog::DefaultLogger(), NewNopHitStore(), metrics);
  // With no store behind it the hub still returns a usage that carries the app and user, so ending
  // it is counted under the same names.
  auto usage = hub.AppSessionStarted(store::NullGUIDFromGUID(testing::kUser), 7, testing::kApp, {});
  EXPECT_EQ(usage.ServerUptimeId.Int64, 0);
  EXPECT_EQ(usage.AppId, 7);
  hub.AppSessionEnded(usage);
  EXPECT_THAT(metrics->Calls(), ElementsAre("hit " + kAppText + " " + kUserText,
                                            "started " + kAppText + " " + kUserText,
                                            "ended " + kAppText + " " + kUserText));
}

// The TEST_P cases above run only through this instantiation.
HALYARD_INSTANTIATE_BACKENDS(InstrumentsTest);

}  // namespace
}  // namespace halyard::instrumentation
