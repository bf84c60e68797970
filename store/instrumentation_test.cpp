/*
 * Runs the usage-record operations against each backend and checks what they store, filter and
 * report. A fixture opens one InstrumentationStore per test; rows go in through the public
 * operations and come back through the matching readers, or through plain SQL where the stored
 * text or a count matters. Session and Hit build rows at small offsets from one fixed second, so a
 * bound such as "from kT" can be checked by hand. The run id kept in the store links ServerStarted
 * to the sessions begun after it. The last test needs no database and covers the text and scanning
 * of the records alone.
 */
#include "store/instrumentation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <utility>

#include "store/errors.h"
#include "store/schema.h"
#include "store/table_set.h"
#include "store/testing/backend.h"

namespace halyard::store {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The three values must differ. kUser also serves as an app or content GUID that matches no row in
// the filter tests, so no record here may be stored with it as AppGuid or ContentGuid.
const GUID kApp = GUIDFromStringOrNil("11111111-1111-4111-8111-111111111111");
const GUID kOther = GUIDFromStringOrNil("22222222-2222-4222-8222-222222222222");
const GUID kUser = GUIDFromStringOrNil("33333333-3333-4333-8333-333333333333");

// A whole second, so both databases keep it exactly.
TimePoint At(int64_t unixSeconds) { return TimePoint(seconds(unixSeconds)); }
// Equals 2026-01-05T09:30:12Z, which the session text test spells out; a new value needs new
// expected strings there.
constexpr int64_t kT = 1767605412;

// GoogleTest builds a new fixture object for each test, so store_ and the run id it remembers do
// not carry over from one test to the next.
class InstrumentationTest : public testing::BackendTest {
 protected:
  // The base SetUp comes before Provider() and options_ are used. A fatal failure here makes
  // GoogleTest skip the test body, so the tests can use store_ without checking it.
  void SetUp() override {
    BackendTest::SetUp();
    auto s = CreateInstrumentationStore(Provider(), options_);
    ASSERT_TRUE(s) << s.error().Message();
    store_ = *s;
    ASSERT_NE(store_, nullptr);
  }
  // A session of kApp started and ended at the given offsets from kT
  // (no end: still running).
  int64_t Session(int64_t started, std::optional<int64_t> ended, const GUID& app = kApp) {
    // BriscaSessionStarted takes no start time and stamps the current one, so the row is inserted
    // first and its times are then overwritten. Session(-10, 5) ends up as started kT-10, ended
    // kT+5. The checks are EXPECT because the ASSERT macros cannot be used in a function that
    // returns a value.
    auto u = BriscaSessionStarted(*store_, NullGUIDFromGUID(kUser), 7, app);
    EXPECT_TRUE(u) << u.error().Message();
    EXPECT_TRUE(store_->Exec(store_->Rebind("UPDATE brisca_app_usage SET started = ?, ended = ? WHERE id = ?"),
                             At(kT + started), ended ? NullTime{At(kT + *ended), true} : NullTime{}, u->Id));
    return u->Id;
  }
  std::shared_ptr<InstrumentationStore> store_;
};

TEST_P(InstrumentationTest, ServerRunIsRememberedAndMovesThroughItsStates) {
  // A store that has recorded no run reports 0.
  EXPECT_EQ(GetCurrentServerUptimeId(*store_), 0);
  auto id = ServerStarted(*store_, "host-a");
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(GetCurrentServerUptimeId(*store_), *id);
  // No run id is passed in: the session takes it from the store. Reading the row back as well
  // shows that the id was stored and not just set on the returned record.
  auto session = BriscaSessionStarted(*store_, {}, 7, kApp);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->ServerUptimeId, (NullInt64{*id, true}));
  EXPECT_EQ(testing::ValueOf(GetBriscaAppUsage(*store_, session->Id)).ServerUptimeId, (NullInt64{*id, true}));

