/*
 * Exercises the schedule store on the instantiated backends, then the time conversions and text
 * forms without a database. Tests make extra variants where they need several schedules, since a
 * variant may hold only one, and place the runs relative to the present because claims compare
 * them with the database's clock. Writes made after a claim is dropped, or after nothing was due,
 * show that no transaction still holds the database. One test starts two processes that compete
 * for the same schedules.
 */
#include "store/schedules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <vector>

#include "store/feature_usage.h"
#include "store/jobs.h"
#include "store/testing/report_test_fixture.h"
#include "util/fmt.h"
#include "util/testing/built_program.h"
#include "zqlog/test_support.h"

namespace halyard::store {
namespace {

using namespace std::chrono_literals;
using testing::ApiCode;
using testing::ReportTest;
using testing::ValueOf;

class SchedulesTest : public ReportTest {
 protected:
  // Cut to whole seconds, so that exact comparisons with stored times do not depend on how fine a
  // fraction the database keeps.
  TimePoint Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }
  // A failed query and nothing due both come back empty; only the failure is also reported as a
  // test failure.
  std::optional<RunnableSchedule> Claim() {
    auto r = GetRunnableSchedule(*store_);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  int64_t HistoryRows() { return Count("SELECT COUNT(*) FROM schedule_history"); }
  void Lock(const AppRecord& app) {
    // ASSERT_TRUE leaves this helper only, so the calling test runs on after a failed update.
    ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE apps SET locked = ? WHERE id = ?"), true, app.Id));
  }
};

TEST_P(SchedulesTest, WritesCarryTheirHistoryRow) {
  ScheduleRecord s = MakeSchedule(default_, Now() + 1h);
  EXPECT_GT(s.Id.Int64(), 0);
  EXPECT_NE(ValueOf(GetFeatureUsage(*store_, "scheduled")).LastUsedTime, TimePoint{});
  auto history = ValueOf(ListScheduleHistoryByVariantKey(*store_, default_.Key));
  // The create itself must have written this one row and, by the check below, filled in its
  // ScheduleId.
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].ScheduleId, s.Id);
  EXPECT_EQ(history[0].ChangeType, "created");
  EXPECT_FALSE(history[0].Guid.String().empty());

  s.Type = "week";
  s.Schedule = R"({"N":2})";
  auto h = History("updated", default_);
  // UpdateSchedule does not set ScheduleId in the history row, so the test does.
  h.ScheduleId = s.Id;
  ASSERT_TRUE(UpdateSchedule(*store_, s, h));
  EXPECT_EQ(ValueOf(GetSchedule(*store_, s.Id)).Type, "week");

  // A history row that cannot be written takes the change with it.
  s.Type = "year";
  // The capital C makes the change type invalid. By the time it is refused, the update to "year"
  // has already run in the transaction, so reading back "week" proves the rollback; the two
  // history rows are those of the create and the first update.
  auto bad = History("Created", default_);
  Status st = UpdateSchedule(*store_, s, bad);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrInvalidChangeType));
  EXPECT_EQ(ValueOf(GetSchedule(*store_, s.Id)).Type, "week");
  EXPECT_EQ(HistoryRows(), 2);

  auto del = History("deleted", default_);
  // No schedule has id 999, so no row is deleted and the error comes before the history insert.
  st = DeleteScheduleById(*store_, ScheduleRecordId(999), del);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Failure deleting scheduler.");
  EXPECT_EQ(HistoryRows(), 2);
  ASSERT_TRUE(DeleteScheduleById(*store_, s.Id, del));
  EXPECT_EQ(ApiCode(GetSchedule(*store_, s.Id)), 4);
  // History outlives its schedule: the created, updated and deleted rows are all still there, and
  // the deletion, being the newest, is listed first.
  EXPECT_EQ(HistoryRows(), 3);
  EXPECT_EQ(ValueOf(ListScheduleHistoryByVariantKey(*store_, default_.Key))[0].ChangeType, "deleted");
}

