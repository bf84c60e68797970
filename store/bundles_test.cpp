/*
 * Runs the bundle operations against a real store, once for each backend parameter given at the
 * end of the file. Each test makes its items and bundles through the fixture, changes them with
 * the operations under test, and reads them back through the read calls or through plain counting
 * queries. The counting queries reach tables that have no read call here and do not depend on the
 * code being tested. The fault test opens a second store whose statements can be made to fail, and
 * checks the outcome through the first one.
 */
#include "store/bundles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "store/content_config.h"
#include "store/errors.h"
#include "store/testing/content_test_fixture.h"

namespace halyard::store {
namespace {

using testing::ApiCode;
using testing::ValueOf;
using ::testing::ElementsAre;

// Adds direct SQL for the packages table, since the bundle operations delete package rows but
// offer no call that writes them.
class BundlesTest : public testing::ContentTest {
 protected:
  int64_t Packages(storetypes::BundleId id) {
    return Count("SELECT COUNT(*) FROM packages WHERE bundle_id = " + id.String());
  }
  // A failed assertion leaves this helper but not the calling test, which is marked as failed and
  // runs on.
  void AddPackage(storetypes::BundleId id, const std::string& name) {
    ASSERT_TRUE(store_->Exec(
        store_->Rebind("INSERT INTO packages (bundle_id, language, name, version) VALUES (?, 'r', ?, '1.0')"), id,
        name));
  }
};

TEST_P(BundlesTest, StoredRowsReadBackAndMissingRowsAreApiErrors) {
  AppRecord app = NewApp("app");
  // The item exists but has no bundle yet, which is code 28 and not the code 4 of a missing bundle
  // row.
  EXPECT_EQ(ApiCode(GetLatestAppBundle(*store_, app.Id)), 28);
  BundleRecord first = NewBundle(app.Id);
  BundleRecord second = NewBundle(app.Id);
  EXPECT_GT(second.Id, first.Id);
  BundleRecord back = ValueOf(GetBundle(*store_, first.Id));
  EXPECT_EQ(back.AppId, app.Id);
  EXPECT_EQ(back.CreatedTime, first.CreatedTime);
  EXPECT_EQ(ValueOf(GetLatestAppBundle(*store_, app.Id)).Id, second.Id);
  // Reducing the rows to ids lets ElementsAre check the order and the number of rows at once.
  auto ids = [](const std::vector<BundleRecord>& bs) {
    std::vector<int64_t> out;
    for (const auto& b : bs) out.push_back(b.Id.Int64());
    return out;
  };
  EXPECT_THAT(ids(ValueOf(GetAllAppBundles(*store_, app.Id))), ElementsAre(second.Id.Int64(), first.Id.Int64()));
  // A limit of 1 and an offset of 1 skip the newest bundle, second, and leave first.
  EXPECT_THAT(ids(ValueOf(GetAppBundles(*store_, app.Id, 1, 1))), ElementsAre(first.Id.Int64()));
  EXPECT_EQ(ValueOf(CountAppBundles(*store_, app.Id)), 2);

  EXPECT_EQ(ApiCode(GetBundle(*store_, storetypes::BundleId(999))), 4);
  // Only the id differs from a stored bundle, so the refusal can come only from the absent row.
  BundleRecord missing = first;
  missing.Id = storetypes::BundleId(999);
  EXPECT_EQ(ApiCode(UpdateBundleRecord(*store_, missing)), 18);
  EXPECT_EQ(ApiCode(DeleteBundleById(*store_, missing.Id)), 17);
  EXPECT_EQ(ApiCode(UpdateVenvBuildTime(*store_, "/nowhere", IdentityNow())), 18);
}

TEST_P(BundlesTest, BuildMarksGuardTheStartAndAStaleCopyCannotUndoThem) {
  AppRecord app = NewApp("app");
  BundleRecord bundle = NewBundle(app.Id);
  // Copied before the build starts, so it still holds the build columns as they were before the
  // build.
  BundleRecord stale = bundle;

  ASSERT_TRUE(MarkBundleBuildStarted(*store_, bundle.Id));
  // The status is already 1, so the guarded update changes no row. This is how a second builder
  // learns that the bundle is taken.
  EXPECT_EQ(ApiCode(MarkBundleBuildStarted(*store_, bundle.Id)), 18);
  BuildResult done;
  done.BuildStatus = BuildStatus::BuildStatusComplete;
  done.PyVersion = NullString{"3.11.4", true};
  done.PyEnvironmentManagement = NullBool{true, true};
  ASSERT_TRUE(MarkBundleBuildComplete(*store_, bundle.Id, done));
  ASSERT_TRUE(MarkBundleBuildComplete(*store_, storetypes::BundleId(999), done));  // no row, no error

  // The package migration writes its copy, read before the build ended.
  stale.VenvPath = NullString{"/venvs/a", true};
  stale.PackagesMigrated = NullBool{true, true};
  ASSERT_TRUE(UpdateBundleRecord(*store_, stale));
  // Both writers must survive: the status and Python version from the build result, the path and
  // migration flag from the stale copy.
  BundleRecord back = ValueOf(GetBundle(*store_, bundle.Id));
  EXPECT_EQ(back.BuildStatus, BuildStatus::BuildStatusComplete);
  EXPECT_EQ(back.PyVersion.String, "3.11.4");
  EXPECT_EQ(back.VenvPath.String, "/venvs/a");
  EXPECT_TRUE(back.PackagesMigrated.Bool);
  BuildResult got = back.BuildResult();
  EXPECT_EQ(got.PyEnvironmentManagement, done.PyEnvironmentManagement);

  // This changes the copy in memory only. It clears the Python version but keeps the status and
  // the environment path, which are not reset with it.
  back.ResetBuildState();
  EXPECT_FALSE(back.PyVersion.Valid);
  EXPECT_EQ(back.BuildStatus, BuildStatus::BuildStatusComplete);
  EXPECT_TRUE(back.VenvPath.Valid);
}

TEST_P(BundlesTest, TimeWindowsAreCountedInOneStatement) {
  EXPECT_TRUE(ValueOf(CountBundlesByTimeWindows(*store_, {})).empty());
  // With no bundles stored, each window asked for is still a key of the result, with a count of
  // zero.
  auto empty = ValueOf(CountBundlesByTimeWindows(*store_, {0, 7}));
  EXPECT_EQ(empty, (std::map<int, int64_t>{{0, 0}, {7, 0}}));

  AppRecord app = NewApp("app");
  TimePoint now = IdentityNow();
  for (int days : {1, 10, 100}) NewBundle(app.Id, now - std::chrono::hours(24) * days);
  // The bundles are 1, 10 and 100 days old: 0 counts all three, 7 only the first, 30 the first
  // two. The repeated 7 gives a single key.
  auto counts = ValueOf(CountBundlesByTimeWindows(*store_, {0, 7, 30, 7}));
  EXPECT_EQ(counts, (std::map<int, int64_t>{{0, 3}, {7, 1}, {30, 2}}));
}

TEST_P(BundlesTest, MetadataKeepsOneValuePerNameEvenWithConcurrentWriters) {
  AppRecord app = NewApp("app");
  BundleRecord bundle = NewBundle(app.Id);
  auto missing = GetBundleMetadata(*store_, bundle.Id, "BundleSource");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrNoRows));

