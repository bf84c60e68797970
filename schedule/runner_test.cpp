/*
 * Drives the runner against database backends and checks what it leaves in the queue, the schedule
 * rows, the job rows, the log and the spans. Due creates schedules, Tick runs one tick over them,
 * and the checks read the database back through the fixture's own store, even when the runner
 * worked through a store that Faulty made to fail. The in-memory writer collects the log text of a
 * whole test. A separate test covers the payload's JSON on its own, without a database.
 */
#include "schedule/runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "otel/api/testing/recording.h"
#include "queue/store_queue.h"
#include "schedule/render_item.h"
#include "schedule/time_text.h"
#include "store/bundles.h"
#include "store/jobs.h"
#include "store/queue.h"
#include "store/schedules.h"
#include "store/testing/backend.h"
#include "store/testing/report_test_fixture.h"
#include "util/timefmt.h"
#include "zqlog/debug_logger.h"
#include "zqlog/test_support.h"

namespace halyard::schedule {
namespace {

using namespace std::chrono_literals;
using store::ScheduleRecord;
using store::testing::ValueOf;
using TimePoint = std::chrono::system_clock::time_point;

// The base supplies store_, options_ and app_; the members here add a logger whose output a test
// can read.
class RunnerTest : public store::testing::ReportTest {
 protected:
  void SetUp() override {
    ReportTest::SetUp();
    out_ = std::make_shared<zqlog::testing::MemoryWriter>();
    logger_ = zqlog::testing::NewTestLogger(out_);
    dlog_ = std::make_shared<zqlog::DebugLogger>(logger_, 0);
  }

  // Whole seconds leave no fraction for a stored column or a formatted text to drop, so times can
  // be compared exactly.
  TimePoint Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

  // A due schedule of a variant of its own (one pending item each), in UTC.
  ScheduleRecord Due(TimePoint nextRun, const std::string& zone = "UTC") {
    store::Variant v = MakeVariant(app_.Id, "v" + std::to_string(variants_++));
    ScheduleRecord s = MakeSchedule(v, nextRun);
    // The zone is written to the row directly, so a name that no zone database knows gets in too;
    // the returned record is then brought in line with the row.
    EXPECT_TRUE(store_->Exec(store_->Rebind("UPDATE schedule SET time_zone = ? WHERE id = ?"), zone, s.Id.Int64()));
    s.Timezone = zone;
    return s;
  }

  // One tick's passes through store over its own queue.
  void Tick(std::shared_ptr<store::Store> db) {
    auto q = queue::NewStoreQueue(logger_, *dlog_, db, Duration(20ms), Duration(60s));
    Runner runner(logger_, db, q);
    util::Channel<TimePoint> ticks(1);
    // Closed before Run starts: the runner does its first pass, finds the channel closed and
    // returns without waiting.
    ticks.Close();
    runner.Run(ticks);
  }

