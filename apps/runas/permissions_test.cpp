/*
 * Checks the directory functions and both managers against a real file system, reading back owner,
 * group and mode with lstat. The fixture builds the data roots in a temporary directory and makes
 * a manager for either execution mode. One table-driven test covers the directories each operation
 * makes; the others cover repair and refusal, and a bundle's way to the content accounts and back.
 * Giving directories to other ids needs root, so without it the tests are skipped.
 */
#include "apps/runas/permissions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "config/configuration.h"
#include "util/testing/fs.h"

namespace halyard::apps::runas {
namespace {

namespace fs = std::filesystem;
using util::testing::TempDir;
using util::testing::WriteFile;

// Ids that need not exist: root gives files to any id.
const Owners kOwners{{"shared", 61001}, {"build", 60001},   {"buildg", 61002}, {"runtime", 60002},
                     {"runtimeg", 61003}, {"process", 60003}, {"processg", 61004}};

struct Want {
  std::string rel;  // below the temporary root; "*" ends with a random name
  uid_t uid;
  gid_t gid;
  mode_t mode;
};

// The mode is printed in decimal, so 0750 owned by 60001:61001 reads "60001:61001 488". The 07777
// mask keeps setuid, setgid and sticky bits in view, so a stray one fails the comparison. lstat
// describes a link itself, not its target.
std::string describe(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + std::to_string(st.st_mode & 07777);
}

// Must give the same format as the overload above, since the tests compare the two strings.
std::string describe(const Want& w) {
  return std::to_string(w.uid) + ":" + std::to_string(w.gid) + " " + std::to_string(w.mode);
}

class Permissions : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running at all.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give directories away";
    makeRoots();
  }
  // The data directory's roots, which start-up makes.
  void makeRoots() {
    // The managers do not make these roots themselves, and mkdir fails if a parent is missing.
    // "halyard-workspaces" and "reports/v2" are left out because the managers create them.
    for (const char* d : {"data/apps", "data/bookmarks", "data/reports", "data/jobs", "tmp"}) {
      fs::create_directories(tmp_ / d);
    }
  }
  // c ends with this function; the manager can outlive it because it copies its paths and flag
  // when built.
  std::unique_ptr<PermissionsManager> manager(bool unmounted) {
    config::Configuration c;
    c.Server.DataDir = tmp_ / "data";
    c.Server.TempDir = tmp_ / "tmp";
    c.Applications.UnmountedExecution = unmounted;
    return NewPermissionsManager(c);
  }
  TempDir tmp_;
};