TEST_P(SchedulesTest, OneScheduleAVariantAndTheUpgradeKeepsTheNewest) {
  Variant other = MakeVariant(app_.Id, "other");
  ScheduleRecord first = MakeSchedule(default_, Now() + 1h);
  // The copy has the same variant. Its id plays no part, since the insert does not name that
  // column, so the variant alone causes the refusal.
  ScheduleRecord second = first;
  auto h = History("created", default_);
  Status refused = CreateSchedule(*store_, second, h);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrorUniqueConstraint)) << refused.error().Message();
  EXPECT_EQ(HistoryRows(), 1);  // the history row went with the refused insert

  // A database of the previous version, where two creates at once could
  // both store a schedule.
  ASSERT_TRUE(store_->Exec("DROP INDEX schedule_variant"));
  // The index comes back under its old name but without UNIQUE, so a variant can be given a second
  // schedule below.
  ASSERT_TRUE(store_->Exec("CREATE INDEX schedule_variant ON schedule (variant_id)"));
  ScheduleRecord newest = MakeSchedule(default_, Now() + 2h);
  // The newest by id, whatever the order of their runs.
  ScheduleRecord removed = MakeSchedule(other, Now() + 3h);
  ScheduleRecord renumbered = MakeSchedule(other, Now() + 4h);
  // Now default_ has the schedules first and newest, and other has removed and the one numbered
  // 1000. Two of the four have to go.
  ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE schedule SET id = ? WHERE id = ?"), 1000, renumbered.Id.Int64()));
  // Setting the recorded version back makes the next OpenStore run the upgrade step on the rows
  // prepared above.
  ASSERT_TRUE(store_->Exec("UPDATE store_metadata SET current_schema_version = 4"));
  store_.reset();
  // The capture must be in place before the store is opened, because the message is logged during
  // opening.
  zqlog::testing::DefaultLoggerCapture log;
  store_ = OpenStore();
  ASSERT_NE(store_, nullptr);
  EXPECT_THAT(log.Text(), ::testing::HasSubstr("Removing 2 schedules of variants that have a newer one, before a "
                                               "variant may have only one"));
  auto kept = ValueOf(ListSchedulesByVariantIds(*store_, std::vector<VariantId>{default_.Id, other.Id}));
  std::set<int64_t> ids;
  for (const ScheduleRecord& k : kept) ids.insert(k.Id.Int64());
  EXPECT_EQ(ids, (std::set<int64_t>{newest.Id.Int64(), 1000}));
  auto again = History("created", other);
  // The upgrade also restores the unique rule: other still has schedule 1000, so one more insert
  // is refused.
  EXPECT_FALSE(CreateSchedule(*store_, removed, again));
}

TEST_P(SchedulesTest, HistoryListsAtMostAHundredNewestFirst) {
  auto base = Now() - 1000s;
  // Writes 101 rows, with change times from base to base + 100 s.
  for (int i = 0; i < 101; i++) {
    auto h = History("updated", default_);
    h.ChangeTime = base + std::chrono::seconds(i);
    ASSERT_TRUE(CreateScheduleHistory(*store_, h));
  }
  // The count has no limit, while the list stops at 100 and so loses the oldest row, the one at
  // base; its last entry is therefore base + 1 s.
  EXPECT_EQ(ValueOf(CountScheduleHistoryByVariantKey(*store_, default_.Key)), 101);
  auto list = ValueOf(ListScheduleHistoryByVariantKey(*store_, default_.Key));
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list.front().ChangeTime, base + 100s);
  EXPECT_EQ(list.back().ChangeTime, base + 1s);
}

