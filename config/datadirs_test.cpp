/*
 * Runs the directory resolution against a temporary tree and checks the directories, modes,
 * owners, log messages and tasks that result. The fixture needs root and the nobody and nogroup
 * accounts, because directories are given away to them, and skips without these. Tests change c_,
 * call resolve, which collects the tasks instead of running them, and then read the tree back with
 * lstat; others call a single helper directly. The plain tests at the end check path handling and
 * need no special rights.
 */
#include "config/datadirs.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/configuration.h"
#include "config/resolve_steps.h"
#include "config/runas.h"
#include "project/project.h"
#include "util/testing/env.h"
#include "util/testing/fs.h"
#include "zqlog/capturing_logger.h"

namespace halyard::config {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using util::testing::ScopedEnv;

// Turns a status into text, so a failed comparison prints the error message itself.
std::string result(const Status& st) { return st ? "ok" : st.error().Message(); }
// The account as resolution looks it up once, in the process that calls.
CurrentAccount me() { return LookupCurrentAccount().value(); }

struct Entry {
  bool exists = false;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// lstat reports on a link itself, not on what it points to. A failure of any kind gives the
// default Entry, with exists false.
Entry entry(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {true, st.st_mode & 07777, st.st_uid, st.st_gid};
}

// The content accounts of these tests: the system's unprivileged ones.
uid_t nobodyUid() { return ::getpwnam("nobody")->pw_uid; }
// Like nobodyUid, this dereferences the lookup directly, which gives null for an unknown name. It
// relies on SetUp having skipped the test in that case.
gid_t nogroupGid() { return ::getgrnam("nogroup")->gr_gid; }

// Each test gets a fresh temporary tree, configuration and logger. The edition is process-wide, so
// TearDown sets it back for the tests that follow.
class DataDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp at once, so the fields below stay unset and the test body does not
    // run.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give directories to other accounts";
    if (::getpwnam("nobody") == nullptr || ::getgrnam("nogroup") == nullptr) GTEST_SKIP() << "no nobody:nogroup";
    project::SetEditionOnPremises();
    root_ = tmp_.path();
    // Resolution demands an existing temporary directory, so this one is made up front. The data
    // and mount directories are left for the code under test to create.
    ASSERT_EQ(::mkdir((root_ + "/tmp").c_str(), 0755), 0);

    ASSERT_TRUE(ApplyCatalogueDefaults(c_));
    // The messages the tests look for are logged at info level, so the capture has to start there.
    logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
    c_.SetLogger(logger_);
    c_.Server.DataDir = D();
    c_.Server.TempDir = root_ + "/tmp";
    c_.Mount.BaseDir = B();
    c_.Applications.RunAs = "nobody";
    c_.Applications.SharedRunAsUnixGroup = "nogroup";
  }
  void TearDown() override { project::SetEditionOnPremises(); }

  // D() is the data directory itself and D("jobs/0") a path inside it; B does the same for the
  // bind-mount base.
  std::string D(const std::string& sub = "") const { return root_ + "/data" + (sub.empty() ? "" : "/" + sub); }
  std::string B(const std::string& sub = "") const { return root_ + "/mnt" + (sub.empty() ? "" : "/" + sub); }

  Status resolve() {
    // Some tests resolve twice, and only the tasks of the latest run should remain.
    tasks_.clear();
    return resolveDataHierarchy(c_, me(), [this](std::string name, std::function<Status(const Context&)> f) {
      tasks_.push_back({std::move(name), std::move(f)});
    });
  }
  std::vector<std::string> taskNames() const {
    std::vector<std::string> names;
    for (const auto& t : tasks_) names.push_back(t.first);
    return names;
  }
  Status runTask(const std::string& name) {
    for (auto& t : tasks_) {
      if (t.first == name) return t.second(Context::Background());
    }
    // A misspelt task name shows up as an error rather than as a task that did nothing.
    return Unexpected(errors::New("no task " + name));
  }

  // Unset for the whole test: a value of "1" from the surrounding environment would switch off the
  // checks against the installation root.
  ScopedEnv devPaths_{"ALLOW_DEV_PATHS", nullptr};
  util::testing::TempDir tmp_;
  std::string root_;
  Configuration c_;
  std::shared_ptr<zqlog::CapturingLogger> logger_;
  std::vector<std::pair<std::string, std::function<Status(const Context&)>>> tasks_;
};

