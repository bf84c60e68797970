/*
 * Tests the time scanner on its own and the variant search through the engine on a store. SetUp
 * builds a small world of three content items, six variants and their jobs, chosen so that access,
 * visibility and job figures each change some result. The tests then run queries as alice, who has
 * limited access, or as an administrator, and compare names, figures or errors. A change to a job
 * or variant in SetUp therefore shifts expectations in both engine tests.
 */
#include "search/variant_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "search/engine.h"
#include "store/testing/content_test_fixture.h"
#include "util/timefmt.h"

namespace halyard::search {
namespace {

// Uses EXPECT because ASSERT can't be used in a function that returns a value; a text that doesn't
// parse is reported and the zero time returned.
store::TimePoint At(const std::string& rfc3339) {
  auto t = util::ParseTime(util::kRFC3339Nano, rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : store::TimePoint{};
}

// Offsets are converted, not cut off: 12:00:00.25+02:00 must equal 10:00:00.25Z.
TEST(NullTimeScanTest, ReadsTimesTextsAndBytes) {
  struct Case {
    store::SqlValue value;
    std::string want;  // RFC 3339 in UTC; "" for unset
  } cases[] = {
      {store::SqlValue::Null(), ""},
      {store::SqlValue::Time(At("2024-03-01T10:00:00Z")), "2024-03-01T10:00:00Z"},
      {store::SqlValue::Text("2024-03-01 12:00:00.25+02:00"), "2024-03-01T10:00:00.25Z"},
      {store::SqlValue::Text("2024-03-01 10:00:00.5"), "2024-03-01T10:00:00.5Z"},
      {store::SqlValue::Text("2024-03-01 05:00:00-05:00"), "2024-03-01T10:00:00Z"},
      {store::SqlValue::Text("2024-03-01 10:00:00"), "2024-03-01T10:00:00Z"},
      {store::SqlValue::Text("2024-03-01T11:00:00.1+01:00"), "2024-03-01T10:00:00.1Z"},
      {store::SqlValue::Blob("2024-03-01T10:00:00Z"), "2024-03-01T10:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.String());
    NullTimeScan t;
    ASSERT_TRUE(t.Scan(c.value));
    EXPECT_EQ(t.Valid, !c.want.empty());
    if (!c.want.empty()) {
      EXPECT_EQ(t.Time, At(c.want));
    }
  }
  // After one good scan, neither an unreadable text nor an unsupported kind may disturb the stored
  // time.
  NullTimeScan kept;
  ASSERT_TRUE(kept.Scan(store::SqlValue::Text("2024-03-01 10:00:00")));
  EXPECT_FALSE(kept.Scan(store::SqlValue::Text("yesterday")));
  EXPECT_TRUE(kept.Valid);
  EXPECT_EQ(kept.Time, At("2024-03-01T10:00:00Z"));
  Status bad = kept.Scan(store::SqlValue::Int(5));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "NullTimeScan: unsupported type int64");
}

class VariantSearchTest : public store::testing::ContentTest {
 protected:
  // Alice may view aye-report by permission and cee-report because it is open to all, but not
  // bee-report. The third argument of Variant is the visibility: the tests expect 0 to be listed
  // for those who can see the content, 1 for its owner alone among these users, and 2 for nobody,
  // not even alice who owns adhoc.
  void SetUp() override {
    ContentTest::SetUp();
    alice_ = MakeUser("alice");
    admin_ = MakeUser("admin", "admin", "administrator");
    store::AppRecord a = Item("aye-report", "acl");
    Permit(alice_.PrincipalId, a.Id, "viewer");
    store::AppRecord b = Item("bee-report", "acl");
    c_ = Item("cee-report", "all");
    monthly_ = Variant(a, "Monthly", 0, owner_.Id);
    Variant(a, "mine-private", 1, alice_.Id);
    Variant(a, "theirs-private", 1, owner_.Id);
    Variant(a, "adhoc", 2, alice_.Id);
    Variant(b, "hidden", 0, owner_.Id);
    int64_t weekly = Variant(c_, "Weekly", 0, owner_.Id);
    // Of Monthly's four jobs with an exit code, the first two count as failures. The third was
    // never queued and the fourth exited with 0; both end later than the others, so LastFailed
    // would move past 2024-03-02 if either were counted by mistake.
    Job(monthly_, 1, "2024-01-30T00:00:00Z", "2024-03-02T00:00:00Z", 2, "");
    Job(monthly_, 2, "2024-01-30T00:00:00Z", "2024-02-01T00:00:00Z", 2, "");
    Job(monthly_, 1, "", "2024-04-01T00:00:00Z", 2, "");
    Job(monthly_, 0, "2024-01-30T00:00:00Z", "2024-05-01T00:00:00Z", 2, "");
    // Jobs with status 3, no exit code and a scheduled time are the skipped ones; the dates put
    // Monthly after 2024-02-01 and Weekly before it.
    Job(monthly_, -1, "", "", 3, "2024-03-05T00:00:00Z");
    Job(weekly, -1, "", "", 3, "2024-01-01T00:00:00Z");
    engine_ = New(store_);
  }
  store::AppRecord Item(const std::string& name, const std::string& access) {
    store::AppRecord app = NewApp(name);
    app.AccessType = access;
    EXPECT_TRUE(store::UpdateAppRecord(*store_, app));
    return app;
  }
  // The counter in created_time moves each new variant a further second ahead, so no two share a
  // creation time.
  int64_t Variant(const store::AppRecord& app, const std::string& name, int visibility, int64_t owner) {
    int64_t id = 0;
    Status s = store_->Get(id,
                           store_->Rebind("INSERT INTO variants (app_id, key, name, created_time, visibility, "
                                          "owner_id) VALUES (?, ?, ?, ?, ?, ?) RETURNING id"),
                           app.Id, "k-" + name, name, store::IdentityNow() + std::chrono::seconds(++made_),
                           int64_t{visibility}, owner);
    EXPECT_TRUE(s) << s.error().Message();
    return id;
  }
  // A negative exitCode and an empty time text are stored as NULL. The app_id is fixed at 1
  // whichever item the variant belongs to.
  void Job(int64_t variant, int exitCode, const std::string& queued, const std::string& ended, int status,
           const std::string& scheduled) {
    auto time = [](const std::string& t) { return t.empty() ? store::SqlValue::Null() : *store::ToSql(At(t)); };
    auto r = store_->ExecArgs(
        store_->Rebind("INSERT INTO jobs (key, app_id, variant_id, exit_code, queued_time, end_time, status, "
                       "scheduled_time) VALUES (?, 1, ?, ?, ?, ?, ?, ?)"),
        {store::SqlValue::Text("job" + std::to_string(++jobs_)), store::SqlValue::Int(variant),
         exitCode < 0 ? store::SqlValue::Null() : store::SqlValue::Int(exitCode), time(queued), time(ended),
         store::SqlValue::Int(status), time(scheduled)});
    // ASSERT leaves Job only, so SetUp carries on after a failed insert.
    ASSERT_TRUE(r) << r.error().Message();
  }
  // Names are sorted, so callers don't depend on the engine's order. The check against Total holds
  // as long as the matches fit on one page.
  std::vector<std::string> Names(const std::string& query, const store::UserRecord& who) {
    auto r = engine_->Variants(query, who, Options{});
    if (!r) {
      ADD_FAILURE() << r.error().Message();
      return {};
    }
    std::vector<std::string> out;
    for (const auto& v : r->Records) out.push_back(v.Variant.Name);
    EXPECT_EQ(r->Total, static_cast<int64_t>(out.size()));
    std::sort(out.begin(), out.end());
    return out;
  }
  store::UserRecord alice_, admin_;
  store::AppRecord c_;
  int64_t monthly_ = 0;
  int made_ = 0, jobs_ = 0;
  std::shared_ptr<Engine> engine_;
};

// Values within one has: filter are alternatives, while two has: filters must both hold, which
// leaves out Weekly. An unknown value such as FAILED narrows nothing, and a leading dash on
// failed: makes no difference. The bound 2024-03-03 finds nothing because Monthly's last counted
// failure is a day earlier. CEE matches the content name cee-report regardless of case.
TEST_P(VariantSearchTest, VisibilityKeywordsAndHealthFilters) {
  // In the byte order of std::sort, where capitals come before small letters.
  const std::vector<std::string> visible = {"Monthly", "Weekly", "mine-private"};
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"", visible},
      {"has:failed", {"Monthly"}},
      {"has:failed,skipped", {"Monthly", "Weekly"}},
      {"has:failed has:skipped", {"Monthly"}},
      {"has:FAILED", visible},
      {"failed:>=2024-03-01T00:00:00Z", {"Monthly"}},
      {"-failed:>=2024-03-01T00:00:00Z", {"Monthly"}},
      {"failed:>=2024-03-03T00:00:00+00:00", {}},
      {"skipped:>=2024-02-01T00:00:00Z", {"Monthly"}},
      {"week", {"Weekly"}},
      {"CEE", {"Weekly"}},
      {"-week", {"Monthly", "mine-private"}},
      {c_.Guid.String(), {"Weekly"}},
      {"hidden", {}},
      {"'; DROP TABLE variants; --", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Names(c.query, alice_), c.want);
  }
  // The administrator also gets hidden on bee-report, but not the private variants of others.
  EXPECT_EQ(Names("", admin_), (std::vector<std::string>{"Monthly", "Weekly", "hidden"}));
}

// Sorting by failures with Order unset puts the highest figure first, so Monthly leads with 2.
TEST_P(VariantSearchTest, FiguresSortingAndMalformedSinceFilters) {
  Options o;
  o.Sort = "failures";
  auto page = store::testing::ValueOf(engine_->Variants("", alice_, o));
  ASSERT_EQ(page.Records.size(), 3u);
  const auto& m = page.Records[0];
  EXPECT_EQ(m.Variant.Name, "Monthly");
  EXPECT_EQ(m.ContentName, "aye-report");
  EXPECT_EQ(m.Failures, 2);
  ASSERT_TRUE(m.LastFailed.Valid);
  EXPECT_EQ(m.LastFailed.Time, At("2024-03-02T00:00:00Z"));
  EXPECT_EQ(m.Skips, 1);
  EXPECT_EQ(m.LastSkipped.Time, At("2024-03-05T00:00:00Z"));
  // A variant without jobs must still be listed, with a count of 0 and no time.
  for (const auto& r : page.Records) {
    if (r.Variant.Name == "mine-private") {
      EXPECT_EQ(r.Failures, 0);
      EXPECT_FALSE(r.LastFailed.Valid);
    }
  }
  // The filter narrows the figure as well as the rows: of Monthly's two failures only the one of
  // 2024-03-02 lies in the window, so Failures is 1.
  auto windowed = store::testing::ValueOf(engine_->Variants("failed:>=2024-03-01T00:00:00Z", alice_, Options{}));
  ASSERT_EQ(windowed.Records.size(), 1u);
  EXPECT_EQ(windowed.Records[0].Failures, 1);

  // A bound needs the >= prefix, a full timestamp rather than a bare date, and a single value.
  // Callers can tell the filters apart by the sentinel, while the message adds the detail.
  struct Bad {
    std::string query;
    const Error* sentinel;
    std::string message;
  } bad[] = {
      {"failed:>=2024-03-01", &ErrInvalidFailedSince,
       "invalid failed filter: cannot parse timestamp in \">=2024-03-01\""},
      {"failed:2024-01-01", &ErrInvalidFailedSince, "invalid failed filter: missing >= prefix in \"2024-01-01\""},
      {"skipped:a,b", &ErrInvalidSkippedSince, "invalid skipped filter: expected a single value"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.query);
    auto r = engine_->Variants(c.query, alice_, Options{});
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), *c.sentinel));
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

HALYARD_INSTANTIATE_BACKENDS(VariantSearchTest);

}  // namespace
}  // namespace halyard::search