  ASSERT_TRUE(ServerHeartbeat(*store_, *id, At(kT)));
  auto info = GetServerUptimeForId(*store_, *id);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->HostKey, "host-a");
  EXPECT_EQ(info->LastHeartbeat, At(kT));
  EXPECT_FALSE(info->ExitedNormally);
  EXPECT_EQ(testing::ValueOf(GetServerUptimeActive(*store_, "host-a"))->Id, *id);

  // A second run while the first still counts as active is a conflict
  // that only a forced exit clears.
  auto second = ServerStarted(*store_, "host-a");
  ASSERT_TRUE(second);
  auto both = GetServerUptimeActive(*store_, "host-a");
  // Having two active runs is an error and not a choice of the newer one, whereas no active run is
  // a success holding an empty optional, as checked after the forced exit.
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Message(), "expected 1 result but got 2 for server uptime record hostkey host-a");
  ASSERT_TRUE(ServerForceExited(*store_, "host-a"));
  auto none = GetServerUptimeActive(*store_, "host-a");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // The forced exit has already deactivated this run. A clean exit is still accepted afterwards,
  // marks it as exited normally and puts the exit time into LastHeartbeat.
  ASSERT_TRUE(ServerExited(*store_, *second, At(kT + 60)));
  auto exited = testing::ValueOf(GetServerUptimeForId(*store_, *second));
  EXPECT_TRUE(exited.ExitedNormally);
  EXPECT_EQ(exited.LastHeartbeat, At(kT + 60));

  // Looking up by id differs from asking for the active run: here zero rows is an error.
  auto unknown = GetServerUptimeForId(*store_, 999);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "expected 1 result but got 0 for server uptime record id 999");
}

TEST_P(InstrumentationTest, SessionsEndOnceByTheServerAndReportMissingRows) {
  // ServerStarted is not called in this test, so the sessions are filed under run id 0. That is
  // why the forced end below passes 0.
  auto open1 = BriscaSessionStarted(*store_, {}, 7, kApp);
  auto open2 = BriscaSessionStarted(*store_, {}, 7, kApp);
  auto done = BriscaSessionStarted(*store_, {}, 7, kApp);
  ASSERT_TRUE(open1 && open2 && done);
  EXPECT_FALSE(open1->Ended.Valid);
  EXPECT_EQ(open1->DataVersion, 1);
  ASSERT_TRUE(BriscaSessionEnded(*store_, *done));
  // Read back from the row instead of taken from done->Ended: the current time has a fraction of a
  // second that a database may not keep in full, and the later comparison is exact.
  TimePoint doneAt = testing::ValueOf(GetBriscaAppUsage(*store_, done->Id)).Ended.Time;

  // Just the two open sessions count. The one already ended keeps its own end time, and a second
  // call finds nothing left to end and returns 0.
  auto ended = BriscaAppUsageForceEndedByServer(*store_, 0, At(kT));
  ASSERT_TRUE(ended) << ended.error().Message();
  EXPECT_EQ(*ended, 2);
  EXPECT_EQ(testing::ValueOf(GetBriscaAppUsage(*store_, open1->Id)).Ended.Time, At(kT));
  EXPECT_EQ(testing::ValueOf(GetBriscaAppUsage(*store_, done->Id)).Ended.Time, doneAt);
  EXPECT_EQ(testing::ValueOf(BriscaAppUsageForceEndedByServer(*store_, 0, At(kT))), 0);

  // No row has id 4242, so the update matches nothing. Ended starts out null so that the check
  // below shows the record is given its end time even when the call fails.
  BriscaAppUsage gone = *open1;
  gone.Id = 4242;
  gone.Ended = {};
  Status s = BriscaSessionEnded(*store_, gone);
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ErrorNoRowsAffected));
  EXPECT_TRUE(gone.Ended.Valid);

  auto missing = GetBriscaAppUsage(*store_, 4242);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "expected 1 result but got 0 for usage record id 4242");
}