TEST_P(SchedulesTest, ListingsAndCounts) {
  Variant other = MakeVariant(app_.Id, "other");
  Variant third = MakeVariant(app_.Id, "third");
  AppRecord locked = MakeApp(owner_.PrincipalId, "locked");
  Variant lockedVariant = MakeVariant(locked.Id, "default", true);
  auto now = Now();
  // Of the four schedules only this one passes every condition of ListSchedules. The others fail
  // one each: not yet due, already ended, and belonging to a locked item.
  ScheduleRecord due = MakeSchedule(default_, now - 10min);
  ScheduleRecord later = MakeSchedule(other, now + 1h);
  ScheduleRecord ended = MakeSchedule(third, now - 5min, now - 1min);
  ScheduleRecord ofLocked = MakeSchedule(lockedVariant, now - 5min);
  Lock(locked);

  auto listed = ValueOf(ListSchedules(*store_, now));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Schedule.Id, due.Id);
  EXPECT_EQ(listed[0].Content.AppGuid, app_.Guid);
  EXPECT_EQ(listed[0].Content.AppTitle, NewNullString("report", true));
  EXPECT_TRUE(listed[0].Content.VariantIsDefault);
  EXPECT_EQ(listed[0].Owner.OwnerUsername, "owner");

  // The counts and the listings by id have no condition on due time, end or lock, so all four
  // schedules appear in them.
  EXPECT_EQ(ValueOf(CountAllSchedules(*store_)), 4);
  EXPECT_EQ(ValueOf(GetScheduleCount(*store_, app_.Id, other.Id)), 1);
  EXPECT_EQ(ValueOf(ListVariantSchedules(*store_, other.Id)).size(), 1u);
  EXPECT_EQ(ValueOf(ListSchedulesByAppIds(*store_, {app_.Id, locked.Id})).size(), 4u);
  EXPECT_EQ(ValueOf(ListSchedulesByVariantIds(*store_, {default_.Id})).size(), 1u);
  EXPECT_TRUE(ValueOf(ListSchedulesByAppIds(*store_, {})).empty());
  // Any number of items, past the databases' bounds on parameters.
  std::vector<int64_t> many(70000);
  // The list holds ids above locked.Id, and the last one is then replaced by locked.Id itself. The
  // single match shows that the list is used to its very end.
  std::iota(many.begin(), many.end(), locked.Id + 1);
  many.back() = locked.Id;
  EXPECT_EQ(ValueOf(ListSchedulesByAppIds(*store_, many)).size(), 1u);
  std::vector<VariantId> manyVariants;
  // Adds 69999 ids after that of the last variant made, none of which exists, and then the real
  // one, for 70000 in all.
  for (int64_t i = 1; i < 70000; i++) manyVariants.emplace_back(lockedVariant.Id.Int64() + i);
  manyVariants.push_back(lockedVariant.Id);
  EXPECT_EQ(ValueOf(ListSchedulesByVariantIds(*store_, manyVariants)).size(), 1u);
  auto types = ValueOf(CountSchedulesByType(*store_));
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types[0].Count, 4);
  (void)later;
  (void)ended;
  (void)ofLocked;
}

// Every schedule of an item takes the outcome of the item's latest queued,
// non-skipped job, whichever variant it ran.
TEST_P(SchedulesTest, StatusCountsFollowTheLatestQueuedJob) {
  Variant other = MakeVariant(app_.Id, "other");
  AppRecord second = MakeApp(owner_.PrincipalId, "second");
  Variant secondVariant = MakeVariant(second.Id, "default", true);
  AppRecord third = MakeApp(owner_.PrincipalId, "third");
  Variant thirdVariant = MakeVariant(third.Id, "default", true);
  // app_ gets two schedules through its two variants, the other items one each, so the expected
  // counts add up to four.
  MakeSchedule(default_, Now());
  MakeSchedule(other, Now());
  MakeSchedule(secondVariant, Now());
  MakeSchedule(thirdVariant, Now());
  // The start time also serves as queued_time, so all jobs made here count as queued.
  auto job = [&](const std::string& key, int64_t app, int status, std::optional<int> exit, TimePoint start) {
    auto r = store_->Exec(store_->Rebind("INSERT INTO jobs (key, app_id, status, exit_code, start_time, queued_time) "
                                         "VALUES (?, ?, ?, ?, ?, ?)"),
                          key, app, status, exit, start, start);
    ASSERT_TRUE(r) << r.error().Message();
  };
  job("a1", app_.Id, 1, 1, Now() - 2h);
  // This job started after a1, so its exit code 0 hides the earlier failure. Both schedules of
  // app_ take that outcome, which gives "success" a count of 2.
  job("a2", app_.Id, 1, 0, Now() - 1h);
  job("a3", app_.Id, 3, 1, Now());  // skipped: not counted
  job("b1", second.Id, 0, std::nullopt, Now());
  // The third item has no job yet and is the one "queued" schedule.
  auto counts = ValueOf(CountSchedulesByStatus(*store_));
  std::map<std::string, int64_t> got;
  for (const auto& c : counts) got[c.Status] = c.Count;
  EXPECT_EQ(got, (std::map<std::string, int64_t>{{"success", 2}, {"running", 1}, {"queued", 1}}));
  // Neither running (status 0) nor ended with exit code 0, this job counts as a failure. The
  // "queued" class then has no schedules and vanishes from the result instead of showing 0, which
  // is why got is cleared first.
  job("c1", third.Id, 2, std::nullopt, Now());
  got.clear();
  for (const auto& c : ValueOf(CountSchedulesByStatus(*store_))) got[c.Status] = c.Count;
  EXPECT_EQ(got, (std::map<std::string, int64_t>{{"success", 2}, {"running", 1}, {"failure", 1}}));
}

