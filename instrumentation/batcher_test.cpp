#include "instrumentation/batcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "instrumentation/internal/batch_queue.h"
#include "instrumentation/test_support.h"
#include "zqlog/capturing_logger.h"

namespace halyard::instrumentation {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

class BatcherTest : public testing::InstrumentationTest {
 protected:
  // The batcher with its two loops running on their own tickers.
  void Start(int batchSize) {
    batcher_ = std::make_shared<Batcher>(logger_, batchSize, istore_);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    resources_ = std::thread([this, ctx] { batcher_->PeriodicResourceHitsWrite(ctx, resourceTick_); });
    content_ = std::thread([this, ctx] { batcher_->PeriodicContentUsageHitsWrite(ctx, contentTick_); });
  }
  void Stop() {
    cancel_();
    resources_.join();
    content_.join();
  }
  void TearDown() override {
    if (resources_.joinable()) Stop();
    InstrumentationTest::TearDown();
  }
  static store::ResourceHitRecord Hit(int i) {
    store::ResourceHitRecord r;
    r.AppId = 7;
    r.AppGuid = testing::kApp;
    r.HitTime = Time(std::chrono::seconds(1767605412 + i));
    r.Path = store::NewNullString("/p" + std::to_string(i), true);
    r.DataVersion = 3;
    return r;
  }
  static store::ContentHitRecord Visit() {
    store::ContentHitRecord v;
    v.ContentGuid = testing::kApp;
    v.Timestamp = std::chrono::system_clock::now();
    return v;
  }
  // Waits up to five seconds for n resource hits in the database.
  bool WaitForResourceHits(size_t n) {
    for (int i = 0; i < 500; i++) {
      if (ResourceHits().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::shared_ptr<zqlog::CapturingLogger> logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  std::shared_ptr<Batcher> batcher_;
  TickChannel resourceTick_ = util::MakeChannel<Time>(1);
  TickChannel contentTick_ = util::MakeChannel<Time>(1);
  CancelFunc cancel_;
  std::thread resources_, content_;
};

TEST_P(BatcherTest, AFullBatchIsWrittenInOneInsertWithoutATick) {
  Start(200);
  std::vector<store::ResourceHitRecord> hits;
  for (int i = 0; i < 199; i++) hits.push_back(Hit(i));
  ASSERT_TRUE(batcher_->InsertResourceHits(hits));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(ResourceHits().empty());  // 199 wait for the 200th
  ASSERT_TRUE(batcher_->InsertResourceHits({Hit(199)}));
  ASSERT_TRUE(WaitForResourceHits(200));
  auto stored = ResourceHits();
  EXPECT_EQ(stored.size(), 200u);
  EXPECT_EQ(stored.front().Path.String, "/p0");
  EXPECT_EQ(stored.back().Path.String, "/p199");
}

TEST_P(BatcherTest, AQueueHoldsEightBatchesAndAllButOneMoreBeforeAHitWaits) {
  batcher_ = std::make_shared<Batcher>(logger_, 200, istore_);  // no loop takes them
  for (int i = 0; i < 1799; i++) {
    VisitedHit hit{Hit(i), {}, {}};
    ASSERT_TRUE(batcher_->TryInsertVisitedHit(hit)) << i;
  }
  VisitedHit last{Hit(399), store::NullString{"document", true}, {}};
  EXPECT_FALSE(batcher_->TryInsertVisitedHit(last));
  EXPECT_EQ(last.Hit.Path.String, "/p399");  // left for the waiting form
  EXPECT_EQ(last.SecFetchDest.String, "document");
}

// The resource loop writes a hit's visit with it, at the hit's time; hits
// queued without one have none.
TEST_P(BatcherTest, AVisitedHitsVisitIsWrittenWithItsHit) {
  Start(200);
  store::ResourceHitRecord visited = Hit(1);
  visited.Query = store::NullString{"a=1", true};
  visited.UserAgent = store::NullString{"probe/1", true};
  ASSERT_TRUE(batcher_->InsertVisitedHit({visited, store::NullString{"document", true}, {}}));
  ASSERT_TRUE(batcher_->InsertResourceHits({Hit(2)}));
  resourceTick_->Send(std::chrono::system_clock::now());
  ASSERT_TRUE(WaitForResourceHits(2));
  // The visits are written right after their hits.
  for (int i = 0; i < 500 && ContentHits().empty(); i++) std::this_thread::sleep_for(10ms);
  auto visits = ContentHits();
  ASSERT_EQ(visits.size(), 1u);
  EXPECT_EQ(visits[0].ContentGuid, testing::kApp);
  EXPECT_EQ(visits[0].Timestamp, visited.HitTime);
  EXPECT_EQ(visits[0].Data.Path, (store::NullString{"/p1", true}));
  EXPECT_EQ(visits[0].Data.Query, (store::NullString{"a=1", true}));
  EXPECT_EQ(visits[0].Data.UserAgent, (store::NullString{"probe/1", true}));
  EXPECT_EQ(visits[0].Data.SecFetchDest, (store::NullString{"document", true}));
  EXPECT_FALSE(visits[0].Data.SecFetchSite.Valid);
}

// A batch fills from the chunks of several threads; its visits are
// written in the order of their times whatever order the hits came in.
TEST_P(BatcherTest, ABatchsVisitsAreWrittenInTimeOrder) {
  Start(4);
  for (int i : {4, 2}) {
    std::thread([this, i] {
      EXPECT_TRUE(batcher_->InsertVisitedHit({Hit(i), {}, {}}));
      EXPECT_TRUE(batcher_->InsertVisitedHit({Hit(i - 1), {}, {}}));
    }).join();
  }
  ASSERT_TRUE(WaitForResourceHits(4));
  for (int i = 0; i < 500 && ContentHits().size() < 4; i++) std::this_thread::sleep_for(10ms);
  auto visits = ContentHits();
  std::sort(visits.begin(), visits.end(), [](const auto& a, const auto& b) { return a.Id < b.Id; });
  std::vector<std::string> paths;
  for (const auto& v : visits) paths.push_back(v.Data.Path.String);
  EXPECT_THAT(paths, ::testing::ElementsAre("/p1", "/p2", "/p3", "/p4"));
  std::vector<std::string> hits;
  for (const auto& h : ResourceHits()) hits.push_back(h.Path.String);
  EXPECT_THAT(hits, ::testing::ElementsAre("/p4", "/p3", "/p2", "/p1"));  // as they came
}

// One tick writes what every sender holds, in its chunk or in the batch.
TEST_P(BatcherTest, OneTickWritesWhatEachSenderHolds) {
  Start(200);
  std::thread([this] { EXPECT_TRUE(batcher_->InsertResourceHits({Hit(1), Hit(2)})); }).join();
  std::vector<store::ResourceHitRecord> many;
  for (int i = 3; i < 40; i++) many.push_back(Hit(i));
  std::thread([this, &many] { EXPECT_TRUE(batcher_->InsertResourceHits(many)); }).join();
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(ResourceHits().empty());
  resourceTick_->Send(std::chrono::system_clock::now());
  ASSERT_TRUE(WaitForResourceHits(39));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ResourceHits().size(), 39u);
}

TEST_P(BatcherTest, EachLoopFlushesOnItsOwnTick) {
  Start(200);
  ASSERT_TRUE(batcher_->InsertResourceHits({Hit(1), Hit(2)}));
  ASSERT_TRUE(batcher_->InsertContentHits({Visit()}));
  std::this_thread::sleep_for(50ms);
  resourceTick_->Send(std::chrono::system_clock::now());
  ASSERT_TRUE(WaitForResourceHits(2));
  EXPECT_TRUE(ContentHits().empty());  // the resource loop's tick is not the content loop's
  contentTick_->Send(std::chrono::system_clock::now());
  for (int i = 0; i < 500 && ContentHits().empty(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ContentHits().size(), 1u);
}

TEST_P(BatcherTest, HitsStillQueuedAtTheStopAreStoredAndLaterOnesDroppedAtOnce) {
  Start(200);
  std::vector<store::ResourceHitRecord> hits;
  for (int i = 0; i < 350; i++) hits.push_back(Hit(i));  // one full batch, 150 left pending and queued
  ASSERT_TRUE(batcher_->InsertResourceHits(hits));
  ASSERT_TRUE(batcher_->InsertContentHits({Visit(), Visit(), Visit()}));
  Stop();
  EXPECT_EQ(ResourceHits().size(), 350u);
  EXPECT_EQ(ContentHits().size(), 3u);

  const auto before = std::chrono::steady_clock::now();
  std::vector<store::ResourceHitRecord> late;
  for (int i = 0; i < 300; i++) late.push_back(Hit(i));
  ASSERT_TRUE(batcher_->InsertResourceHits(late));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(ResourceHits().size(), 350u);
}

TEST_P(BatcherTest, BatchSizesOfOneOrLessWriteEachHitAtOnce) {
  for (int size : {1, 0}) {
    SCOPED_TRACE(size);
    Start(size);
    const size_t had = ResourceHits().size();
    ASSERT_TRUE(batcher_->InsertResourceHits({Hit(size)}));
    EXPECT_TRUE(WaitForResourceHits(had + 1));
    Stop();
  }
}

// Every batch the queue holds, taken as its loop takes them at a tick.
std::vector<std::vector<int>> TakeHeld(internal::BatchQueue<int>& q) {
  std::vector<std::vector<int>> taken;
  std::vector<int> batch;
  q.Gather();
  while (q.Take(batch)) taken.push_back(std::exchange(batch, {}));
  if (q.TakeFilling(batch)) taken.push_back(batch);
  return taken;
}

// A sender waiting for room when its loop stops is not lost; one that
// comes after is refused at once.
TEST(BatchQueue, ASenderWaitingAtTheCloseStillQueuesAndALaterOneIsRefused) {
  internal::BatchQueue<int> q(3);
  bool completed = false;
  std::vector<bool> completions;
  for (int i = 0; i < 5; i++) {
    ASSERT_TRUE(q.TryPush(i, completed)) << i;
    completions.push_back(completed);
  }
  EXPECT_THAT(completions, ::testing::ElementsAre(false, false, true, false, false));
  int sixth = 5;
  EXPECT_FALSE(q.TryPush(sixth, completed));  // a full batch and all but one more
  std::thread sender([&q] {
    int v = 5;
    bool c = false;
    EXPECT_TRUE(q.Push(v, c));
  });
  while (q.Waiting() == 0) std::this_thread::sleep_for(1ms);
  q.Close();
  sender.join();
  int late = 6;
  EXPECT_FALSE(q.Push(late, completed));
  std::vector<int> all;
  for (const auto& batch : TakeHeld(q)) all.insert(all.end(), batch.begin(), batch.end());
  EXPECT_THAT(all, ::testing::ElementsAre(0, 1, 2, 3, 4, 5));
}

// Each sender's chunk joins the batch whole, in its order; a lone sender's
// batchSize hits make a full batch at the last of them.
TEST(BatchQueue, ChunksOfSeveralSendersShareABatch) {
  internal::BatchQueue<int> q(16, 1, 2);  // chunks of two
  auto push = [&q](std::vector<int> values) {
    std::thread([&q, values] {
      for (int v : values) {
        bool completed = true;
        EXPECT_TRUE(q.TryPush(v, completed));
        EXPECT_FALSE(completed);
      }
    }).join();
  };
  push({1});     // the first shard's chunk
  push({2, 3});  // the second's, full: into the batch
  push({4});     // a third thread, dealt the first shard: its chunk is full
  std::vector<int> batch;
  EXPECT_FALSE(q.Take(batch));
  q.Gather();
  ASSERT_TRUE(q.TakeFilling(batch));
  EXPECT_THAT(batch, ::testing::ElementsAre(2, 3, 1, 4));

  std::vector<bool> completions;
  std::thread([&q, &completions] {
    for (int v = 0; v < 16; v++) {
      bool completed = false;
      EXPECT_TRUE(q.TryPush(v, completed));
      completions.push_back(completed);
    }
  }).join();
  EXPECT_EQ(std::count(completions.begin(), completions.end(), true), 1);
  EXPECT_TRUE(completions.back());
  batch.clear();
  ASSERT_TRUE(q.Take(batch));
  EXPECT_EQ(batch.size(), 16u);
  EXPECT_TRUE(std::is_sorted(batch.begin(), batch.end()));
}

// Full batches wait in the order they filled, and their storage goes round.
TEST(BatchQueue, FullBatchesAreTakenOldestFirstThenThePartialOne) {
  internal::BatchQueue<int> q(2, 3);
  bool completed = false;
  for (int i = 0; i < 7; i++) {
    ASSERT_TRUE(q.TryPush(i, completed)) << i;  // three full batches and one more
  }
  int eighth = 7;
  EXPECT_FALSE(q.TryPush(eighth, completed));
  std::vector<std::vector<int>> taken;
  std::vector<int> batch;
  ASSERT_TRUE(q.Take(batch));
  taken.push_back(batch);
  batch.clear();
  ASSERT_TRUE(q.TryPush(eighth, completed));  // room again, and it completes a batch
  EXPECT_TRUE(completed);
  for (auto& b : TakeHeld(q)) taken.push_back(std::move(b));
  EXPECT_THAT(taken, ::testing::ElementsAre(::testing::ElementsAre(0, 1), ::testing::ElementsAre(2, 3),
                                            ::testing::ElementsAre(4, 5), ::testing::ElementsAre(6, 7)));
}

TEST(BatcherSize, ANegativeBatchSizeCountsAsZeroWithOneWarning) {
  auto logger = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  EXPECT_EQ(EffectiveBatchSize(*logger, 200), 200);
  EXPECT_TRUE(logger->Messages().empty());
  EXPECT_EQ(EffectiveBatchSize(*logger, -5), 0);
  EXPECT_THAT(logger->Messages(),
              ::testing::ElementsAre(
                  "Metrics.InstrumentationBatchSize is negative (-5); using 0, which writes every hit at once."));
}

HALYARD_INSTANTIATE_BACKENDS(BatcherTest);

}  // namespace
}  // namespace halyard::instrumentation