// The data directory is made beforehand with 0700. That lacks the last bit of 0701, so the log
// must later show an update of its permissions, not a creation.
TEST_F(DataDirsTest, CreatesTheHierarchyWithItsModesAndOwners) {
  // Leftovers of removed features go.
  for (const std::string& dir : {D(), D("overrides"), D("overrides/manual"), D("python-packages")}) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
  }
  // umask returns the previous mask, which is kept to be put back later.
  const mode_t maskBefore = ::umask(022);

  ASSERT_EQ(result(resolve()), "ok");
  // A single call does two things: it returns the mask in force, which must be 022 again after
  // resolution, and it reinstates the one from before the test.
  EXPECT_EQ(::umask(maskBefore), 022) << "the file-creation mask is restored";

  struct Want {
    std::string path;
    mode_t mode;
    bool shared;  // owned by the run-as user and the shared group
  };
  const std::vector<Want> wants = {
      {D(), 0701, false},
      {root_ + "/tmp/halyard-workspaces", 0700, false},
      {D("db"), 0700, false},
      {D("apps"), 0700, false},
      {D("bookmarks"), 0700, false},
      {D("bundles"), 0700, false},
      {D("images"), 0700, false},
      {D("reports"), 0700, false},
      {D("jobs"), 0701, false},
      {D("jobs/0"), 0701, false},
      {D("overrides"), 0700, false},
      {D("overrides/variant"), 0700, false},
      {D("R"), 0750, true},
      {D("stowaway"), 0750, true},
      {D("lockbox"), 0750, true},
      {D("python-environments"), 0750, true},
      {D("git"), 0700, true},
      {B(), 0701, false},
      {B("app"), 0700, false},
      {B("job"), 0700, false},
      {B("tmp"), 0700, false},
  };
  // Entries that are not shared must belong to 0:0, since the test runs as root and the plain
  // makers leave ownership to the process.
  for (const Want& w : wants) {
    SCOPED_TRACE(w.path);
    Entry e = entry(w.path);
    ASSERT_TRUE(e.exists);
    EXPECT_EQ(e.mode, w.mode);
    EXPECT_EQ(e.uid, w.shared ? nobodyUid() : 0u);
    EXPECT_EQ(e.gid, w.shared ? nogroupGid() : 0u);
  }
  // Persistent data directories are off by default here, so neither app-data directory may appear,
  // although the mount path is still filled in below.
  EXPECT_FALSE(entry(D("app-data")).exists);
  EXPECT_FALSE(entry(B("app-data")).exists);
  EXPECT_FALSE(entry(D("overrides/manual")).exists);
  EXPECT_FALSE(entry(D("python-packages")).exists);

  EXPECT_EQ(c_.Database.Dir, D("db"));
  // With no SQLite directory of its own, the setting takes over the database directory.
  EXPECT_EQ(c_.SQLite.Dir, D("db"));
  EXPECT_EQ(c_.Server.workspacesDir, root_ + "/tmp/halyard-workspaces");
  EXPECT_EQ(c_.Server.jobsDir, D("jobs"));
  EXPECT_EQ(c_.Server.gitCacheDir, D("git"));
  EXPECT_EQ(c_.Applications.variantOverridesDir, D("overrides/variant"));
  EXPECT_EQ(c_.Applications.dataDir, "");
  EXPECT_EQ(c_.Mount.appDataDir, B("app-data"));
  EXPECT_EQ(c_.Server.DocsDir, project::Path("docs"));
  // ElementsAre fixes both the set and the order of the tasks, so it also shows that metrics,
  // which is off, adds none.
  EXPECT_THAT(taskNames(), ElementsAre("R library visibility", "Stowaway cache visibility", "Lockbox cache visibility",
                                       "Python environment cache visibility", "Git repository cache visibility"));
  EXPECT_THAT(logger_->Messages(), Contains("Updating permissions for data directory: " + D()));
  EXPECT_THAT(logger_->Messages(), Contains("Creating Brisca bookmarks directory: " + D("bookmarks")));
  EXPECT_THAT(logger_->Messages(), Contains("Removing manual document customization directory: " + D("overrides/manual")));
}

TEST_F(DataDirsTest, ExistingDirectoriesGainMissingBitsOnly) {
  ASSERT_EQ(result(resolve()), "ok");
  EXPECT_THAT(logger_->Messages(), Contains("Creating data directory: " + D()));
  // 02777 has all the bits of 0701 plus extra ones and set-group-id. The second run must neither
  // take any away nor drop the special bit.
  ASSERT_EQ(::chmod(D().c_str(), 02777), 0);
  ASSERT_EQ(result(resolve()), "ok");
  EXPECT_EQ(entry(D()).mode, 02777u);
}