TEST_P(InstrumentationTest, SessionPagesKeepWhatOverlapsTheBounds) {
  // The order of these calls matters: ids rise with each insert, and the expected lists below are
  // in id order.
  int64_t endedBefore = Session(-10, -5);
  int64_t running = Session(-10, std::nullopt);
  int64_t spanning = Session(-10, 5);
  int64_t after = Session(1, 2);
  int64_t early = Session(-20, -15);
  int64_t otherApp = Session(-10, 5, kOther);
  // New sessions are stored with data version 1, so 0 puts this one below the MinDataVersion of
  // the "version" case.
  ASSERT_TRUE(store_->Exec(store_->Rebind("UPDATE brisca_app_usage SET data_version = 0 WHERE id = ?"), early));
  NullTime t{At(kT), true};
  // With From = kT, endedBefore (ended kT-5) and early (ended kT-15) drop out, while running has
  // no end and stays. With To = kT, after (started kT+1) drops out, and so does running because it
  // has no end; spanning stays although it ended at kT+5. "newest two" shows that pages are
  // ordered by id and not by start: early began first of all, yet comes second from the top.
  struct Case {
    const char* name;
    GetBriscaAppUsageParams params;
    std::vector<int64_t> ids;
  } cases[] = {
      {"from", {.From = t, .Limit = 50, .AscOrder = true}, {running, spanning, after, otherApp}},
      {"to", {.To = t, .Limit = 50, .AscOrder = true}, {endedBefore, spanning, early, otherApp}},
      {"both", {.From = t, .To = t, .Limit = 50, .AscOrder = true}, {spanning, otherApp}},
      {"app", {.AppGuids = {kApp}, .From = t, .To = t, .Limit = 50, .AscOrder = true}, {spanning}},
      {"version", {.MinDataVersion = 1, .To = t, .Limit = 50, .AscOrder = true}, {endedBefore, spanning, otherApp}},
      {"newest two", {.Limit = 2}, {otherApp, early}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = GetPageOfBriscaAppUsage(*store_, c.params);
    ASSERT_TRUE(page) << page.error().Message();
    std::vector<int64_t> ids;
    for (const auto& r : page->Records) ids.push_back(r.Id);
    EXPECT_EQ(ids, c.ids);
  }
  // The first two ids ascending are endedBefore and running. Nothing precedes the page, and the
  // cursor for going on is the id of its last record, running.
  auto first = testing::ValueOf(GetPageOfBriscaAppUsage(*store_, {.Limit = 2, .First = true, .AscOrder = true}));
  EXPECT_EQ(first.Cursors, (paging::Cursors{{}, {running, true}}));
  // A filter that matches nothing gives a successful, empty page with neither cursor set.
  auto empty = GetPageOfBriscaAppUsage(*store_, {.AppGuids = {kUser}, .Limit = 5});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Records.empty());
  EXPECT_EQ(empty->Cursors, paging::Cursors{});
}

// Query is filled in on purpose, so that reading it back as null shows it is not stored.
// RenderingId and BundleId stay null, and DataVersion 2 lies just under the minimum of 3 used in
// the "version" case.
ResourceHitRecord Hit(int64_t offset, const char* agent, const GUID& app = kApp) {
  ResourceHitRecord h;
  h.UserGuid = NullGUIDFromGUID(kUser);
  h.AppId = 7;
  h.VariantId = {storetypes::VariantId(3), true};
  h.HitTime = At(kT + offset);
  h.AppGuid = app;
  h.VariantKey = {storetypes::VariantKey("vk"), true};
  h.Path = {"/report.html", true};
  h.Query = {"a=1", true};
  h.DataVersion = 2;
  h.UserAgent = {agent, true};
  return h;
}