TEST_F(Permissions, BothManagersMakeEachDirectoryWithItsOwnersAndMode) {
  using Op = std::function<Result<std::string>(PermissionsManager&)>;
  // Each row is one directory to inspect after the operation. Because the last must be the
  // returned path, the system check lists "stowaway" before its parent.
  struct Case {
    std::string name;
    Op op;
    std::vector<Want> native, unmounted;  // the returned path is the last row
  } cases[] = {
      {"workspace", [](PermissionsManager& m) { return m.CreateWorkspaceDirectory(kOwners); },
       {{"tmp/halyard-workspaces", 0, 0, 0700}, {"tmp/halyard-workspaces/halyardworkspace*", 60003, 61004, 0700}},
       {{"tmp/halyard-workspaces", 0, 61001, 0710}, {"tmp/halyard-workspaces/halyardworkspace*", 60003, 61004, 0700}}},
      {"job directory", [](PermissionsManager& m) { return m.CreateJobDirectory(5, "abcd", kOwners); },
       {{"data/jobs/5", 0, 0, 0700}, {"data/jobs/5/abcd", 60003, 61004, 0700}},
       {{"data/jobs/5", 0, 61001, 0710}, {"data/jobs/5/abcd", 60003, 61004, 0700}}},
      {"job directory of content 0", [](PermissionsManager& m) { return m.CreateJobDirectory(0, "k0", kOwners); },
       {{"data/jobs/0", 0, 0, 0701}, {"data/jobs/0/k0", 60003, 61004, 0700}},
       {{"data/jobs/0", 0, 61001, 0710}, {"data/jobs/0/k0", 60003, 61004, 0700}}},
      {"bookmarks", [](PermissionsManager& m) { return m.EnsureBookmarksDirectory(5, kOwners); },
       {{"data/bookmarks/5", 60002, 61001, 0770}},
       {{"data/bookmarks/5", 60002, 61003, 0700}}},
      {"bundle", [](PermissionsManager& m) { return m.CreateBundleDirectory(5, 9); },
       {{"data/apps/5", 0, 0, 0700}, {"data/apps/5/9", 0, 0, 0700}},
       {{"data/apps/5", 0, 0, 0700}, {"data/apps/5/9", 0, 0, 0700}}},
      {"system check", [](PermissionsManager& m) { return m.EnsureSystemCheckBundleDirectory(kOwners); },
       {{"data/apps/0", 0, 0, 0700}, {"data/apps/0/0/stowaway", 60001, 61001, 0700}, {"data/apps/0/0", 60001, 61001, 0700}},
       {{"data/apps/0", 0, 61001, 0710}, {"data/apps/0/0/stowaway", 60001, 61002, 0700}, {"data/apps/0/0", 60001, 61002, 0700}}},
      {"rendering", [](PermissionsManager& m) { return m.CreateTemporaryRenderingDirectory(5, 3, "html", kOwners); },
       {{"data/reports/v2", 0, 0, 0700}, {"data/reports/v2/5", 0, 0, 0700}, {"data/reports/v2/5/3", 0, 0, 0700},
        {"data/reports/v2/5/3/temp.html.*", 60003, 61004, 0700}},
       {{"data/reports/v2", 0, 61001, 0710}, {"data/reports/v2/5", 0, 61004, 0710}, {"data/reports/v2/5/3", 0, 61004, 0710},
        {"data/reports/v2/5/3/temp.html.*", 60003, 61004, 0700}}},
  };
  for (bool unmounted : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (unmounted ? " (unmounted)" : " (native)"));
      // Each case starts from empty roots. Otherwise the second mode would meet the first mode's
      // directories, and creating the same job or bundle again would fail as already existing.
      fs::remove_all(tmp_ / "data");
      fs::remove_all(tmp_ / "tmp");
      makeRoots();
      auto m = manager(unmounted);
      auto path = c.op(*m);
      ASSERT_TRUE(path) << path.error().Message();
      const auto& rows = unmounted ? c.unmounted : c.native;
      for (const Want& w : rows) {
        std::string full = tmp_ / w.rel;
        // The random part cannot be predicted, so the returned path is checked for the prefix plus
        // at least one more character and then inspected in place of the pattern.
        if (full.ends_with("*")) {
          const std::string prefix = full.substr(0, full.size() - 1);
          ASSERT_TRUE(path->starts_with(prefix)) << *path;
          ASSERT_GT(path->size(), prefix.size());
          full = *path;
        }
        EXPECT_EQ(describe(full), describe(w)) << w.rel;
      }
      std::string last = tmp_ / rows.back().rel;
      // Rows ending in "*" have had their returned path checked in the loop.
      if (!last.ends_with("*")) {
        EXPECT_EQ(*path, last);
      }
    }
  }
}