  std::vector<std::thread> writers;
  for (int i = 0; i < 4; i++) {
    // The loop variable is captured by value because it changes while the threads run. The
    // references stay valid because the threads are joined before the test ends.
    writers.emplace_back([&, i] {
      Status s = SetBundleMetadata(*store_, bundle.Id, "BundleSource", "writer " + std::to_string(i));
      EXPECT_TRUE(s) << s.error().Message();
    });
  }
  // Joining comes before the count, so that no write is still under way, and before the vector is
  // destroyed, since destroying a joinable thread ends the program.
  for (auto& t : writers) t.join();
  // Which writer comes last is not fixed, so the number of rows is checked and not the value.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bundle_metadata"), 1);
  ASSERT_TRUE(SetBundleMetadata(*store_, bundle.Id, "BundleSource", "git"));
  ASSERT_TRUE(SetBundleMetadata(*store_, bundle.Id, "BundleArchiveMD5", "0cc175b9c0f1b6a831c399e269772661"));
  EXPECT_EQ(ValueOf(GetBundleMetadata(*store_, bundle.Id, "BundleSource")), "git");
  EXPECT_EQ(ValueOf(GetAllBundleMetadata(*store_, bundle.Id)),
            (std::map<std::string, std::string>{{"BundleArchiveMD5", "0cc175b9c0f1b6a831c399e269772661"},
                                                {"BundleSource", "git"}}));
}

