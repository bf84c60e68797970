/*
 * Runs the apps operations against the fixture's store on each backend and reads the rows back to
 * see what was stored. The fixture supplies the owner and the helpers that create items and
 * bundles and make a bundle active. Expected totals and orders hold only if a test starts with an
 * empty apps table, so each test builds the rows it needs. Failures are told apart by API code or
 * exact message, above all a read without a row (4) from an update that changed nothing (18).
 */
#include "store/apps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "store/bundles.h"
#include "store/content_config.h"
#include "store/errors.h"
#include "store/testing/content_test_fixture.h"

namespace halyard::store {
namespace {

using testing::ApiCode;
using testing::ValueOf;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class AppsTest : public testing::ContentTest {};

TEST_P(AppsTest, CreationTakesTheDatabaseGuidOrAVersion4One) {
  AppRecord plain = NewApp("plain");
  EXPECT_GT(plain.Id, 0);
  EXPECT_TRUE(plain.Guid.IsRFC4122v4()) << plain.Guid.String();
  EXPECT_NE(plain.Created, TimePoint{});
  EXPECT_NE(plain.LastDeployed, TimePoint{});

  AppRecord own;
  own.Name = "own";
  own.PrincipalId = owner_.PrincipalId;
  own.AccessType = "acl";
  own.Guid = NewGUID();
  // CreateAppRecord writes the stored row back into own, so the GUID asked for is kept apart; a
  // lookup by own.Guid afterwards would not notice a replaced one.
  GUID wanted = own.Guid;
  ASSERT_TRUE(CreateAppRecord(*store_, own));
  EXPECT_EQ(ValueOf(GetAppByGuid(*store_, wanted)).Id, own.Id);

  // Differs from own in its GUID alone, whose third group starts with 1, the version digit. The
  // count of 2 below shows that the refusal wrote nothing.
  AppRecord v1 = own;
  v1.Guid = ValueOf(GUIDFromString("6ba7b810-9dad-11d1-80b4-00c04fd430c8"));
  Status s = CreateAppRecord(*store_, v1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "not a RFC4122v4 GUID: 6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(ValueOf(CountAllApps(*store_)), 2);
}

TEST_P(AppsTest, HostileTextsRoundTripUnchanged) {
  // A text of 1,048,576 bytes with one quote deep inside, to catch a length limit or quoting that
  // stops early.
  std::string big(1 << 20, 'x');
  big[12345] = '\'';
  // The explicit length 10 keeps the NUL and what follows it; made from the bare literal, the
  // string would end after "nul".
  const std::string texts[] = {"it's \"quoted\"", "100% _under_ score", std::string("nul\0inside", 10), big};
  for (const auto& text : texts) {
    SCOPED_TRACE(text.size());
    if (IsPostgres() && text.find('\0') != std::string::npos) {
      // PostgreSQL text holds no NUL: refused, never stored cut short.
      AppRecord app;
      app.Name = text;
      app.PrincipalId = owner_.PrincipalId;
      app.AccessType = "acl";
      Status s = CreateAppRecord(*store_, app);
      ASSERT_FALSE(s);
      EXPECT_THAT(s.error().Message(), ::testing::HasSubstr("0x00"));
      continue;
    }
    // The name travels through the INSERT and the description through the UPDATE, so both
    // statements are checked.
    AppRecord app = NewApp(text);
    app.Description = text;
    ASSERT_TRUE(UpdateAppRecord(*store_, app));
    AppRecord back = ValueOf(GetAppRecord(*store_, app.Id));
    EXPECT_EQ(back.Name, text);
    EXPECT_EQ(back.Description, text);
  }
}

TEST_P(AppsTest, SettingsUpdatesWriteOnlyTheirColumns) {
  AppRecord app = NewApp("report");
  // Copied before the deployment, so it still has the old bundle and build status. Only title and
  // locked may reach the statement later, or the deployment would be lost.
  AppRecord stale = app;
  // A deployment meanwhile: the stale copy must not take it back.
  const BundleRecord bundle = NewBundle(app.Id);
  app.BundleId = NullInt64{bundle.Id.Int64(), true};
  app.BuildStatus = BuildStatus::BuildStatusComplete;
  ASSERT_TRUE(UpdateAppRecord(*store_, app));

  stale.Title = NullString{"Sales", true};
  stale.Locked = true;
  constexpr std::string_view kColumns[] = {"title", "locked"};
  ASSERT_TRUE(UpdateAppSettings(*store_, stale, kColumns));
  AppRecord back = ValueOf(GetAppRecord(*store_, app.Id));
  EXPECT_EQ(back.Title.String, "Sales");
  EXPECT_TRUE(back.Locked);
  EXPECT_EQ(back.BundleId.Int64, bundle.Id.Int64());
  EXPECT_EQ(back.BuildStatus, BuildStatus::BuildStatusComplete);

  // Refused for different reasons: id is a column the item does not write, the second matches no
  // binding, and the third only begins with a real column name while the whole text is compared.
  for (std::string_view bad : {"id", "no_such_column", "title = 'x', name"}) {
    SCOPED_TRACE(bad);
    const std::string_view columns[] = {bad};
    Status s = UpdateAppSettings(*store_, stale, columns);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "UpdateAppSettings: " + std::string(bad) + " is not a written content column");
  }
  AppRecord missing = stale;
  missing.Id = 9999;
  EXPECT_EQ(ApiCode(UpdateAppSettings(*store_, missing, kColumns)), 18);
}

TEST_P(AppsTest, UpdatesWriteTheRecordAndMissingRowsAreApiErrors) {
  AppRecord app = NewApp("report");
  app.Title = NullString{"Sales", true};
  app.MinProcesses = NullInt64{2, true};
  app.LoadFactor = NullFloat64{0.5, true};
  app.Locked = true;
  app.EnvironmentJson = NullString{"{\"A\":\"sealed\"}", true};  // kept by the environment update alone
  ASSERT_TRUE(UpdateAppRecord(*store_, app));
  AppRecord back = ValueOf(GetAppRecord(*store_, app.Id));
  EXPECT_EQ(back.Title.String, "Sales");
  EXPECT_EQ(back.MinProcesses.Int64, 2);
  EXPECT_DOUBLE_EQ(back.LoadFactor.Float64, 0.5);
  EXPECT_TRUE(back.Locked);
  EXPECT_FALSE(back.EnvironmentJson.Valid);
  EXPECT_EQ(back.Guid, app.Guid);

  // The id matches no row: the updates report 18, the reads 4.
  AppRecord missing = app;
  missing.Id = 9999;
  EXPECT_EQ(ApiCode(UpdateAppRecord(*store_, missing)), 18);
  EXPECT_EQ(ApiCode(GetAppRecord(*store_, 9999)), 4);
  EXPECT_EQ(ApiCode(GetAppByGuid(*store_, NewGUID())), 4);
  EXPECT_EQ(ApiCode(GetAuthAppRecord(*store_, 9999)), 4);

  AuthAppRecord auth = ValueOf(GetAuthAppRecord(*store_, app.Id));
  EXPECT_EQ(auth.App.Id, app.Id);
  EXPECT_EQ(auth.OwnerUsername.String, "owner");
  EXPECT_EQ(auth.OwnerGuid, owner_.Guid);
  EXPECT_EQ(auth.AuthUserId, owner_.Id);
  EXPECT_EQ(auth.Role.Role, "");

  ASSERT_TRUE(UpdateAppDeployedTime(*store_, app.Id));
  // Not strictly greater, because SQLite's datetime('now') counts whole seconds and both times can
  // be equal.
  EXPECT_GE(ValueOf(GetAppRecord(*store_, app.Id)).LastDeployed, back.LastDeployed);
}

// Walks one item from empty to pending, complete, pending again and back to empty, so each step
// depends on the state the one before it left.
TEST_P(AppsTest, ABuildStartsOnlyOnceAndOnlyForTheActiveBundle) {
  AppRecord app = NewApp("dash");
  BundleRecord active = NewBundle(app.Id);
  BundleRecord old = NewBundle(app.Id);
  app = Activate(app, active);

  // old belongs to the item but is not active, so the item's update matches no row although its
  // build status would allow the start.
  EXPECT_EQ(ApiCode(MarkAppBundleBuildStarted(*store_, app.Id, old.Id)), 18);
  // Refused for the item, so the bundle's mark is rolled back too.
  EXPECT_EQ(ValueOf(GetBundle(*store_, old.Id)).BuildStatus, BuildStatus::BuildStatusEmpty);

  ASSERT_TRUE(MarkAppBundleBuildStarted(*store_, app.Id, active.Id));
  EXPECT_EQ(ApiCode(MarkAppBundleBuildStarted(*store_, app.Id, active.Id)), 18);

  BuildResult done;
  done.BuildStatus = BuildStatus::BuildStatusComplete;
  done.RVersion = NullString{"4.3.1", true};
  done.EnvironmentGuid = NullGUIDFromGUID(NewGUID());
  done.IsContainer = NullBool{false, true};
  ASSERT_TRUE(MarkAppBundleBuildComplete(*store_, app.Id, active.Id, done));
  AppRecord built = ValueOf(GetAppRecord(*store_, app.Id));
  EXPECT_EQ(built.BuildStatus, BuildStatus::BuildStatusComplete);
  EXPECT_EQ(built.RVersion.String, "4.3.1");
  EXPECT_EQ(built.EnvironmentGuid, done.EnvironmentGuid);
  BundleRecord bundle = ValueOf(GetBundle(*store_, active.Id));
  EXPECT_EQ(bundle.BuildStatus, BuildStatus::BuildStatusComplete);
  EXPECT_EQ(bundle.RVersion.String, "4.3.1");

  // A built item may be built again; its results are cleared meanwhile.
  ASSERT_TRUE(MarkAppBundleBuildStarted(*store_, app.Id, active.Id));
  built = ValueOf(GetAppRecord(*store_, app.Id));
  EXPECT_EQ(built.BuildStatus, BuildStatus::BuildStatusPending);
  EXPECT_FALSE(built.RVersion.Valid);
  EXPECT_FALSE(ValueOf(GetBundle(*store_, active.Id)).RVersion.Valid);

  // A stopped server's builds are forgotten at the next start.
  ASSERT_TRUE(ClearActiveAppBundleBuilds(*store_));
  EXPECT_EQ(ValueOf(GetAppRecord(*store_, app.Id)).BuildStatus, BuildStatus::BuildStatusEmpty);
  EXPECT_EQ(ValueOf(GetBundle(*store_, active.Id)).BuildStatus, BuildStatus::BuildStatusEmpty);
  ASSERT_TRUE(MarkAppBundleBuildStarted(*store_, app.Id, active.Id));

  // With a transaction already open, the reset must refuse rather than join it; the outer one is
  // still the test's to complete.
  auto tx = store_->BeginTransaction();
  ASSERT_TRUE(tx);
  Status nested = ClearActiveAppBundleBuilds(**tx);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().Message(), "nested transactions are not supported.");
  Status none = Ok();
  (*tx)->CompleteTransaction(&none);
}

TEST_P(AppsTest, TwoConnectionsStartingOneBuildLetExactlyOneWin) {
  // Each round takes a new item, since a pending build cannot be started again; several rounds
  // give the race more chances to show.
  for (int round = 0; round < 5; round++) {
    SCOPED_TRACE(round);
    AppRecord app = NewApp("race");
    app = Activate(app, NewBundle(app.Id));
    std::atomic<int> ready{0}, won{0}, refused{0};
    // Each thread adds itself to ready and waits for 2, so that both calls begin at nearly the
    // same moment.
    auto start = [&] {
      ready++;
      while (ready.load() < 2) std::this_thread::yield();
      Status s = MarkAppBundleBuildStarted(*store_, app.Id, storetypes::BundleId(app.BundleId.Int64));
      if (s) {
        won++;
      } else if (ApiCode(s.error()) == 18) {
        refused++;
      } else {
        // Anything but 18, such as a lock error from the database, would mean that the loser was
        // not turned away by the WHERE clause.
        ADD_FAILURE() << s.error().Message();
      }
    };
    std::thread a(start), b(start);
    // Both threads use this round's locals by reference, so they must end before the counters are
    // read or go out of scope.
    a.join();
    b.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(refused.load(), 1);
  }
}

TEST_P(AppsTest, SelectionsAndCounts) {
  AppRecord a = NewApp("a");
  a.AccessType = "all";
  a.AppMode = worker::apptypes::AppMode::PythonDash;
  a.RVersion = NullString{"4.3.1", true};
  a.PyVersion = NullString{"3.11.4", true};
  ASSERT_TRUE(UpdateAppRecord(*store_, a));
  AppRecord b = NewApp("b");
  b.AccessType = "all";
  // Open to all like a, but not in a mode served by processes, so only a is in the worker list
  // below.
  b.AppMode = worker::apptypes::AppMode::Static;
  b.RVersion = NullString{"4.3.1", true};
  ASSERT_TRUE(UpdateAppRecord(*store_, b));
  AppRecord c = NewApp("c");
  c = Activate(c, NewBundle(c.Id));
  c.MinProcesses = NullInt64{1, true};
  c.BuildStatus = BuildStatus::BuildStatusComplete;
  ASSERT_TRUE(UpdateAppRecord(*store_, c));
  AppRecord locked = c;
  locked = NewApp("locked");
  locked = Activate(locked, NewBundle(locked.Id));
  locked.MinProcesses = NullInt64{1, true};
  locked.BuildStatus = BuildStatus::BuildStatusComplete;
  // Matches c in all that preloading looks at except the lock, so its absence below is due to that
  // alone.
  locked.Locked = true;
  ASSERT_TRUE(UpdateAppRecord(*store_, locked));

  auto ids = [](const std::vector<AppRecord>& apps) {
    std::vector<int64_t> out;
    for (const auto& x : apps) out.push_back(x.Id);
    return out;
  };
  // 9999 has no row and is dropped without an error; the query sets no order, hence the unordered
  // match.
  EXPECT_THAT(ids(ValueOf(GetAppRecords(*store_, {c.Id, a.Id, 9999}))), UnorderedElementsAre(a.Id, c.Id));
  EXPECT_TRUE(ValueOf(GetAppRecords(*store_, {})).empty());
  EXPECT_THAT(ids(ValueOf(GetAllAppRecords(*store_))), ElementsAre(a.Id, b.Id, c.Id, locked.Id));
  EXPECT_THAT(ids(ValueOf(GetAppRecordsWorkerAllAccess(*store_))), ElementsAre(a.Id));
  EXPECT_THAT(ids(ValueOf(GetPreloadAppRecords(*store_))), ElementsAre(c.Id));

  EXPECT_EQ(ValueOf(CountAllApps(*store_)), 4);
  EXPECT_THAT(ValueOf(CountAppsByAccessType(*store_)),
              UnorderedElementsAre(AccessTypeCount{"acl", 2}, AccessTypeCount{"all", 2}));
  EXPECT_THAT(ValueOf(CountAppsByRuntime(*store_)),
              ElementsAre(RuntimeCount{"R", "4.3.1", 2}, RuntimeCount{"Python", "3.11.4", 1}));
  auto modes = ValueOf(CountAppsByAppMode(*store_));
  EXPECT_EQ(modes.size(), 3u);

  // All three jobs belong to a. The two equal tags must count as one item, and render_report is
  // not among the tags counted.
  for (const char* tag : {"run_dash_app", "run_dash_app", "render_report"}) {
    ASSERT_TRUE(store_->Exec(store_->Rebind("INSERT INTO jobs (key, app_id, tag, status) VALUES (?, ?, ?, 0)"),
                             NewGUID().String(), a.Id, std::string(tag)));
  }
  // The tag is a counted one but the status is 1, so b must not appear.
  ASSERT_TRUE(store_->Exec(store_->Rebind("INSERT INTO jobs (key, app_id, tag, status) VALUES (?, ?, 'run_app', 1)"),
                           NewGUID().String(), b.Id));
  EXPECT_THAT(ValueOf(CountRunningAppsByType(*store_)),
              ElementsAre(AppModeCount{worker::apptypes::AppMode::PythonDash, 1}));
}

TEST_P(AppsTest, NamesDirectoriesAndAuditForms) {
  // The settings source outlives this test, so it is set back at the end for those that run later.
  SetContentSettingsSource([] { return ContentSettings{"/var/lib/data", false}; });
  struct Case {
    NullString title;
    std::string name;
    std::string display, audit;
  } cases[] = {
      {{"", true}, "", "Untitled Content", "app 12"},
      {{"Sales", true}, "sales", "Sales", "\"Sales\""},
      {{}, "sales", "sales", "sales"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    AppRecord app;
    app.Id = 12;
    app.Title = c.title;
    app.Name = c.name;
    EXPECT_EQ(app.DisplayName(), c.display);
    EXPECT_EQ(app.AuditIdentifier(), c.audit);
    EXPECT_FALSE(app.AppDir().Valid);
    app.BundleId = NullInt64{7, true};
    EXPECT_EQ(app.AppDir().String, "/var/lib/data/apps/12/7");
  }
  AppRecord app = NewApp("audited");
  AuditActionObject o = app.AsAuditObject();
  EXPECT_EQ(o.ObjectId, app.Id);
  EXPECT_EQ(o.ObjectType, "app");
  EXPECT_EQ(o.ObjectDesc, "audited");
  SetContentSettingsSource(nullptr);
}

// A TEST_P suite runs nothing until it is instantiated with its parameters, here the backends.
HALYARD_INSTANTIATE_BACKENDS(AppsTest);

}  // namespace
}  // namespace halyard::store