TEST_F(Permissions, EnsureRepairsOnlyWhatIsWrongAndRefusesNonDirectories) {
  const std::string dir = tmp_ / "d";
  ASSERT_TRUE(EnsureDirectory(dir, 60001, 61001, 0750));
  EXPECT_EQ(describe(dir), "60001:61001 " + std::to_string(0750));
  // Spoils the mode, and the next call asks for another owner as well, so one repair has to change
  // both.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  ASSERT_TRUE(EnsureDirectory(dir, 60002, 61001, 0750));
  EXPECT_EQ(describe(dir), "60002:61001 " + std::to_string(0750));

  WriteFile(tmp_ / "file", "x");
  ASSERT_EQ(::symlink((tmp_ / "data").c_str(), (tmp_ / "link").c_str()), 0);
  // The link is refused even though it points to a directory.
  for (const char* name : {"file", "link"}) {
    Status st = EnsureDirectoryPermissions(tmp_ / name, 60001, 61001, 0700);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "expected a directory");
  }
  // The link's target still has its original owner and mode, so nothing was changed through the
  // link.
  EXPECT_EQ(describe(tmp_ / "data"), "0:0 " + std::to_string(0755 & ~0));

  // The directory exists from the steps above, so creation has to fail where EnsureDirectory
  // succeeded.
  Status again = CreateDirectory(dir, 0, 0, 0700);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "mkdir " + dir + ": file exists");
  EXPECT_TRUE(EnsureDirectoryExists(tmp_ / "new"));
  EXPECT_EQ(describe(tmp_ / "new"), "0:0 " + std::to_string(0700 & ~0));
}

// Follows one bundle in each mode: created for the server, filled, adjusted to the content's
// accounts, then restricted again.
TEST_F(Permissions, BundleAdjustmentGivesBuildNamesToTheBuildAccountAndRestrictionTakesAllBack) {
  for (bool unmounted : {false, true}) {
    SCOPED_TRACE(unmounted ? "unmounted" : "native");
    fs::remove_all(tmp_ / "data");
    makeRoots();
    auto m = manager(unmounted);
    auto bundle = m->CreateBundleDirectory(5, 9);
    ASSERT_TRUE(bundle) << bundle.error().Message();
    // The files cover the naming rule and the mode rule: an exact build name, the same name in
    // other case, a plain file, a build name one level down, and a file its owner cannot write.
    WriteFile(*bundle + "/python/lib.py", "", 0600);
    WriteFile(*bundle + "/Python/app.py", "", 0600);
    WriteFile(*bundle + "/app.R", "", 0600);
    WriteFile(*bundle + "/sub/stowaway/x", "", 0600);
    WriteFile(*bundle + "/readonly.txt", "", 0400);
    ASSERT_TRUE(m->AdjustBundleDirectoryPermissions(5, 9, kOwners));
    // Only the bundle directory's group depends on the mode; the entries below expect the shared
    // group 61001 in both.
    EXPECT_EQ(describe(*bundle), describe(Want{"", 60002, unmounted ? 61002u : 61001u, 0750}));
    // 0600 gains group read and becomes 0640.
    EXPECT_EQ(describe(*bundle + "/python/lib.py"), describe(Want{"", 60001, 61001, 0640}));
    EXPECT_EQ(describe(*bundle + "/python"), describe(Want{"", 60001, 61001, 0755}));  // bits are only added
    EXPECT_EQ(describe(*bundle + "/Python/app.py"), describe(Want{"", 60002, 61001, 0640}));
    EXPECT_EQ(describe(*bundle + "/app.R"), describe(Want{"", 60002, 61001, 0640}));
    EXPECT_EQ(describe(*bundle + "/sub/stowaway/x"), describe(Want{"", 60002, 61001, 0640}));
    // 0400 gains owner write as well as group read, so it also ends at 0640.
    EXPECT_EQ(describe(*bundle + "/readonly.txt"), describe(Want{"", 60002, 61001, 0640}));
    if (unmounted) {
      // CreateBundleDirectory left this parent at 0700 with the server's group; the adjustment
      // opened it to the shared group.
      EXPECT_EQ(describe(tmp_ / "data/apps/5"), describe(Want{"", 0, 61001, 0710}));
    }

    ASSERT_TRUE(m->RestrictRenderingDirectory(*bundle));
    EXPECT_EQ(describe(*bundle), describe(Want{"", 0, 0, 0700}));
    // The group read bit added above is gone again: 0640 is back to 0600, now owned by root.
    EXPECT_EQ(describe(*bundle + "/python/lib.py"), describe(Want{"", 0, 0, 0600}));
  }
}

}  // namespace
}  // namespace halyard::apps::runas