  // Sorted, so the order of the queue does not matter, and duplicates stay in, so a schedule
  // queued twice would show.
  std::vector<int64_t> QueuedSchedules() {
    std::vector<int64_t> ids;
    for (const auto& item : ValueOf(store::ListAllQueueItems(*store_))) {
      ids.push_back(ValueOf(UnmarshalRenderItem(item.Item.data)).ScheduleId.Int64());
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  store::NullTime NextRun(const ScheduleRecord& s) { return ValueOf(store::GetSchedule(*store_, s.Id)).NextRun; }

  // The store with queries containing failing failing while failures last.
  std::shared_ptr<store::Store> Faulty(std::string_view failing, std::atomic<int>& failures) {
    // The callback holds failures by reference and failing as a view, so both must outlive the
    // returned store.
    auto db = store::testing::OpenFaultyDB(options_, Provider(), [&failures, failing](std::string_view q)
                                                                     -> std::optional<Error> {
      // Only a matching query uses up a failure: with failures at 1, the first match fails and
      // later ones go through.
      if (q.find(failing) != std::string_view::npos && failures > 0) {
        failures--;
        return errors::New("disk I/O error");
      }
      return std::nullopt;
    });
    return store::CreateHalyardDbConn(store::NewBaseConn(db), options_);
  }

  std::shared_ptr<zqlog::testing::MemoryWriter> out_;
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<zqlog::DebugLogger> dlog_;
  int variants_ = 0;
};

// A backlog drains in one tick, earliest first; a run three days late is
// taken once, flagged stale, and moves to the first day not before now.
TEST_P(RunnerTest, OneTickTakesEveryDueScheduleOnce) {
  auto recorder = std::make_shared<otel::api::testing::RecordingTracerProvider>();
  otel::api::SetTracerProvider(recorder);
  TimePoint now = Now();
  // This run is 73 hours late. Daily steps give now - 49h, now - 25h, now - 1h and now + 23h; the
  // last is the first not before now, and is what now - 1h + 24h below expects.
  ScheduleRecord late = Due(now - 72h - 1h);
  ScheduleRecord recent = Due(now - 5min);
  ScheduleRecord ahead = Due(now + 1h);
  Tick(store_);
  // Taken out before the first assertion, so a failed ASSERT cannot leave the recorder installed
  // for other tests.
  otel::api::SetTracerProvider(nullptr);

  EXPECT_EQ(QueuedSchedules(), (std::vector<int64_t>{late.Id.Int64(), recent.Id.Int64()}));
  EXPECT_TRUE(NextRun(late).Equal(store::NewNullTime(now - 1h + 24h, true)));
  EXPECT_TRUE(NextRun(recent).Equal(store::NewNullTime(now - 5min + 24h, true)));
  EXPECT_TRUE(NextRun(ahead).Equal(ahead.NextRun));

  auto items = ValueOf(store::ListAllQueueItems(*store_));
  ASSERT_EQ(items.size(), 2u);
  for (const auto& item : items) {
    ASSERT_TRUE(item.Metadata);
    if (item.Item.data != MarshalRenderItem({late.Id})) continue;
    // The metadata carries the run that was due, not the next run now in the row.
    EXPECT_NE(item.Metadata->data.find("\"scheduledTime\":\"" + util::FormatTime(late.NextRun.Time, util::kRFC3339, true) +
                                       "\""),
              std::string::npos)
        << item.Metadata->data;
  }

  std::vector<std::string> roots;
  std::optional<bool> lateStale;
  for (const auto& span : recorder->Ended()) {
    // An idle pass puts noWorkFound on its child span, so its root has no event and adds an empty
    // text.
    if (span.name == "schedule.render") roots.push_back(span.events.empty() ? "" : span.events.back());
    if (span.name == "schedule.render.staleness.check") {
      for (const auto& kv : span.attributes) {
        if (kv.Key == "schedule.planned_run" && kv.Value.AsString() == TimeText(late.NextRun.Time)) {
          for (const auto& b : span.attributes) {
            if (b.Key == "schedule.is_stale") lateStale = b.Value.AsBool();
          }
        }
      }
    }
  }
  // Two passes found work and the third found none.
  EXPECT_EQ(roots, (std::vector<std::string>{"workFound", "workFound", ""}));
  EXPECT_EQ(lateStale, std::optional<bool>(true));
  EXPECT_NE(out_->Text().find("Enqueuing scheduled render for execution"), std::string::npos);
}

// A schedule whose pass fails before its next run is stored is passed over
// for the rest of the tick: the later ones are taken, its row is unchanged,
// nothing stays locked, and it is tried again at the next tick.
TEST_P(RunnerTest, FailingScheduleDoesNotHideTheOnesDueAfterIt) {
  TimePoint now = Now();
  ScheduleRecord unreadable = Due(now - 40min);
  ScheduleRecord badZone = Due(now - 30min, "Nowhere/Atlantis");
  ScheduleRecord first = Due(now - 20min);
  ScheduleRecord second = Due(now - 10min);
  // One failure, used up by the first app lookup, which is the earliest schedule's.
  std::atomic<int> failures{1};
  Tick(Faulty("FROM apps WHERE id", failures));

  EXPECT_EQ(QueuedSchedules(), (std::vector<int64_t>{first.Id.Int64(), second.Id.Int64()}));
  EXPECT_TRUE(NextRun(unreadable).Equal(unreadable.NextRun));
  EXPECT_TRUE(NextRun(badZone).Equal(badZone.NextRun));
  std::string text = out_->Text();
  EXPECT_NE(text.find("Error looking up app record for schedule " + std::to_string(unreadable.Id.Int64()) +
                      ": disk I/O error"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Error computing next run for schedule " + std::to_string(badZone.Id.Int64())),
            std::string::npos)
      << text;
  // No claim is left open: the database takes writes.
  ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE apps SET description = ? WHERE id = ?"), "x", app_.Id));

  Tick(store_);
  // The unreadable schedule goes through now that its app can be read, while first and second keep
  // the single item from the first tick because their next runs lie in the future. The list relies
  // on ids rising in creation order.
  EXPECT_EQ(QueuedSchedules(), (std::vector<int64_t>{unreadable.Id.Int64(), first.Id.Int64(), second.Id.Int64()}));
  EXPECT_TRUE(NextRun(badZone).Equal(badZone.NextRun));
}

// The queue failing after the next run was committed loses that run: the
// error line says which, and the pass waits for the next tick.
TEST_P(RunnerTest, EnqueueFailureIsLoggedWithTheLostRun) {
  TimePoint now = Now();
  ScheduleRecord lost = Due(now - 20min);
  ScheduleRecord later = Due(now - 10min);
  std::atomic<int> failures{1};
  // The claim and the update succeed; only the insert into the queue fails.
  Tick(Faulty("INSERT INTO queue", failures));

  EXPECT_EQ(QueuedSchedules(), std::vector<int64_t>{});
  EXPECT_TRUE(NextRun(lost).Equal(store::NewNullTime(now - 20min + 24h, true)));
  // A failed enqueue adds nothing to passOver, so Pass ends the tick and the later schedule is
  // left untouched.
  EXPECT_TRUE(NextRun(later).Equal(later.NextRun));
  std::string want = "Error enqueuing scheduled render for schedule " + std::to_string(lost.Id.Int64()) +
                     " planned at " + TimeText(lost.NextRun.Time) + ": disk I/O error";
  EXPECT_NE(out_->Text().find(want), std::string::npos) << out_->Text();
  EXPECT_NE(out_->Text().find("level=error"), std::string::npos);
}

// With its previous item still queued a run is recorded as a skipped job,
// with the variant's bundle, or 0 once the variant is gone.
TEST_P(RunnerTest, DuplicateItemBecomesSkippedJob) {
  store::BundleRecord bundle;
  bundle.AppId = app_.Id;
  bundle.CreatedTime = bundle.UpdatedTime = Now();
  ASSERT_TRUE(store::CreateBundleRecord(*store_, bundle));
  TimePoint now = Now();
  ScheduleRecord withBundle = Due(now - 20min);
  // Only this variant gets a bundle; the other keeps none and must end up with 0.
  ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE variants SET bundle_id = ? WHERE id = ?"), bundle.Id.Int64(),
                           withBundle.VariantId.Int64()));
  ScheduleRecord without = Due(now - 10min);
  auto q = queue::NewStoreQueue(logger_, *dlog_, store_, Duration(20ms), Duration(60s));
  for (const ScheduleRecord* s : {&withBundle, &without}) {
    // Same type and payload as the runner's item but no metadata, so the case also shows that
    // metadata does not count when items are compared.
    ASSERT_TRUE(q->Add(Context::Background(), queue::ItemType::ScheduledRender,
                       store::Bytes{MarshalRenderItem({s->Id})}));
  }
  Tick(store_);
  EXPECT_EQ(QueuedSchedules(), (std::vector<int64_t>{withBundle.Id.Int64(), without.Id.Int64()}));
  EXPECT_TRUE(NextRun(without).Equal(store::NewNullTime(now - 10min + 24h, true)));

  // Used to call createSkippedJobRecord directly with a variant id that has no row. The method
  // copies ScheduledRunTime into the job, so it is set to the time the loop below expects.
  ScheduleRecord gone = without;
  gone.VariantId = store::storetypes::VariantId(99999);
  gone.ScheduledRunTime = without.NextRun;
  Runner runner(logger_, store_, q);
  ASSERT_TRUE(runner.createSkippedJobRecord(Context::Background(), gone));

  struct Case {
    const ScheduleRecord* schedule;
    int64_t variant;
    int64_t bundle;
  } cases[] = {{&withBundle, withBundle.VariantId.Int64(), bundle.Id.Int64()},
               {&without, without.VariantId.Int64(), 0},
               {&gone, 99999, 0}};
  std::vector<store::JobRecord> jobs;
  ASSERT_TRUE(store_->Select(jobs, "SELECT * FROM jobs"));
  EXPECT_EQ(jobs.size(), 3u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    const store::JobRecord* job = nullptr;
    for (const auto& j : jobs) {
      // The three variants differ, so the variant id alone identifies the row.
      if (j.VariantId.Int64() == c.variant) job = &j;
    }
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->Status, store::JobStatus::JobStatusSkipped);
    EXPECT_EQ(job->Tag.Text, "build_report");
    EXPECT_EQ(job->QueueName.String, "default");
    EXPECT_EQ(job->SkipReason.String, "duplicate_queue_item");
    EXPECT_EQ(job->BundleId.Int64(), c.bundle);
    EXPECT_EQ(job->Key.String().size(), 16u);
    EXPECT_TRUE(job->ScheduledTime.Equal(c.schedule->NextRun));
    EXPECT_FALSE(job->StartTime.Valid);
  }
}

HALYARD_INSTANTIATE_BACKENDS(RunnerTest);

// Key case and unknown keys do not matter, negative ids pass and a missing key reads as 0, but a
// quoted number is refused and not converted.
TEST(RenderItem, WritesOneKeyAndReadsItWithoutRegardToCase) {
  EXPECT_EQ(MarshalRenderItem({store::storetypes::ScheduleRecordId(42)}), "{\"ScheduleId\":42}");
  struct Case {
    std::string payload;
    std::optional<int64_t> want;  // none: an error
  } cases[] = {
      {R"({"ScheduleId":42})", 42},
      {R"({"scheduleid":7,"Other":"x"})", 7},
      {R"({"SCHEDULEID":-3})", -3},
      {R"({})", 0},
      {R"({"ScheduleId":"42"})", std::nullopt},
      {R"([42])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto item = UnmarshalRenderItem(c.payload);
    // Stops here on a mismatch, before an empty result could be dereferenced.
    ASSERT_EQ(item.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(item->ScheduleId.Int64(), *c.want);
    }
  }
}

}  // namespace
}  // namespace halyard::schedule
