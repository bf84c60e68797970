/*
 * Tests removal, the sweep of unfinished uploads, the extended view and scrubbing against a real
 * store and real files in a temporary data directory. Records come from the fixture or straight
 * from CreateBundleRecord, files are written at the paths the records compute, and the checks look
 * at both the store and the disk afterwards. The sweep tests pass their own time instead of
 * waiting for uploads to grow old.
 */
#include "bundles/bundle_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "api/api_error.h"
#include "store/content_config.h"
#include "store/testing/content_test_fixture.h"
#include "store/testing/counting_runner.h"
#include "util/testing/fs.h"

namespace halyard::bundles {
namespace {

namespace fs = std::filesystem;
using store::BundleRecord;
using util::testing::WriteFile;

// Points the content settings at a data directory of the test's own, so that DirPath and TarPath
// of the records made here lead into it. The source is set after the base SetUp and cleared before
// the base TearDown.
class BundleServiceTest : public store::testing::ContentTest {
 protected:
  void SetUp() override {
    ContentTest::SetUp();
    data_ = TempDir() + "/data";
    fs::create_directories(data_ + "/bundles");
    // The lambda captures this local copy rather than the fixture, so it does not depend on the
    // fixture object's lifetime.
    const std::string data = data_;
    store::SetContentSettingsSource([data] { return store::ContentSettings{.DataDir = data}; });
  }
  void TearDown() override {
    // Takes the lambda out again, so the settings no longer name this test's directory once it has
    // ended.
    store::SetContentSettingsSource({});
    ContentTest::TearDown();
  }
  // A bundle with its archive and an unpacked file on disk.
  BundleRecord storedBundle(int64_t appId, const std::string& archive = "archive") {
    // The default archive text, "archive", is seven bytes long; the size test below counts on
    // that.
    BundleRecord b = NewBundle(appId);
    fs::create_directories(b.DirPath() + "/sub");
    WriteFile(b.DirPath() + "/sub/app.R", "x");
    WriteFile(b.TarPath(), archive);
    return b;
  }
  std::string data_;
};

TEST_P(BundleServiceTest, RemovalDeletesDirectoryArchiveAndRecord) {
  auto app = NewApp("a");
  // A second bundle of the same content shows that a removal touches nothing beyond the bundle it
  // was given.
  BundleRecord keep = storedBundle(app.Id);
  BundleRecord gone = storedBundle(app.Id);
  auto remover = NewBundleRemover(store_);
  ASSERT_TRUE(remover->RemoveBundle(gone.Id));
  EXPECT_FALSE(fs::exists(gone.DirPath()));
  EXPECT_FALSE(fs::exists(gone.TarPath()));
  EXPECT_TRUE(api::IsApiErrorCode(store::GetBundle(*store_, gone.Id).error(), 4));
  EXPECT_TRUE(fs::exists(keep.DirPath() + "/sub/app.R"));
  EXPECT_TRUE(fs::exists(keep.TarPath()));

  // A second removal finds nothing.
  Status again = remover->RemoveBundle(gone.Id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(api::IsApiErrorCode(again.error(), 4));

  // Files already gone by hand are no obstacle.
  fs::remove_all(keep.DirPath());
  fs::remove(keep.TarPath());
  ASSERT_TRUE(remover->RemoveBundle(keep.Id));
  EXPECT_TRUE(api::IsApiErrorCode(store::GetBundle(*store_, keep.Id).error(), 4));
}

TEST_P(BundleServiceTest, RemovalStopsAtAnArchiveItCannotDelete) {
  auto app = NewApp("a");
  BundleRecord b = NewBundle(app.Id);
  // A non-empty directory where the archive should be cannot be unlinked.
  fs::create_directories(b.TarPath() + "/x");
  Status s = NewBundleRemover(store_)->RemoveBundle(b.Id);
  ASSERT_FALSE(s);
  // On Linux, unlink on a directory fails with EISDIR, which gives the message its ending. It is
  // not ENOENT, so the remover reports it instead of going on.
  EXPECT_EQ(s.error().Message(), "A filesystem error occurred while trying to delete archive: remove " + b.TarPath() +
                                     ": is a directory");
  // The record is deleted last, so it survives the failed archive step and the removal can be
  // repeated.
  EXPECT_TRUE(store::GetBundle(*store_, b.Id));
}

// An upload stores its bundle's updated time only once the archive is
// complete; rows still without one go, files included, and nothing else does.
// The sweep runs later than the uploads: every one of them is stale by then.
TEST_P(BundleServiceTest, UnfinishedUploadsAreRemovedWithTheirFiles) {
  auto app = NewApp("a");
  BundleRecord finished = storedBundle(app.Id);
  // Created directly, not through storedBundle, so that the record has no updated time and counts
  // as unfinished although it has files.
  BundleRecord cut;
  cut.AppId = app.Id;
  cut.CreatedTime = store::IdentityNow();
  ASSERT_TRUE(store::CreateBundleRecord(*store_, cut));
  fs::create_directories(cut.DirPath());
  WriteFile(cut.DirPath() + "/manifest.json", "{");
  WriteFile(cut.TarPath(), "half an archive");
  // Metadata is attached so that the test can check below that it does not outlive its bundle.
  ASSERT_TRUE(store::SetBundleMetadata(*store_, cut.Id, "BundleSource", "cli"));
  // An upload cut before anything reached the disk: the remover must accept that both directory
  // and archive are missing.
  BundleRecord noFiles;
  noFiles.AppId = app.Id;
  noFiles.CreatedTime = store::IdentityNow();
  ASSERT_TRUE(store::CreateBundleRecord(*store_, noFiles));

  zqlog::Logger& logger = *zqlog::DefaultLogger();
  // One second past the limit, so both unfinished bundles are old enough even though the sweep is
  // told that other servers are active.
  const auto later = std::chrono::system_clock::now() + kAbandonedUploadAge + std::chrono::seconds(1);
  auto removed = RemoveUnfinishedBundles(store_, logger, true, later);
  ASSERT_TRUE(removed) << removed.error().Message();
  // The two are cut and noFiles; the finished bundle is not counted.
  EXPECT_EQ(*removed, 2);
  for (const BundleRecord& b : {cut, noFiles}) {
    EXPECT_TRUE(api::IsApiErrorCode(store::GetBundle(*store_, b.Id).error(), 4));
    EXPECT_FALSE(fs::exists(b.DirPath()));
    EXPECT_FALSE(fs::exists(b.TarPath()));
  }
  EXPECT_TRUE(store::GetAllBundleMetadata(*store_, cut.Id)->empty());
  EXPECT_TRUE(store::GetBundle(*store_, finished.Id));
  EXPECT_TRUE(fs::exists(finished.DirPath() + "/sub/app.R"));
  EXPECT_TRUE(fs::exists(finished.TarPath()));
  auto again = RemoveUnfinishedBundles(store_, logger, true, later);
  ASSERT_TRUE(again);
  // Nothing unfinished is left, so repeating the sweep is harmless and reports zero.
  EXPECT_EQ(*again, 0);
}

// Another server of the same database may be receiving an upload while this
// one starts: a record or archive that changed lately stays, unless no other
// server is active.
TEST_P(BundleServiceTest, AnUploadThatChangedLatelyIsLeftWhileOtherServersAreActive) {
  auto app = NewApp("a");
  const auto now = std::chrono::system_clock::now();
  // One unfinished upload, described by how long ago its record was made and its archive last
  // written; removed is the outcome expected while other servers are active.
  struct Case {
    const char* name;
    std::chrono::seconds recordAge;
    std::optional<std::chrono::seconds> archiveAge;  // none: no archive yet
    bool removed;
  };
  // The limit is 120 seconds and the younger age decides. Ages of 5 and of 1 second (against a
  // record of 3600) stay; 600 (against 3600) and 3600 alone go. The second case fails if the sweep
  // looks at the record only.
  const Case cases[] = {
      {"new record, no archive", std::chrono::seconds(5), std::nullopt, false},
      {"old record, archive written just now", std::chrono::seconds(3600), std::chrono::seconds(1), false},
      {"old record, archive idle", std::chrono::seconds(3600), std::chrono::seconds(600), true},
      {"old record, no archive", std::chrono::seconds(3600), std::nullopt, true},
  };
  std::vector<BundleRecord> made;
  for (const Case& c : cases) {
    BundleRecord b;
    b.AppId = app.Id;
    b.CreatedTime = now - c.recordAge;
    ASSERT_TRUE(store::CreateBundleRecord(*store_, b));
    if (c.archiveAge) {
      WriteFile(b.TarPath(), "part");
      // File times have a clock of their own, whose epoch may differ from that of system_clock, so
      // the age is subtracted on that clock.
      const auto at = std::filesystem::file_time_type::clock::now() - *c.archiveAge;
      // Set after the write, which would otherwise stamp the file with the present time.
      fs::last_write_time(b.TarPath(), at);
    }
    made.push_back(b);
  }
  // Takes the same now from which the record ages were computed, so time spent on the setup does
  // not shift them.
  auto removed = RemoveUnfinishedBundles(store_, *zqlog::DefaultLogger(), true, now);
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(*removed, 2);
  for (size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // A record that can no longer be read stands for a removed bundle.
    EXPECT_EQ(!store::GetBundle(*store_, made[i].Id).has_value(), cases[i].removed);
  }
  // Alone on the database, every unfinished upload is this server's own.
  auto rest = RemoveUnfinishedBundles(store_, *zqlog::DefaultLogger(), false, now);
  ASSERT_TRUE(rest) << rest.error().Message();
  // These are the two that the first sweep left; their ages no longer matter when othersActive is
  // false.
  EXPECT_EQ(*rest, 2);
}

TEST_P(BundleServiceTest, ExtendedBundlesCarrySizeActivePreviewableAndMetadata) {
  auto app = NewApp("a");
  BundleRecord active = storedBundle(app.Id, "12345");
  BundleRecord built = storedBundle(app.Id, "1");
  // Changed in this copy alone, not in the store: the factory takes the build status from the
  // record it is handed.
  built.BuildStatus = store::BuildStatus::BuildStatusComplete;
  BundleRecord pending = storedBundle(app.Id, "1");
  pending.BuildStatus = store::BuildStatus::BuildStatusPending;
  // Without an archive the size must come back null, not as an error.
  fs::remove(pending.TarPath());
  app = Activate(app, active);
  ASSERT_TRUE(store::SetBundleMetadata(*store_, active.Id, "source", "git"));
  auto other = NewApp("b");
  BundleRecord elsewhere = storedBundle(other.Id);

  auto factory = NewExtendedBundleFactory(store_);
  auto list = factory->NewExtendedBundleList({active, built, pending, elsewhere});
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 4u);
  // Expected results in the order of the list passed in. The sizes are the lengths of the archive
  // texts: 5 for "12345", 1 for "1", 7 for the default; only the bundle marked complete is
  // previewable.
  struct Want {
    store::NullInt64 size;
    bool active, previewable;
    store::GUID guid;
    std::map<std::string, std::string> meta;
  } want[] = {
      {{5, true}, true, false, app.Guid, {{"source", "git"}}},
      {{1, true}, false, true, app.Guid, {}},
      {{}, false, false, app.Guid, {}},
      {{7, true}, false, false, other.Guid, {}},
  };
  for (std::size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    const ExtendedBundle& e = (*list)[i];
    EXPECT_EQ(e.Size, want[i].size);
    EXPECT_EQ(e.Active, want[i].active);
    EXPECT_EQ(e.Previewable, want[i].previewable);
    EXPECT_EQ(e.AppGUID.String(), want[i].guid.String());
    EXPECT_EQ(e.Metadata, want[i].meta);
  }
  // Each item's record is read once however its bundles interleave.
  auto counting = std::make_shared<store::testing::CountingRunner>(*store_);
  // Five bundles, one of them twice, belong to two content items, so two reads of the apps table
  // are expected.
  ASSERT_TRUE(NewExtendedBundleFactory(counting)->NewExtendedBundleList({active, elsewhere, built, pending, elsewhere}));
  EXPECT_EQ(counting->CountMatching("FROM apps"), 2);

  auto one = factory->NewExtendedBundle(active);
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->Active);