TEST_P(BundlesTest, DeletionIsAllOrNothingAndGoesWithTheItem) {
  AppRecord app = NewApp("app");
  BundleRecord bundle = NewBundle(app.Id);
  AddPackage(bundle.Id, "quillpress");
  ASSERT_TRUE(SetBundleMetadata(*store_, bundle.Id, "BundleSource", "upload"));

  // The bundle's own delete fails after its packages went.
  auto faulty = testing::OpenFaultyDB(options_, Provider(), [](std::string_view q) -> std::optional<Error> {
    // The prefix matches the delete of the bundle row but not the one on packages, so the failure
    // comes when the first half of the work is already done.
    if (q.starts_with("DELETE FROM bundles")) return errors::New("disk I/O error");
    return std::nullopt;
  });
  auto db = CreateHalyardDbConn(NewBaseConn(faulty), options_);
  Status s = DeleteBundleById(*db, bundle.Id);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "disk I/O error");
  // Read through the healthy store: the package row is back, so both deletes shared one
  // transaction.
  EXPECT_EQ(Packages(bundle.Id), 1);
  ASSERT_TRUE(db->Close());

  // The same call without the fault removes the packages and also the metadata stored above.
  ASSERT_TRUE(DeleteBundleById(*store_, bundle.Id));
  EXPECT_EQ(Packages(bundle.Id), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bundle_metadata"), 0);

  BundleRecord other = NewBundle(app.Id);
  AddPackage(other.Id, "dplyr");
  // The item is deleted with plain SQL, so the removal of its bundles and packages cannot come
  // from DeleteBundleById.
  ASSERT_TRUE(store_->Exec(store_->Rebind("DELETE FROM apps WHERE id = ?"), app.Id));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM bundles"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM packages"), 0);
}

TEST_P(BundlesTest, VirtualEnvironmentsAndPackageMigration) {
  AppRecord app = NewApp("app");
  BundleRecord a = NewBundle(app.Id);
  BundleRecord b = NewBundle(app.Id);
  app = Activate(app, a);
  AppRecord other = NewApp("other");
  BundleRecord failed = NewBundle(other.Id);
  other = Activate(other, failed);
  // The value is false but not null, which marks a migration that failed. A null value, as in a
  // and b, marks one that was never tried.
  failed.PackagesMigrated = NullBool{false, true};
  ASSERT_TRUE(UpdateBundleRecord(*store_, failed));
  // Pointers make the loop change a and b themselves and not copies of them.
  for (BundleRecord* x : {&a, &b}) {
    x->VenvPath = NullString{"/venvs/shared", true};
    x->PyVersion = NullString{"3.11.4", true};
    ASSERT_TRUE(UpdateBundleRecord(*store_, *x));
  }
  EXPECT_EQ(ValueOf(GetVenvBuildTime(*store_, "/venvs/shared")), TimePoint{});
  TimePoint built = IdentityNow();
  // One call by path covers both bundles, since they share the environment.
  ASSERT_TRUE(UpdateVenvBuildTime(*store_, "/venvs/shared", built));
  EXPECT_EQ(ValueOf(GetVenvBuildTime(*store_, "/venvs/shared")), built);
  EXPECT_EQ(ValueOf(GetBundlesByVenvPath(*store_, "/venvs/shared")).size(), 2u);

  auto pending = ValueOf(GetBundlesRequiringPackageMigration(*store_, 10, false));
  ASSERT_EQ(pending.size(), 1u);  // b is not active; failed waits for retries
  EXPECT_EQ(pending[0].Id, a.Id);
  EXPECT_EQ(ValueOf(GetBundlesRequiringPackageMigration(*store_, 10, true)).size(), 2u);
  // Two bundles qualify and the choice is random, so only the size can be checked.
  EXPECT_EQ(ValueOf(GetBundlesRequiringPackageMigration(*store_, 1, true)).size(), 1u);
}