TEST_P(InstrumentationTest, ResourceHitsAreStoredInBatchesAndFiltered) {
  ASSERT_TRUE(InsertResourceHits(*store_, {Hit(-5, "curl"), Hit(0, "firefox"), Hit(5, "firefox", kOther)}));
  auto all = GetPageOfResourceHits(*store_, {.Limit = 10, .AscOrder = true});
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->Records.size(), 3u);
  const ResourceHitRecord& h = all->Records[0];
  EXPECT_FALSE(h.Query.Valid);
  EXPECT_EQ(h.Path, (NullString{"/report.html", true}));
  EXPECT_EQ(h.VariantId.Id, storetypes::VariantId(3));
  EXPECT_EQ(h.VariantKey.Key.String(), "vk");
  EXPECT_EQ(h.HitTime, At(kT - 5));

  NullTime t{At(kT), true};
  // The hit at offset 0 appears under both "from" and "to", so both bounds include their own
  // instant.
  struct Case {
    const char* name;
    GetResourceHitsParams params;
    std::vector<int64_t> offsets;
  } cases[] = {
      {"agent", {.UserAgent = {"firefox", true}, .Limit = 10, .AscOrder = true}, {0, 5}},
      {"from", {.From = t, .Limit = 10, .AscOrder = true}, {0, 5}},
      {"to", {.To = t, .Limit = 10, .AscOrder = true}, {-5, 0}},
      {"app and agent", {.AppGuids = {kApp}, .UserAgent = {"firefox", true}, .Limit = 10}, {0}},
      {"version", {.MinDataVersion = 3, .Limit = 10}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = GetPageOfResourceHits(*store_, c.params);
    ASSERT_TRUE(page) << page.error().Message();
    std::vector<int64_t> offsets;
    // Hits are compared as whole seconds from kT, so a HitTime of kT+5 becomes 5 and can be read
    // against the table above.
    for (const auto& r : page->Records) {
      offsets.push_back(std::chrono::duration_cast<seconds>(r.HitTime - At(kT)).count());
    }
    EXPECT_EQ(offsets, c.offsets);
  }

  Status empty = InsertResourceHits(*store_, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "no rows to insert into xdm_and_static_hits");

  // A burst larger than one statement is stored whole.
  std::vector<ResourceHitRecord> burst(1234, Hit(100, "bot"));
  ASSERT_TRUE(InsertResourceHits(*store_, burst));
  int64_t n = 0;
  ASSERT_TRUE(store_->Get(n, "SELECT COUNT(*) FROM xdm_and_static_hits WHERE user_agent = 'bot'"));
  EXPECT_EQ(n, 1234);

  // Batches of the caller's usual size: one that makes a statement of its
  // own, one too large for that, one of another size.
  for (auto [rows, usual] : {std::pair<size_t, size_t>{300, 300}, {600, 600}, {5, 300}}) {
    ASSERT_TRUE(InsertResourceHits(*store_, std::vector<ResourceHitRecord>(rows, Hit(200, "crawler")), usual));
  }
  // 300 + 600 + 5 = 905. The batches use an agent of their own, which keeps the 1234 earlier rows
  // out of the count.
  ASSERT_TRUE(store_->Get(n, "SELECT COUNT(*) FROM xdm_and_static_hits WHERE user_agent = 'crawler'"));
  EXPECT_EQ(n, 905);
}