// A job without a start time sorts after every job with one on both
// databases, in ascending and descending orders alike.
TEST_P(SchedulesTest, JobsWithoutAStartTimeSortLastOnBothDatabases) {
  AppRecord other = MakeApp(owner_.PrincipalId, "other");
  MakeSchedule(default_, Now());
  // start can be absent while queued_time is always set, so a job can be queued without having
  // started.
  auto job = [&](const std::string& key, int64_t app, int status, std::optional<int> exit,
                 std::optional<TimePoint> start) {
    int64_t id = 0;
    // The insert goes through Get because RETURNING hands the new id back as a result row.
    Status s = store_->Get(id,
                           store_->Rebind("INSERT INTO jobs (key, app_id, status, exit_code, start_time, queued_time) "
                                          "VALUES (?, ?, ?, ?, ?, ?) RETURNING id"),
                           key, app, status, exit, start, Now());
    EXPECT_TRUE(s) << s.error().Message();
    return id;
  };
  int64_t early = job("early", app_.Id, 2, 0, Now() - 3h);
  int64_t late = job("late", app_.Id, 2, 1, Now() - 2h);
  // Inserted after late and without a start time. If missing times sorted first, this job would be
  // the item's latest and its schedule would count as "running" instead of "failure".
  int64_t waiting = job("waiting", app_.Id, 0, std::nullopt, std::nullopt);
  int64_t skipped = job("skipped", app_.Id, 3, std::nullopt, std::nullopt);
  int64_t running = job("running", other.Id, 0, std::nullopt, Now() - 1h);
  auto ids = [](const Result<std::vector<JobRecord>>& jobs) {
    std::vector<int64_t> out;
    for (const auto& j : ValueOf(jobs)) out.push_back(j.Id);
    return out;
  };
  // Results are compared as vectors, so the order of the ids is checked as well as which ones are
  // present.
  struct Case {
    std::string listing;
    std::function<std::vector<int64_t>()> run;
    std::vector<int64_t> want;
  } cases[] = {
      {"ListJobs, newest start first", [&] { return ids(ListJobs(*store_, {})); }, {running, late, early, waiting}},
      {"ListNonFinalizedJobs, oldest start first", [&] { return ids(ListNonFinalizedJobs(*store_)); },
       {running, waiting}},
      // Beyond the newest one of the item's ended jobs: the rest, newest first.
      {"ListTooManyJobs", [&] { return ids(ListTooManyJobs(*store_, 1)); }, {early, skipped}},
      // The item's latest queued job is the latest started one, which failed.
      {"CountSchedulesByStatus",
       [&] {
         // Reduces the counts to the "failure" class to fit the table's shape; the expected 1 is a
         // number of schedules, not a job id.
         std::vector<int64_t> failures;
         for (const auto& c : ValueOf(CountSchedulesByStatus(*store_))) {
           if (c.Status == "failure") failures.push_back(c.Count);
         }
         return failures;
       },
       {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listing);
    EXPECT_EQ(c.run(), c.want);
  }
}

TEST_P(SchedulesTest, ClaimTakesTheEarliestDueAndHoldsItUntilStored) {
  Variant other = MakeVariant(app_.Id, "other");
  auto now = Now();
  ScheduleRecord first = MakeSchedule(default_, now - 10min);
  ScheduleRecord second = MakeSchedule(other, now - 5min);
  MakeSchedule(MakeVariant(app_.Id, "later"), now + 1h);
  // This one has the earliest next_run of all, 20 minutes ago, but its end has passed, so the
  // first claim must go to the schedule due 10 minutes ago.
  MakeSchedule(MakeVariant(app_.Id, "ended"), now - 20min, now - 1min);

  auto claim = Claim();
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->Record().Id, first.Id);
  EXPECT_TRUE(claim->Record().ScheduledRunTime.Equal(first.NextRun));
  // Reads join the held transaction.
  EXPECT_EQ(ValueOf(GetVariant(claim->Tx(), default_.Id)).Key, default_.Key);
  // The following run lies an hour ahead, so this schedule is no longer due and the next claim
  // gets the second one.
  auto stored = UpdateScheduleNextRun(std::move(*claim), now + 1h);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_TRUE(stored->NextRun.Equal(NewNullTime(now + 1h, true)));

  // The variable still holds the claim emptied by the update, and assigning over it rolls nothing
  // back because its transaction is already over.
  claim = Claim();
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->Record().Id, second.Id);
  // Dropped unfinished: the schedule stays due and the database writable.
  claim.reset();
  ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE apps SET description = ? WHERE id = ?"), "x", app_.Id));
  claim = Claim();
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->Record().Id, second.Id);
  ASSERT_TRUE(UpdateScheduleNextRun(std::move(*claim), now + 1h));

  // Both due schedules were moved an hour ahead, "later" is not due yet and "ended" is over, so
  // nothing is left to claim.
  EXPECT_FALSE(Claim());
  // Nothing due leaves no transaction behind.
  ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE apps SET description = ? WHERE id = ?"), "y", app_.Id));
}