// Starts from a directory that is too open, to show that this mode sets permissions exactly
// instead of only adding bits.
TEST_F(DataDirsTest, UnmountedExecutionOwnsSharedDirectoriesExactly) {
  c_.Applications.UnmountedExecution = true;
  ASSERT_EQ(::mkdir(D().c_str(), 0777), 0);
  // mkdir is subject to the process mask, so chmod makes sure that the mode really is 0777.
  ASSERT_EQ(::chmod(D().c_str(), 0777), 0);
  ASSERT_EQ(result(resolve()), "ok");
  for (const std::string& path : {D(), root_ + "/tmp/halyard-workspaces", D("apps"), D("reports"), D("jobs")}) {
    SCOPED_TRACE(path);
    Entry e = entry(path);
    EXPECT_EQ(e.mode, 0710u);
    // The server's account, root here, stays the owner; only the group changes to the shared one.
    EXPECT_EQ(e.uid, 0u);
    EXPECT_EQ(e.gid, nogroupGid());
  }
  // The git jobs directory does not follow the unmounted rule and keeps its usual mode.
  EXPECT_EQ(entry(D("jobs/0")).mode, 0701u);
  EXPECT_THAT(logger_->Messages(), Contains("Adjusting ownership of the data directory: " + D()));
  EXPECT_THAT(logger_->Messages(), Contains("Adjusting permissions of the data directory: " + D()));
}

TEST_F(DataDirsTest, PodsGetMountPathsButNoMountDirectories) {
  c_.Kubernetes.Enabled = true;
  // Turned on so that the app-data row would be created too if the off-host case did not suppress
  // all mount directories.
  c_.EarlyAccess.PersistentDataDirectories = true;
  ASSERT_EQ(result(resolve()), "ok");
  EXPECT_FALSE(entry(B()).exists);
  const std::vector<std::pair<std::string, std::string>> fields = {
      {c_.Mount.appDir, "app"},
      {c_.Mount.bookmarksDir, "bookmarks"},
      {c_.Mount.outputDir, "report"},
      {c_.Mount.rLibraryDir, "R"},
      {c_.Mount.stowawayCacheDir, "stowaway"},
      {c_.Mount.lockboxCacheDir, "lockbox"},
      {c_.Mount.emptyDir, "empty"},
      {c_.Mount.tempDir, "tmp"},
      {c_.Mount.pyEnvironmentCacheDir, "python-environments"},
      {c_.Mount.gitCacheDir, "git"},
      {c_.Mount.jobDir, "job"},
      {c_.Mount.appDataDir, "app-data"},
  };
  // The paths must be filled in even though none of the directories exists.
  for (const auto& [field, sub] : fields) EXPECT_EQ(field, B(sub));
  EXPECT_EQ(c_.Mount.BaseDir, B());
  EXPECT_EQ(c_.Applications.dataDir, D("app-data"));
  EXPECT_EQ(entry(D("app-data")).mode, 0700u);
}

// The flag governs two places, the directory under data and its bind mount, and both must be
// created.
TEST_F(DataDirsTest, PersistentDataDirectoriesAreCreatedWhenEnabled) {
  c_.EarlyAccess.PersistentDataDirectories = true;
  ASSERT_EQ(result(resolve()), "ok");
  EXPECT_EQ(entry(D("app-data")).mode, 0700u);
  EXPECT_EQ(entry(B("app-data")).mode, 0700u);
}

