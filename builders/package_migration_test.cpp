/*
 * Checks the two package list parsers on literal text, then the migrator and the whole pass
 * against a real store and a temporary data directory. The fixture tests create bundles through
 * the store, lay out freeze files and environment links on disk, run the migration and compare the
 * stored rows. Records are reread around each migration, because a record held by the test does
 * not see what was written to the store. The fixture tests run once for SQLite and once for
 * Postgres.
 */
#include "builders/package_migration.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "store/bundles.h"
#include "store/content_config.h"
#include "store/testing/content_test_fixture.h"
#include "util/fmt.h"
#include "zqlog/capturing_logger.h"

namespace halyard::builders {
namespace {

namespace fs = std::filesystem;

// Zeta comes first because names sort by byte, capitals before small letters. The "@ file" line
// yields no row, and a bare name yields an empty version.
TEST(PackageFiles, FreezeLines) {
  auto rows = *parsePythonPackages(
      "  numpy==1.26.4  \n# a comment\n\nrequests\nmypkg @ file:///tmp/mypkg\nnumpy==2.0.0\nZeta==1\n");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : rows) got.emplace_back(r.Name, r.Version);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"Zeta", "1"}, {"numpy", "2.0.0"}, {"requests", ""}}));
  // One line of 70000 characters must give an error, not a shortened list.
  EXPECT_FALSE(parsePythonPackages(std::string(70000, 'a')).has_value());
}

// The glue paragraph has no Hash, so its field must be invalid, not just empty. The last paragraph
// ends without a blank line and still counts.
TEST(PackageFiles, RLockParagraphs) {
  auto rows = parseRLock(
      "Stowaway: 1.0\nRVersion: 4.3.2\n\nPackage: cli\nVersion: 3.6.1\nHash: abc\n\n"
      "Package: glue\nVersion: 1.6.2\n\nPackage: rlang\nVersion: 1.1.1\nHash: def\n");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Name, "cli");
  EXPECT_EQ(rows[0].Hash.String, "abc");
  EXPECT_FALSE(rows[1].Hash.Valid);
  EXPECT_EQ(rows[2].Version, "1.1.1");
  EXPECT_TRUE(parseRLock("").empty());
}

class PackageMigration : public store::testing::ContentTest {
 protected:
  void SetUp() override {
    ContentTest::SetUp();
    // The process id separates test processes that run side by side; the counter separates the
    // tests within one process.
    data_ = fs::temp_directory_path() / Sprintf("pkgmig-%d-%d", ::getpid(), counter_++);
    cache_ = data_ / "mnt/python-environments";
    fs::create_directories(cache_ / "pip/3.11.4/abc");
    // The lambda holds its own copy of the path and does not refer back to the fixture.
    store::SetContentSettingsSource([d = data_.string()] {
      store::ContentSettings s;
      s.DataDir = d;
      return s;
    });
    log_ = zqlog::NewCapturingLogger({zqlog::LogLevel("DEBUG"), false});
  }
  void TearDown() override {
    // The settings source is set through a free function and would outlive the fixture, so it is
    // cleared before the directory goes.
    store::SetContentSettingsSource(nullptr);
    fs::remove_all(data_);
    ContentTest::TearDown();
  }
  // Makes an active bundle with a completed 3.11.4 build. An empty freeze writes no file, which
  // leaves the name free for a link or simply absent. The target envTarget need not exist, since a
  // symlink may dangle.
  store::BundleRecord pythonBundle(const std::string& freeze, const std::string& envTarget) {
    auto app = NewApp(Sprintf("app-%d", counter_++));
    auto b = NewBundle(app.Id);
    Activate(app, b);
    store::BuildResult built;
    built.BuildStatus = store::BuildStatus::BuildStatusComplete;
    built.PyVersion = {"3.11.4", true};
    EXPECT_TRUE(store::MarkBundleBuildComplete(*store_, b.Id, built));
    // The build result went to the store by id, so the local record is refreshed before its path
    // is used.
    b = reread(b);
    fs::create_directories(b.DirPath() + "/python");
    if (!freeze.empty()) std::ofstream(b.DirPath() + "/python/environment-freeze.txt") << freeze;
    fs::create_symlink(envTarget, b.DirPath() + "/python/env");
    return b;
  }
  // Gives "name=version" strings. A failed query is reported as a test failure and yields an empty
  // list.
  std::vector<std::string> rows(const store::BundleRecord& b) {
    std::vector<std::string> out;
    auto got = store::GetPackageRecordsByBundleId(*store_, b.Id);
    EXPECT_TRUE(got.has_value());
    if (!got) return out;
    for (const auto& r : *got) out.push_back(r.Name + "=" + r.Version);
    return out;
  }
  store::BundleRecord reread(const store::BundleRecord& b) { return *store::GetBundle(*store_, b.Id); }