TEST_P(SchedulesTest, ClaimPassesOverTheGivenSchedules) {
  Variant other = MakeVariant(app_.Id, "other");
  auto now = Now();
  ScheduleRecord first = MakeSchedule(default_, now - 10min);
  ScheduleRecord second = MakeSchedule(other, now - 5min);
  ScheduleRecord third = MakeSchedule(MakeVariant(app_.Id, "third"), now - 1min);
  // An empty want stands for nothing left to claim. An id without a schedule, such as 999, is
  // accepted in the list and has no effect.
  struct Case {
    std::vector<int64_t> passOver;
    std::optional<ScheduleRecordId> want;
  } cases[] = {
      {{}, first.Id},
      {{first.Id.Int64()}, second.Id},
      {{first.Id.Int64(), second.Id.Int64()}, third.Id},
      {{first.Id.Int64(), 999}, second.Id},
      {{first.Id.Int64(), second.Id.Int64(), third.Id.Int64()}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.passOver));
    // The claim lives inside the loop body, so it is rolled back at the end of each round and the
    // next round finds the same three schedules due.
    auto claim = GetRunnableSchedule(*store_, c.passOver);
    ASSERT_TRUE(claim) << claim.error().Message();
    ASSERT_EQ(claim->has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ((*claim)->Record().Id, *c.want);
    }
  }
  // Passing over leaves no transaction behind and the rows unchanged.
  ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE apps SET description = ? WHERE id = ?"), "x", app_.Id));
  // No following run was stored in any round, so next_run still has the value it was created with.
  EXPECT_TRUE(ValueOf(GetSchedule(*store_, first.Id)).NextRun.Equal(first.NextRun));
}