TEST_P(InstrumentationTest, ContentHitsKeepTheirRequestFactsAsJSON) {
  // The inner braces follow the member order of ContentHitData: path, query, user agent, fetch
  // destination, fetch site. Empty braces mean null.
  ContentHitRecord pathOnly{0, {}, kApp, At(kT), {{"/app/", true}, {}, {}, {}, {}}};
  ContentHitRecord full{0, NullGUIDFromGUID(kUser), kOther, At(kT + 10),
                        {{"/other/", true}, {"x=<1>", true}, {"firefox", true}, {"document", true}, {"same-origin", true}}};
  ASSERT_TRUE(InsertContentHits(*store_, {pathOnly, full}));

  std::vector<std::string> raw;
  ASSERT_TRUE(store_->Select(raw, "SELECT raw_data FROM content_hits ORDER BY id"));
  EXPECT_THAT(raw, ElementsAre(R"({"path":"/app/","query":null,"user_agent":null,"sec_fetch_dest":null,"sec_fetch_site":null})",
                               R"({"path":"/other/","query":"x=\u003c1\u003e","user_agent":"firefox","sec_fetch_dest":"document","sec_fetch_site":"same-origin"})"));

  auto all = GetContentHits(*store_, {}, {});
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 2u);
  // GetContentHits promises no order, so the record is looked up by its GUID and not by position.
  auto stored = std::find_if(all->begin(), all->end(), [](const auto& h) { return h.ContentGuid == kOther; });
  ASSERT_NE(stored, all->end());
  EXPECT_EQ(stored->Data.Query, (NullString{"x=<1>", true}));
  EXPECT_EQ(stored->Data.SecFetchSite, (NullString{"same-origin", true}));
  EXPECT_EQ(stored->UserGuid, NullGUIDFromGUID(kUser));
  EXPECT_EQ(stored->Timestamp, At(kT + 10));

  // The visits lie at kT (kApp) and kT+10 (kOther). From kT+1 leaves the second; To kT with an
  // empty GUID list, meaning any content, leaves the first and shows that the upper bound is
  // inclusive.
  struct Case {
    std::vector<GUID> guids;
    ContentHitsFilters filters;
    size_t want;
  } cases[] = {
      {{kApp}, {}, 1},
      {{kApp, kOther}, {{At(kT + 1), true}, {}}, 1},
      {{}, {{}, {At(kT), true}}, 1},
      {{kUser}, {}, 0},
  };
  for (const auto& c : cases) {
    auto r = GetContentHits(*store_, c.guids, c.filters);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->size(), c.want);
  }
  EXPECT_FALSE(InsertContentHits(*store_, {}));
}

// Each batch's values are written over the last batch's: what a row
// leaves null or holds shorter must not show the row before it.
TEST_P(InstrumentationTest, ABatchKeepsNothingOfTheBatchBefore) {
  // Just the fields that cannot be null are set. Both calls insert a single row, so this one takes
  // the same place in its batch as the full hit before it, and a leftover value would show up in a
  // field expected to be null.
  ResourceHitRecord bare;
  bare.AppId = 8;
  bare.HitTime = At(kT + 1);
  bare.AppGuid = kOther;
  bare.DataVersion = 1;
  ASSERT_TRUE(InsertResourceHits(*store_, {Hit(0, "a much longer user agent than the next one")}));
  ASSERT_TRUE(InsertResourceHits(*store_, {bare}));
  auto hits = GetPageOfResourceHits(*store_, {.Limit = 10, .AscOrder = true});
  ASSERT_TRUE(hits) << hits.error().Message();
  ASSERT_EQ(hits->Records.size(), 2u);
  const ResourceHitRecord& h = hits->Records[1];
  EXPECT_FALSE(h.UserGuid.Valid);
  EXPECT_FALSE(h.VariantId.Valid);
  EXPECT_FALSE(h.VariantKey.Valid);
  EXPECT_FALSE(h.RenderingId.Valid);
  EXPECT_FALSE(h.BundleId.Valid);
  EXPECT_FALSE(h.Path.Valid);
  EXPECT_FALSE(h.UserAgent.Valid);
  EXPECT_EQ(h.AppGuid, kOther);
  EXPECT_EQ(h.HitTime, At(kT + 1));

  ContentHitRecord full{0, NullGUIDFromGUID(kUser), kApp, At(kT),
                        {{"/long/path/", true}, {"q=1", true}, {"agent", true}, {"document", true}, {"none", true}}};
  // Here the later JSON text is also shorter than the one before, so leftover characters at its
  // end would break the exact comparison.
  ContentHitRecord pathOnly{0, {}, kOther, At(kT + 2), {{"/", true}, {}, {}, {}, {}}};
  ASSERT_TRUE(InsertContentHits(*store_, {full}));
  ASSERT_TRUE(InsertContentHits(*store_, {pathOnly}));
  std::vector<std::string> raw;
  ASSERT_TRUE(store_->Select(raw, "SELECT raw_data FROM content_hits ORDER BY id"));
  EXPECT_THAT(raw, ElementsAre(R"({"path":"/long/path/","query":"q=1","user_agent":"agent","sec_fetch_dest":"document","sec_fetch_site":"none"})",
                               R"({"path":"/","query":null,"user_agent":null,"sec_fetch_dest":null,"sec_fetch_site":null})"));
  // raw_data does not include the user, so the null user_guid is checked separately: one of the
  // two rows must have it.
  int64_t anonymous = 0;
  ASSERT_TRUE(store_->Get(anonymous, "SELECT COUNT(*) FROM content_hits WHERE user_guid IS NULL"));
  EXPECT_EQ(anonymous, 1);
}