TEST_F(DataDirsTest, RefusesUnusableLocations) {
  const std::string installation = project::ProjectRoot();
  // set spoils a single setting, and want is the exact message that resolution must stop with.
  struct Case {
    const char* name;
    std::function<void(Configuration&)> set;
    std::string want;
  };
  // Relative values resolve under the installation root, so "data" and "db" are refused for their
  // location and not for being relative.
  const std::vector<Case> cases = {
      {"empty data directory", [](Configuration& c) { c.Server.DataDir = ""; }, "The Server.DataDir path cannot be empty."},
      {"relative data directory", [](Configuration& c) { c.Server.DataDir = "data"; },
       "The Server.DataDir cannot be located within the Halyard installation " + installation +
           "; see \"Relocating Variable Data\" in the Admin Guide: " + installation + "/data"},
      {"missing temporary directory", [this](Configuration& c) { c.Server.TempDir = root_ + "/gone"; },
       "The Server.TempDir path does not exist: " + root_ + "/gone"},
      {"missing landing page", [this](Configuration& c) { c.Server.LandingDir = root_ + "/landing"; },
       "The Server.LandingDir path does not exist: " + root_ + "/landing"},
      {"database in the installation", [](Configuration& c) { c.Database.Dir = "db"; },
       "The Database.Dir cannot be located within the Halyard installation " + installation +
           "; see \"Relocating Variable Data\" in the Admin Guide: " + installation + "/db"},
      {"empty bind-mount base", [](Configuration& c) { c.Mount.BaseDir = ""; }, "The base bind mount path cannot be empty."},
      {"unknown shared group", [](Configuration& c) { c.Applications.SharedRunAsUnixGroup = "hyr2nogroupx"; },
       "group: unknown group hyr2nogroupx"},
      {"unknown metrics user",
       [](Configuration& c) {
         c.Metrics.EnabledDeprecated = true;
         c.Metrics.User = "hyr2nouserx";
       },
       "Cannot lookup the Metrics.User 'hyr2nouserx': user: unknown user hyr2nouserx"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // resolve writes resolved paths back into c_, and a case may leave it half done. Restoring the
    // copy keeps one case's bad setting out of the next.
    Configuration saved = c_;
    tc.set(c_);
    EXPECT_EQ(result(resolve()), tc.want);
    c_ = saved;
  }
  // The location check runs before creation, so the refused relative data directory must not have
  // been made.
  EXPECT_FALSE(entry(installation + "/data").exists);
}

TEST_F(DataDirsTest, MetricsDataPathDefaultsUnderTheDataDirectory) {
  c_.Metrics.EnabledDeprecated = true;
  c_.Metrics.User = "nobody";
  ASSERT_EQ(result(resolve()), "ok");
  EXPECT_EQ(c_.Metrics.DataPathDeprecated, D("metrics"));
  Entry rrd = entry(D("metrics/rrd"));
  EXPECT_EQ(rrd.mode, 0700u);
  EXPECT_EQ(rrd.uid, nobodyUid());
  // The group is nobody's primary group from the account database, not the shared group that the
  // caches get.
  EXPECT_EQ(rrd.gid, ::getpwnam("nobody")->pw_gid);
  ASSERT_FALSE(tasks_.empty());
  // The metrics task is added before those of the caches, so it comes first.
  EXPECT_EQ(tasks_.front().first, "Metrics visibility");
}

// The entries are made as root and pkg is closed to the group. With a depth of 2 below R, pkg is
// level 1 and is fixed by itself, while sub is level 2 and is changed along with the file beneath
// it.
TEST_F(DataDirsTest, VisibilityTaskRepairsTheCache) {
  ASSERT_EQ(result(resolve()), "ok");
  std::filesystem::create_directories(D("R/pkg/sub"));
  std::ofstream(D("R/pkg/sub/file")) << "x";
  ::chmod(D("R/pkg").c_str(), 0700);
  ASSERT_EQ(result(runTask("R library visibility")), "ok");
  for (const std::string& path : {D("R/pkg"), D("R/pkg/sub"), D("R/pkg/sub/file")}) {
    SCOPED_TRACE(path);
    Entry e = entry(path);
    EXPECT_EQ(e.uid, nobodyUid());
    EXPECT_EQ(e.gid, nogroupGid());
  }
  EXPECT_EQ(entry(D("R/pkg")).mode, 0750u);
  // The file's first mode depends on the mask in force, so only the bits the task must guarantee
  // are compared.
  EXPECT_EQ(entry(D("R/pkg/sub/file")).mode & 0640, 0640u);
}

TEST_F(DataDirsTest, VisibilityDescendsBelowTheDepthLimitOnlyForWrongEntries) {
  // With depth 2, a is level 1, and b, ok and link are level 2. b has the wrong owner and mode, so
  // the repair goes on to b/f; ok is right already, so ok/f must stay as it is.
  const std::string cache = root_ + "/cache";
  std::filesystem::create_directories(cache + "/a/b");
  std::filesystem::create_directories(cache + "/a/ok");
  std::ofstream(cache + "/a/b/f") << "x";
  std::ofstream(cache + "/a/ok/f") << "x";
  // Fixed modes make the outcome independent of the mask: 0700 has to become 0750 for directories,
  // and 0600 has to become 0640 for b/f.
  for (const std::string& dir : {cache, cache + "/a", cache + "/a/b", cache + "/a/ok"}) ::chmod(dir.c_str(), 0700);
  ::chmod((cache + "/a/b/f").c_str(), 0600);
  ::chmod((cache + "/a/ok/f").c_str(), 0600);
  // At the limit and already right: what lies below it is not examined.
  ASSERT_EQ(::chown((cache + "/a/ok").c_str(), nobodyUid(), nogroupGid()), 0);
  ::chmod((cache + "/a/ok").c_str(), 0750);
  // A link that leads out of the tree. If ownership or mode changes followed it, the /etc
  // directory itself would be altered.
  std::filesystem::create_symlink("/etc", cache + "/a/link");

  ASSERT_EQ(result(ensureVisibility(*logger_, Context::Background(), cache, 2, "nobody", util::OpenToOwnerAndGroupReadable,
                                    "nogroup")),
            "ok");
  for (const std::string& path : {cache, cache + "/a", cache + "/a/b", cache + "/a/b/f"}) {
    SCOPED_TRACE(path);
    Entry e = entry(path);
    EXPECT_EQ(e.uid, nobodyUid());
    EXPECT_EQ(e.gid, nogroupGid());
  }
  EXPECT_EQ(entry(cache + "/a/b").mode, 0750u);
  EXPECT_EQ(entry(cache + "/a/b/f").mode, 0640u);
  // Still owned by root with mode 0600, which shows that the walk stopped at ok and did not look
  // inside.
  EXPECT_EQ(entry(cache + "/a/ok/f").uid, 0u);
  EXPECT_EQ(entry(cache + "/a/ok/f").mode, 0600u);
  EXPECT_EQ(entry("/etc").uid, 0u) << "links are not followed";
  EXPECT_THAT(logger_->Messages(),
              Contains(cache + "/a/b has uid:gid 0:0 not " + std::to_string(nobodyUid()) + ":" + std::to_string(nogroupGid()) +
                       ". Fixing..."));
  EXPECT_THAT(logger_->Messages(), Contains(cache + "/a/b has permissions drwx------ not drwxr-x---. Fixing..."));

  // The unknown user is reported by the name lookup, before the walk begins.
  EXPECT_EQ(result(ensureVisibility(*logger_, Context::Background(), cache, 2, "hyr2nouserx", util::OpenToOwner, "nogroup")),
            "user: unknown user hyr2nouserx");
}

TEST_F(DataDirsTest, EngineTouchesNothing) {
  // The edition stays changed until TearDown sets it back.
  project::SetEditionEngine();
  ASSERT_EQ(result(resolve()), "ok");
  EXPECT_FALSE(entry(D()).exists);
  EXPECT_TRUE(tasks_.empty());
}

// Sets the two ways of handling an existing path side by side: the owned variant insists on a
// directory, while createDirectory accepts a regular file and just logs that it is used.
TEST_F(DataDirsTest, OwnedDirectoryMustBeADirectory) {
  const std::string file = root_ + "/file";
  std::ofstream(file) << "x";
  EXPECT_EQ(result(ensureOwnedDataDirectory(*logger_, "data", file, 0, 0, 0710)), "expected a directory");
  EXPECT_EQ(result(createDirectory(*logger_, "data", file, makeDirs(0700))), "ok");
  EXPECT_THAT(logger_->Messages(), Contains("Using data directory: " + file));
}

// Looking inside secret fails for lack of permission, which says nothing about whether the path
// exists, so the check passes. Only a definite absence, as with absent, is an error.
TEST_F(DataDirsTest, UnqueryablePathsCountAsExisting) {
  const std::string secret = root_ + "/secret";
  ASSERT_EQ(::mkdir(secret.c_str(), 0700), 0);
  ::chmod(root_.c_str(), 0755);
  // Root is not stopped by directory modes, so the check has to run as nobody. Dropping the rights
  // in a child leaves the test process as root, and root_ was opened to 0755 so that the child can
  // reach both paths.
  std::string out = util::testing::RunInChild([&] {
    std::string dropped = util::testing::DropToNobody();
    // A failed drop is returned as text and then shows up in the comparison below.
    if (!dropped.empty()) return dropped;
    return result(ensurePathExists("Server.TempDir", secret + "/inside")) + "|" +
           result(ensurePathExists("Server.TempDir", root_ + "/absent"));
  });
  EXPECT_EQ(out, "ok|The Server.TempDir path does not exist: " + root_ + "/absent");
}

TEST(DataPathsTest, ResolvesEnvironmentReferencesAndRelativePaths) {
  ScopedEnv base("HYR2_BASE", "/srv/h");
  ScopedEnv unset("HYR2_UNSET", nullptr);
  struct Case {
    std::string in, want;
  };
  // Braces mark the end of a name, so "${HYR2_BASE}data" gives /srv/hdata. "/a//b" shows that the
  // result is not cleaned, and the last case that a setting which expands to nothing becomes the
  // installation root.
  const std::vector<Case> cases = {
      {"", ""},
      {"/var/lib/x", "/var/lib/x"},
      {"$HYR2_BASE/data", "/srv/h/data"},
      {"${HYR2_BASE}data", "/srv/hdata"},
      {"/a/$HYR2_UNSET/b", "/a//b"},
      {"data", project::Path("data")},
      {"${HYR2_UNSET}", project::ProjectRoot()},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(resolvePath(tc.in), tc.want);
  }
  const char* home = std::getenv("HOME");
  // A relative HOME would be joined to the installation root, and the expected value would not
  // hold.
  if (home != nullptr && home[0] == '/') {
    EXPECT_EQ(resolvePath("$HOME/halyard"), std::string(home) + "/halyard");
  }
}

TEST(DataPathsTest, InstallationRootAndBelowAreRefused) {
  // This test does not use the fixture, so it has to clear the variable itself.
  ScopedEnv noDevPaths("ALLOW_DEV_PATHS", nullptr);
  struct Case {
    std::string target;
    bool ok;
  };
  // Paths are judged after cleaning: /opt/h/./a/../b becomes /opt/h/b and is refused, while
  // /opt/h/../x becomes /opt/x and passes. /opt/hx shares only its leading letters with the root.
  const std::vector<Case> cases = {
      {"/opt/h", false},  {"/opt/h/data", false}, {"/opt/h/./a/../b", false}, {"/opt/hx", true},
      {"/opt", true},     {"/var/lib/h", true},   {"/opt/h/../x", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.target);
    Status st = ensurePathOutsideProjectRoot("Server.DataDir", tc.target, "/opt/h");
    EXPECT_EQ(static_cast<bool>(st), tc.ok);
    if (!tc.ok) {
      // The message quotes the target as it was given, not in its cleaned form.
      EXPECT_EQ(st.error().Message(), "The Server.DataDir cannot be located within the Halyard installation /opt/h; see "
                                      "\"Relocating Variable Data\" in the Admin Guide: " + tc.target);
    }
  }
  // A relative target cannot be compared with an absolute root, so the error of relativePath comes
  // through unchanged.
  EXPECT_EQ(result(ensurePathOutsideProjectRoot("Server.DataDir", "data", "/opt/h")),
            "Rel: can't make data relative to /opt/h");
  {
    // Only "1" switches the check off, so with "true" the path is still refused.
    ScopedEnv devPaths("ALLOW_DEV_PATHS", "true");
    EXPECT_FALSE(ensurePathOutsideProjectRoot("Server.DataDir", "/opt/h/data", "/opt/h"));
  }
  {
    ScopedEnv devPaths("ALLOW_DEV_PATHS", "1");
    EXPECT_TRUE(ensurePathOutsideProjectRoot("Server.DataDir", "/opt/h/data", "/opt/h"));
  }

  // The four cases are a sibling branch, a descendant, the parent, and the root as base, where no
  // element is left to climb out of.
  EXPECT_EQ(*relativePath("/a/b", "/a/c/d"), "../c/d");
  EXPECT_EQ(*relativePath("/a/b", "/a/b/c"), "c");
  EXPECT_EQ(*relativePath("/a/b", "/a"), "..");
  EXPECT_EQ(*relativePath("/", "/x"), "x");
}

TEST(DataPathsTest, PathChecksNameTheSetting) {
  EXPECT_EQ(result(ensurePathSpecified("Server.TempDir", "")), "The Server.TempDir path cannot be empty.");
  EXPECT_EQ(result(ensurePathSpecified("Server.TempDir", "/tmp")), "ok");
  // The open error passes through in the form operation, path, reason, without naming a setting.
  EXPECT_EQ(result(validateFileReadable("/nonexistent/hyr2")), "open /nonexistent/hyr2: no such file or directory");
  EXPECT_EQ(result(validateFileReadable("/etc/hostname")), "ok");
}

}  // namespace
}  // namespace halyard::config