// Two server processes claim 20 due schedules at once: each is claimed
// exactly once.
TEST_P(SchedulesTest, TwoProcessesClaimEachDueScheduleOnce) {
  std::set<int64_t> want;
  for (int i = 0; i < 20; i++) {
    Variant v = MakeVariant(app_.Id, Sprintf("v%d", i));
    // The runs lie from 30 down to 11 minutes in the past, so all twenty are due and no two share
    // a time.
    want.insert(MakeSchedule(v, Now() - std::chrono::minutes(30 - i)).Id.Int64());
  }
  // Both processes must open the database this test filled, found by its URL on PostgreSQL and by
  // its directory on SQLite.
  std::string location = IsPostgres() ? options_.Postgres.URL : options_.SQLite.Dir;
  // The quotes keep a path with spaces as one shell argument, and 2>&1 brings error output into
  // the text that a failed check prints.
  std::string cmd = std::string(HALYARD_SCHEDULE_CLAIMER) + " " + Provider() + " '" + location + "' '" +
                    options_.InstallRoot + "' 20 2>&1";
  // Both processes are started before either one's output is read, so that they run side by side.
  FILE* a = popen(cmd.c_str(), "r");
  FILE* b = popen(cmd.c_str(), "r");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Reads up to the end of the output before pclose, which waits for the process and returns its
  // exit status; anything but 0 fails the test and prints the output.
  auto drain = [](FILE* f) {
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(f), 0) << out;
    return out;
  };
  std::string outA = drain(a), outB = drain(b);
  // A multiset keeps duplicates, so a schedule claimed twice would raise the size above 20.
  // Comparing the distinct ids with want afterwards shows that none is missing or foreign.
  std::multiset<int64_t> claimed;
  int perProcess[2] = {0, 0};
  int which = 0;
  for (const std::string* out : {&outA, &outB}) {
    EXPECT_NE(out->find("RESULT ok"), std::string::npos) << *out;
    for (size_t pos = out->find("CLAIMED "); pos != std::string::npos; pos = out->find("CLAIMED ", pos + 1)) {
      // Skips the 8 characters of "CLAIMED "; stoll then stops at the first character that is not
      // part of the number.
      claimed.insert(std::stoll(out->substr(pos + 8)));
      perProcess[which]++;
    }
    which++;
  }
  EXPECT_EQ(claimed.size(), 20u);
  EXPECT_EQ(std::set<int64_t>(claimed.begin(), claimed.end()), want);
  EXPECT_FALSE(Claim());
  // How the claims are split depends on timing, so the shares are printed and not checked.
  std::printf("claims per process: %d and %d\n", perProcess[0], perProcess[1]);
}

TEST_P(SchedulesTest, RunnableLoggerCarriesWhatCanBeRead) {
  auto out = std::make_shared<zqlog::testing::MemoryWriter>();
  auto base = zqlog::testing::NewTestLogger(out);
  // Schedule 5 does not have to exist, because its id is copied into the fields without a lookup.
  auto logger = RunnableScheduleLogger(base, *store_, ScheduleRecordId(5), app_.Id, default_.Id);
  logger->Infof("run");
  EXPECT_NE(out->Text().find("content_guid=" + app_.Guid.String()), std::string::npos) << out->Text();
  EXPECT_NE(out->Text().find("variant_key=" + default_.Key.String()), std::string::npos) << out->Text();
  EXPECT_NE(out->Text().find("schedule_id=5"), std::string::npos);
  // Emptied so that the missing content_guid below is not confused with the one logged above.
  out->Reset();
  // Item and variant 999 do not exist, so both lookups fail. Their errors go to base, which writes
  // to the same memory, and the logger is still returned.
  logger = RunnableScheduleLogger(base, *store_, ScheduleRecordId(5), 999, storetypes::VariantId(999));
  logger->Infof("run");
  std::string text = out->Text();
  EXPECT_NE(text.find("Error getting app record: sql: no rows in result set"), std::string::npos) << text;
  EXPECT_NE(text.find("Error getting variant record"), std::string::npos);
  EXPECT_EQ(text.find("content_guid="), std::string::npos);
}

HALYARD_INSTANTIATE_BACKENDS(SchedulesTest);