  fs::path data_, cache_;
  std::shared_ptr<zqlog::CapturingLogger> log_;
  static inline int counter_ = 0;
};

TEST_P(PackageMigration, BundlesOfOneEnvironmentShareTheNewestList) {
  const std::string env = (cache_ / "pip/3.11.4/abc").string();
  auto first = pythonBundle("numpy==1.26.4\n", env);
  auto second = pythonBundle("numpy==1.0.0\n", env);
  // The second's file is older: the first's list stands for both.
  fs::last_write_time(second.DirPath() + "/python/environment-freeze.txt",
                      fs::last_write_time(first.DirPath() + "/python/environment-freeze.txt") - std::chrono::hours(1));
  // VenvPath is relative to the shared environment directory, while the python/env link holds the
  // full path.
  first.VenvPath = second.VenvPath = {"pip/3.11.4/abc", true};
  ASSERT_TRUE(store::UpdateBundleRecord(*store_, first));
  ASSERT_TRUE(store::UpdateBundleRecord(*store_, second));
  auto m = NewPackageMigrator(store_, cache_.string(), log_);
  ASSERT_TRUE(m->MigrateBundlePackages(reread(first)));
  EXPECT_EQ(rows(first), (std::vector<std::string>{"numpy=1.26.4"}));
  // The second bundle has not been migrated itself yet; its rows come from migrating the first.
  EXPECT_EQ(rows(second), (std::vector<std::string>{"numpy=1.26.4"}));
  // Its own, older file says 1.0.0, and migrating it must not bring that version back.
  ASSERT_TRUE(m->MigrateBundlePackages(reread(second)));
  EXPECT_EQ(rows(second), (std::vector<std::string>{"numpy=1.26.4"}));
  EXPECT_TRUE(reread(second).PackagesMigrated.Bool);
  EXPECT_EQ(reread(second).VenvPath.String, "pip/3.11.4/abc");
  EXPECT_EQ(reread(second).VenvBuiltAt.Time, reread(first).VenvBuiltAt.Time);
}

TEST_P(PackageMigration, PlantedLinksAndMissingFilesFailTheBundle) {
  const std::string env = (cache_ / "pip/3.11.4/abc").string();
  const fs::path secret = data_ / "secret.txt";
  std::ofstream(secret) << "root-only==1\n";
  // No freeze file is written here, so the link on the next line can take its name.
  auto planted = pythonBundle("", env);
  fs::create_symlink(secret, planted.DirPath() + "/python/environment-freeze.txt");
  auto outside = pythonBundle("numpy==1\n", (data_ / "elsewhere").string());
  auto missing = pythonBundle("", env);
  auto m = NewPackageMigrator(store_, cache_.string(), log_);
  for (const auto& b : {planted, outside, missing}) {
    EXPECT_FALSE(m->MigrateBundlePackages(reread(b)));
    EXPECT_TRUE(rows(b).empty());
    auto r = reread(b);
    // Valid with a false Bool means a recorded failure, as opposed to a bundle that was not tried.
    EXPECT_TRUE(r.PackagesMigrated.Valid && !r.PackagesMigrated.Bool);
  }
}

TEST_P(PackageMigration, PassesWorkInBatchesAndARetryPassGivesUp) {
  const std::string env = (cache_ / "pip/3.11.4/abc").string();
  for (int i = 0; i < 5; i++) pythonBundle(Sprintf("pkg%d==1\n", i), env);
  auto broken = pythonBundle("", env);
  auto cfg = *config::NewDefaultConfiguration();
  cfg->Applications.PackageMigrationBatchSize = 2;
  // A one millisecond pause keeps the waits between batches from slowing the test.
  cfg->Applications.PackageMigrationBatchInterval = config::Duration(Duration(std::chrono::milliseconds(1)));
  cfg->Applications.PackageMigrationRetryEnabled = true;
  MigratePackagesToStore(store_, cache_.string(), cfg->Applications, log_);
  int acquired = 0, stopped = 0;
  for (const auto& msg : log_->Messages()) {
    if (msg.starts_with("Acquired ")) acquired++;
    if (msg == "Package migration retry failed for all 1 bundles; stopping") stopped++;
  }
  // Six bundles in batches of two, then the one failure once more.
  EXPECT_EQ(acquired, 4);
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(log_->Messages().back(), "Done migrating package information for active bundles");
  // The broken bundle has its failure recorded, so this query no longer returns it.
  EXPECT_TRUE(store::GetBundlesRequiringPackageMigration(*store_, 10, false)->empty());
  EXPECT_FALSE(reread(broken).PackagesMigrated.Bool);
}

INSTANTIATE_TEST_SUITE_P(, PackageMigration,
                         ::testing::Values(store::testing::Backend::SQLite, store::testing::Backend::Postgres),
                         store::testing::BackendName);

}  // namespace
}  // namespace halyard::builders