TEST_P(InstrumentationTest, BuildMetricsListInclusiveBoundsOldestFirst) {
  // The builds are inserted out of order, with starts at kT+20, kT and kT+99. The list from kT to
  // kT+20 must hold bundle 6 and then 5, which shows both the sorting by start and that each bound
  // is included. The -3 s duration of bundle 6 reads back as 0.
  ASSERT_TRUE(RecordBundleBuildMetric(*store_, storetypes::BundleId(5), 7, kApp, 4, At(kT - 100), At(kT + 20),
                                      std::chrono::milliseconds(1500)));
  ASSERT_TRUE(RecordBundleBuildMetric(*store_, storetypes::BundleId(6), 7, kApp, 4, At(kT - 100), At(kT),
                                      std::chrono::seconds(-3)));
  ASSERT_TRUE(RecordBundleBuildMetric(*store_, storetypes::BundleId(7), 7, kApp, 4, At(kT - 100), At(kT + 99),
                                      std::chrono::seconds(1)));
  auto list = ListBundleBuildMetrics(*store_, At(kT), At(kT + 20));
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].BundleId, 6);
  EXPECT_EQ((*list)[0].BuildDurationRaw, 0);
  EXPECT_EQ((*list)[1].BundleId, 5);
  EXPECT_EQ((*list)[1].BuildDuration(), Duration(std::chrono::milliseconds(1500)));
  EXPECT_EQ((*list)[1].AppGuid, kApp);
  EXPECT_TRUE(testing::ValueOf(ListBundleBuildMetrics(*store_, At(0), At(1))).empty());
}

TEST_P(InstrumentationTest, UserLoginsReadBackById) {
  auto id = UserLoggedIn(*store_, kUser);
  ASSERT_TRUE(id) << id.error().Message();
  auto login = GetUserLoginForId(*store_, *id);
  ASSERT_TRUE(login) << login.error().Message();
  EXPECT_EQ(login->UserGuid, kUser);
  // The login time is stamped inside UserLoggedIn, so the test cannot know it exactly and checks
  // how recent it is.
  EXPECT_LT(std::chrono::system_clock::now() - login->LoginTime, std::chrono::minutes(1));
  // One login was stored in this test, so the next id has no row yet.
  EXPECT_EQ(GetUserLoginForId(*store_, *id + 1).error().Message(),
            Sprintf("expected 1 result but got 0 for user login record id %d", *id + 1));
}