  // No content has this id. The list call must fail as a whole, with code 4 intact, although its
  // first bundle can be extended.
  BundleRecord orphan;
  orphan.AppId = 999999;
  auto missing = factory->NewExtendedBundleList({active, orphan});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(api::IsApiErrorCode(missing.error(), 4));
}

TEST_P(BundleServiceTest, ScrubbingClearsOnlyTheRuntimeFields) {
  ExtendedBundle e;
  e.Bundle.Id = store::storetypes::BundleId(3);
  e.Bundle.BuildStatus = store::BuildStatus::BuildStatusComplete;
  e.Bundle.ClusterName = {"c", true};
  e.Bundle.ImageName = {"i", true};
  e.Bundle.RVersion = {"4.3.1", true};
  e.Bundle.PyVersion = {"3.11", true};
  e.Bundle.ScrivelVersion = {"1.4", true};
  e.Bundle.IsContainer = {true, true};
  e.Bundle.REnvironmentManagement = {true, true};
  // A valid false must be cleared as well; the loop below checks Valid, not the value.
  e.Bundle.PyEnvironmentManagement = {false, true};
  e.Bundle.VenvPath = {"/v", true};
  e.Metadata = {{"k", "v"}};
  // The vector holds its own copy of e, so the single and the list form are tested independently
  // on equal input.
  std::vector<ExtendedBundle> list{e};
  ExtendedBundle s = ScrubVersion(e);
  ScrubVersions(list);
  for (const ExtendedBundle* got : {&s, &list[0]}) {
    EXPECT_EQ(got->Bundle.Id.Int64(), 3);
    EXPECT_EQ(got->Bundle.BuildStatus, store::BuildStatus::BuildStatusComplete);
    EXPECT_EQ(got->Metadata, e.Metadata);
    EXPECT_EQ(got->Bundle.VenvPath, e.Bundle.VenvPath);
    for (bool valid : {got->Bundle.ClusterName.Valid, got->Bundle.EnvironmentGuid.Valid, got->Bundle.ImageName.Valid,
                       got->Bundle.IsContainer.Valid, got->Bundle.RVersion.Valid, got->Bundle.PyVersion.Valid,
                       got->Bundle.ScrivelVersion.Valid, got->Bundle.REnvironmentManagement.Valid,
                       got->Bundle.PyEnvironmentManagement.Valid}) {
      EXPECT_FALSE(valid);
    }
  }
  EXPECT_TRUE(e.Bundle.RVersion.Valid);  // the argument stays
}

// TEST_P bodies run only for the parameters a suite is instantiated with, so without this line
// none of the tests above would run.
HALYARD_INSTANTIATE_BACKENDS(BundleServiceTest);

}  // namespace
}  // namespace halyard::bundles