TEST(ScheduleTransforms, ClientWallClockAndStoredInstants) {
  using std::chrono::sys_days;
  auto utc = [](int y, unsigned m, unsigned d, int h, int mi, int s = 0) {
    return TimePoint(std::chrono::sys_days(std::chrono::year(y) / m / d).time_since_epoch()) + std::chrono::hours(h) +
           std::chrono::minutes(mi) + std::chrono::seconds(s);
  };
  struct Case {
    std::string name, zone;
    TimePoint client, stored;
  };
  // In the Los Angeles case 02:30 does not exist; the winter offset of -8 hours gives 10:30 UTC,
  // which reads back as 03:30. In Berlin 02:30 occurs twice that night; the first one, at +2
  // hours, is 00:30 UTC, and the second would be 01:30 UTC.
  std::vector<Case> cases = {
      {"winter in New York", "America/New_York", utc(2024, 1, 2, 9, 0), utc(2024, 1, 2, 14, 0)},
      {"summer in New York", "America/New_York", utc(2024, 7, 2, 9, 0), utc(2024, 7, 2, 13, 0)},
      {"a gap takes the offset before it", "America/Los_Angeles", utc(2024, 3, 10, 2, 30), utc(2024, 3, 10, 10, 30)},
      {"a fold takes the first reading", "Europe/Berlin", utc(2024, 10, 27, 2, 30), utc(2024, 10, 27, 0, 30)},
      {"empty zone is UTC", "", utc(2024, 1, 2, 9, 0), utc(2024, 1, 2, 9, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduleRecord s;
    s.Timezone = c.zone;
    // Only StartTime carries a fraction, yet both times must equal stored, so the 250 ms have to
    // be dropped.
    s.StartTime = NewNullTime(c.client + 250ms, true);
    s.EndTime = NewNullTime(c.client, true);
    ASSERT_TRUE(TransformScheduleClientData(s));
    EXPECT_EQ(s.StartTime.Time, c.stored);
    EXPECT_EQ(s.EndTime.Time, c.stored);
    // An unset time must stay unset through the conversion.
    EXPECT_FALSE(s.NextRun.Valid);
    ASSERT_TRUE(TransformScheduleServerData(s));
    // Outside a gap the round trip gives the client's reading back.
    if (c.name.find("gap") == std::string::npos) {
      EXPECT_EQ(s.StartTime.Time, c.client);
    }
  }
  ScheduleRecord s;
  s.Timezone = "Nowhere/Town";
  s.StartTime = NewNullTime(utc(2024, 1, 2, 9, 0), true);
  Status st = TransformScheduleClientData(s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unknown time zone Nowhere/Town");
  // The zone is looked up before any conversion, so the time still has the client's reading after
  // the failure.
  EXPECT_EQ(s.StartTime.Time, utc(2024, 1, 2, 9, 0));
}

TEST(ScheduleRecordText, StringAndAuditForms) {
  ScheduleRecord s;
  s.Id = ScheduleRecordId(3);
  s.AppId = 4;
  s.VariantId = storetypes::VariantId(5);
  s.Type = "day";
  s.Schedule = R"({"N":1})";
  s.Timezone = "UTC";
  // This many seconds after the start of 1970 is 09:00:00 UTC on 2 January 2024.
  s.NextRun = NewNullTime(TimePoint(std::chrono::seconds(1704186000)), true);
  EXPECT_EQ(s.String(),
            "{3 4 5 false false day {\"N\":1} UTC {0001-01-01 00:00:00 +0000 UTC false} "
            "{2024-01-02 09:00:00 +0000 UTC true} {0001-01-01 00:00:00 +0000 UTC false}}");
  EXPECT_EQ(s.AsAuditObject().ObjectType, "schedule");
  EXPECT_EQ(s.AsAuditObject().ObjectDesc, R"({"N":1})");
  // The log field carries the bare time, without the braces and the validity flag of the String
  // form.
  EXPECT_EQ(Sprintf("%v", s.AuditLogFields().at("schedule_next_run")), "2024-01-02 09:00:00 +0000 UTC");
}

}  // namespace
}  // namespace halyard::store