TEST_P(InstrumentationTest, DatabaseSitsBesideTheCoreOneAndUpgradesLikeIt) {
  auto core = OpenStore();
  ASSERT_NE(core, nullptr);
  // The file and sqlite_master checks apply to SQLite alone. n starts at -1 so that the 0 must
  // come from the query: the core database has no content_hits table.
  if (!IsPostgres()) {
    EXPECT_TRUE(std::filesystem::exists(TempDir() + "/halyard.db"));
    EXPECT_TRUE(std::filesystem::exists(TempDir() + "/halyard-instrumentation.db"));
    int64_t n = -1;
    ASSERT_TRUE(core->Get(n, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'content_hits'"));
    EXPECT_EQ(n, 0);
  }
  // Stored before the upgrade, so that the same row can be looked for after it.
  auto login = UserLoggedIn(*store_, kUser);
  ASSERT_TRUE(login);

  // A later release adds a step; the existing database takes it and keeps
  // its rows.
  std::string root = TempDir() + "/install";
  // The recursive copy creates root/db but not missing parents, so root has to exist first.
  std::filesystem::create_directories(root);
  std::filesystem::copy(std::string(HALYARD_SOURCE_ROOT) + "/share/db", root + "/db",
                        std::filesystem::copy_options::recursive);
  // The step is named 2.pg.sql or 2.lite.sql depending on the backend. The stream is a temporary,
  // so the file is flushed and closed at the end of this statement, before the store is opened
  // again.
  std::ofstream(root + "/db/instrumentation/upgrade/2." + (IsPostgres() ? "pg" : "lite") + ".sql")
      << "ALTER TABLE user_logins ADD COLUMN source TEXT;\n";
  // Provider() is the same as before, so this opens the existing database, now with upgrade steps
  // read from the copied tree.
  options_.InstallRoot = root;
  auto upgraded = CreateInstrumentationStore(Provider(), options_);
  ASSERT_TRUE(upgraded) << upgraded.error().Message();
  auto version = schemaVersion(**upgraded, InstrumentationDB.MetaDataTableName());
  ASSERT_TRUE(version) << version.error().Message();
  EXPECT_EQ(*version, 2);
  // The query fails if the new column is missing, and its count of 1 shows that the earlier login
  // survived, with NULL in that column.
  int64_t withSource = 0;
  ASSERT_TRUE((*upgraded)->Get(withSource, "SELECT COUNT(*) FROM user_logins WHERE source IS NULL"));
  EXPECT_EQ(withSource, 1);
}

// TEST_P bodies run only through an instantiation, which supplies the backend as their parameter.
HALYARD_INSTANTIATE_BACKENDS(InstrumentationTest);

TEST(InstrumentationRecordsTest, SessionTextAndContentDataScanning) {
  // The initializers follow the member order of BriscaAppUsage, so inserting or moving a member
  // changes what they set. The text leaves out AppId and DataVersion.
  BriscaAppUsage u{12, {}, 7, At(kT), {}, {}, kApp, 1};
  EXPECT_EQ(u.String(),
            "{id: 12, userGuid: <nil>, appGuid: 11111111-1111-4111-8111-111111111111, started: 2026-01-05T09:30:12Z, "
            "ended: <nil>, uptimeId: <nil>}");
  u.UserGuid = NullGUIDFromGUID(kUser);
  u.Ended = {At(kT + 60), true};
  u.ServerUptimeId = {3, true};
  EXPECT_EQ(u.String(),
            "{id: 12, userGuid: 33333333-3333-4333-8333-333333333333, appGuid: 11111111-1111-4111-8111-111111111111, "
            "started: 2026-01-05T09:30:12Z, ended: 2026-01-05T09:31:12Z, uptimeId: 3}");

  // One object is scanned repeatedly. NULL and integers are refused with the type named, while
  // text that is not JSON succeeds and leaves the fields null. In the last input the number 5 is
  // not a string, so Query stays null, but Path from the same object is still read.
  ContentHitData d;
  EXPECT_EQ(d.Scan(SqlValue::Null()).error().Message(), "Could not scan new content hit data; Unsupported type: <nil>");
  EXPECT_EQ(d.Scan(SqlValue::Int(3)).error().Message(), "Could not scan new content hit data; Unsupported type: int64");
  ASSERT_TRUE(d.Scan(SqlValue::Text("not json")));
  EXPECT_FALSE(d.Path.Valid);
  ASSERT_TRUE(d.Scan(SqlValue::Blob(R"({"path":"/p","query":5})")));
  EXPECT_EQ(d.Path, (NullString{"/p", true}));
  EXPECT_FALSE(d.Query.Valid);
}

}  // namespace
}  // namespace halyard::store