TEST_P(BundlesTest, BundlesInUseAreTheActiveOneAndThoseOfVariants) {
  AppRecord app = NewApp("app");
  BundleRecord oldest = NewBundle(app.Id);
  BundleRecord ofVariant = NewBundle(app.Id);
  BundleRecord middle = NewBundle(app.Id);
  BundleRecord active = NewBundle(app.Id);
  app = Activate(app, active);
  ASSERT_TRUE(store_->Exec(store_->Rebind("INSERT INTO variants (app_id, bundle_id, key, name, created_time, owner_id) "
                                          "VALUES (?, ?, 'k1', 'v', ?, ?)"),
                           app.Id, ofVariant.Id, SqlValue::Time(IdentityNow()), owner_.Id));
  // The variant's bundle lies between the two expected ones in age, so its absence shows that it
  // was filtered out and not cut off at an end.
  std::vector<int64_t> ids;
  for (const auto& b : ValueOf(GetAllInactiveAppBundles(*store_, app.Id))) ids.push_back(b.Id.Int64());
  EXPECT_THAT(ids, ElementsAre(oldest.Id.Int64(), middle.Id.Int64()));
  struct Case {
    int64_t app;
    storetypes::BundleId bundle;
    // The last case asks about an item without a row: the answer is false and no error, although
    // the bundle is active for another item.
    bool want;
  } cases[] = {{app.Id, active.Id, true}, {app.Id, ofVariant.Id, true}, {app.Id, oldest.Id, false},
               {9999, active.Id, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle.Int64());
    EXPECT_EQ(ValueOf(IsActiveBundle(*store_, c.app, c.bundle)), c.want);
  }
}

TEST_P(BundlesTest, PathsAndAuditForms) {
  // The settings source is shared by the process, so the last line of the test takes it away
  // again. The checks between are EXPECTs, which do not leave early and skip that line.
  SetContentSettingsSource([] { return ContentSettings{"/var/lib/data", false}; });
  BundleRecord b;
  b.Id = storetypes::BundleId(7);
  b.AppId = 3;
  // The bundle exists only in memory: paths are built from the item id 3 and the bundle id 7,
  // without a query.
  EXPECT_EQ(b.DirPath(), "/var/lib/data/apps/3/7");
  EXPECT_EQ(b.RelativeDirPath("/base"), "/base/3/7");
  EXPECT_EQ(b.TarPath(), "/var/lib/data/bundles/app-3-7.tar.gz");
  AuditActionObject o = b.AsAuditObject();
  EXPECT_EQ(o.ObjectType, "bundle");
  EXPECT_EQ(o.ObjectDesc, "/3/7");
  SetContentSettingsSource(nullptr);
}

// The TEST_P bodies get their parameters here; without this line none of them would run.
HALYARD_INSTANTIATE_BACKENDS(BundlesTest);

}  // namespace
}  // namespace halyard::store
