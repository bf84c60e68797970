/*
 * Checks, against real directories and a published configuration, where a job's directories lie on
 * the server, on the machine that runs the job and inside the job, and whether they need a mount.
 * The fixture roots a configuration in a temporary directory and publishes it. Helpers read that
 * shared object when Setup runs, so a test changes a field and calls Setup again without
 * publishing anew. Where a helper creates a directory, stat confirms owner and mode. One test
 * expects a parent owned by uid 0 with a child owned by uid 65534, so the process must be able to
 * change ownership.
 */
#include "job/capabilities/directories.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "apps/runas/owners.h"
#include "job/capabilities/testing_support.h"
#include "job/jobutil/jobutil.h"
#include "worker/appspec/app_spec.h"

namespace halyard::job::capabilities {
namespace {

namespace fs = std::filesystem;
using worker::apptypes::AppMode;

// Holds one configuration object that is both edited through cfg_ and published as the current
// one, plus owners that are root throughout until a test replaces them.
class DirectoriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. Tests within one process
    // share the path, so TearDown has to remove it.
    root_ = fs::temp_directory_path() / ("caps-dirs-" + std::to_string(::getpid()));
    cfg_ = testing::NewRootedConfiguration(root_);
    publish();
    owners_.ProcessUser = {"root", 0};
    owners_.RuntimeUser = {"root", 0};
    owners_.SharedGroup = {"root", 0};
    owners_.ProcessGroup = {"root", 0};
    owners_.RuntimeGroup = {"root", 0};
  }
  void TearDown() override {
    config::SetConfig(nullptr);
    fs::remove_all(root_);
  }
  void publish() { config::SetConfig(cfg_); }
  // The helper is local, so the views are returned by value; their shared pointers keep them alive
  // after it is gone.
  capabilities::Directories setupDirs(std::shared_ptr<const RunnerDataDirConfig> rc = nullptr) {
    DirectoriesHelper h;
    h.Setup(*cfg_, std::move(rc));
    return h.Directories();
  }

  fs::path root_;
  std::shared_ptr<config::Configuration> cfg_;
  mounts::Owners owners_;
};

TEST_F(DirectoriesTest, ViewsFollowTheExecutionMode) {
  // The three arguments are the runner's data directory, the NFS host and the claim name, the last
  // two empty here. The same settings go to the three cases, which shows that on-host execution
  // ignores the runner's data directory.
  auto rc = std::make_shared<testing::FixedRunnerConfig>("/remote/data", "", "");
  const std::string data = (root_ / "data").string(), mnt = (root_ / "mnt").string();
  // Off-host execution moves only the host view, to /remote/data/apps. Unmounted execution moves
  // only the container view, which then equals the local paths.
  struct Case {
    const char* name;
    bool unmounted, offHost;
    std::string local, host, container, containerJobs;
  } cases[] = {
      {"native", false, false, data + "/apps", data + "/apps", mnt + "/app", mnt + "/job"},
      {"unmounted", true, false, data + "/apps", data + "/apps", data + "/apps", data + "/jobs"},
      {"off host", false, true, data + "/apps", "/remote/data/apps", mnt + "/app", mnt + "/job"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_->Applications.UnmountedExecution = c.unmounted;
    cfg_->Kubernetes.Enabled = c.offHost;
    auto dirs = setupDirs(rc);
    EXPECT_EQ(dirs.Local->AppsDir(), c.local);
    EXPECT_EQ(dirs.Host->AppsDir(), c.host);
    EXPECT_EQ(dirs.Container->AppsDir(), c.container);
    EXPECT_EQ(dirs.Container->JobsDir(), c.containerJobs);
  }
  // These directory names differ from the method names: reports for the output,
  // python-environments for the Python cache.
  EXPECT_EQ(KubernetesDirectories(rc).Host->OutputDir(), "/remote/data/reports");
  EXPECT_EQ(KubernetesDirectories(rc).Host->PythonEnvironmentCacheDir(), "/remote/data/python-environments");
}

// With a claim and an NFS host both set, the claim wins. Its source reads "data-claim//srv/apps/1"
// because the sub-path keeps its leading slash after the separator. The runner's own directory,
// "/d", plays no part in the source.
TEST_F(DirectoriesTest, MountSourcePrefersClaimThenNFSThenHost) {
  struct Case {
    const char* name;
    std::shared_ptr<RunnerDataDirConfig> rc;
    std::string type, src;
  } cases[] = {
      {"claim and nfs", std::make_shared<testing::FixedRunnerConfig>("/d", "nfs.example", "data-claim"),
       "kubernetesPersistentVolumeClaim", "data-claim//srv/apps/1"},
      {"nfs", std::make_shared<testing::FixedRunnerConfig>("/d", "nfs.example", ""), "nfs", "nfs.example:/srv/apps/1"},
      {"plain", std::make_shared<testing::FixedRunnerConfig>("/d", "", ""), "host", "/srv/apps/1"},
      {"no settings", nullptr, "host", "/srv/apps/1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirHelper d;
    d.Setup("/srv/apps/1", "/mnt/app", true, c.rc);
    launcher::Mount m = d.Mount();
    EXPECT_EQ(m.MountSourceValue.Type, c.type);
    EXPECT_EQ(m.Src(), c.src);
    EXPECT_EQ(m.MountPath, "/mnt/app");
    EXPECT_FALSE(m.ReadOnly);
    EXPECT_TRUE(d.MountReadOnly().ReadOnly);
    EXPECT_EQ(m.Manager(), launcher::ManagerType::kApplication);
  }
}

TEST_F(DirectoriesTest, UnmountedExecutionUsesEveryDirectoryInPlace) {
  cfg_->Applications.UnmountedExecution = true;
  DirHelper d;
  // A mount is asked for, yet unmounted execution overrides the request and the container path
  // "/mnt/x" gives way to the host path.
  d.Setup("/srv/x", "/mnt/x", true, nullptr);
  EXPECT_EQ(d.ContainerDir(), "/srv/x");
  EXPECT_FALSE(d.NeedsMount());
  RuntimeMaskingHelper masks;
  masks.Setup(false);
  EXPECT_TRUE(masks.Mounts().empty());

  cfg_->Applications.UnmountedExecution = false;
  masks.Setup(false);
  // The expected count comes from the same configuration, so the test follows that list instead of
  // a fixed number.
  EXPECT_EQ(masks.Mounts().size(), jobutil::GetHalyardMounts(*cfg_).size());
  EXPECT_FALSE(masks.Mounts().empty());
  // The helper still holds the masks from the call before, so an empty result also proves that
  // Setup discards earlier mounts.
  masks.Setup(true);
  EXPECT_TRUE(masks.Mounts().empty());
}

TEST_F(DirectoriesTest, TemporaryDirectoryIsPrivateAndRemovedWithTheScope) {
  auto dirs = setupDirs();
  std::string made;
  {
    auto scopePtr = util::NewCloseScope([](std::string_view, std::span<const Value>) {});
    util::CloseScope& scope = *scopePtr;
    TempDirHelper temp;
    ASSERT_TRUE(temp.Setup(false, owners_, scope, nullptr));
    made = temp.HostDir();
    EXPECT_TRUE(made.starts_with(cfg_->Server.TempDir + "/halyard-workspaces/"));
    EXPECT_EQ(temp.ContainerDir(), cfg_->Mount.tempDir);
    EXPECT_TRUE(temp.NeedsMount());
    struct stat st{};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: only the owner may enter.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // No home for the process user: the temporary directory serves, unmounted.
    owners_.ProcessUser = {"nobody", 65534};
    cfg_->Applications.HomeMounting = true;
    HomeDirHelper home;
    // The fallback takes over the temporary directory's host and container paths. It needs no
    // mount of its own, since the mount of temp already puts the directory there.
    ASSERT_TRUE(home.Setup(false, owners_, temp, nullptr));
    EXPECT_EQ(home.HostDir(), made);
    EXPECT_EQ(home.ContainerDir(), cfg_->Mount.tempDir);
    EXPECT_FALSE(home.NeedsMount());

    owners_.ProcessUser = {"root", 0};
    ASSERT_TRUE(home.Setup(false, owners_, temp, nullptr));
    // With home mounting on, /root is mounted over the whole of /home. With it off, checked below
    // on the same helper, the job sees /root at its own path and nothing is mounted.
    EXPECT_EQ(home.HostDir(), "/root");
    EXPECT_EQ(home.ContainerDir(), "/home");
    EXPECT_TRUE(home.NeedsMount());
    cfg_->Applications.HomeMounting = false;
    ASSERT_TRUE(home.Setup(false, owners_, temp, nullptr));
    EXPECT_EQ(home.ContainerDir(), "/root");
    EXPECT_FALSE(home.NeedsMount());
    scope.Release();
  }
  // Checked only after the block, when the scope has been released and destroyed.
  EXPECT_FALSE(fs::exists(made));
}

TEST_F(DirectoriesTest, PodsUseTmpAsTemporaryAndHome) {
  util::CloseScope scope([](std::string_view, std::span<const Value>) {});
  TempDirHelper temp;
  ASSERT_TRUE(temp.Setup(true, owners_, scope, nullptr));
  HomeDirHelper home;
  ASSERT_TRUE(home.Setup(true, owners_, temp, nullptr));
  // The casts give both pointers the base type, without which the braced list has no common
  // element type.
  for (const DirHelper* d : {static_cast<const DirHelper*>(&temp), static_cast<const DirHelper*>(&home)}) {
    EXPECT_EQ(d->HostDir(), "/tmp");
    EXPECT_EQ(d->ContainerDir(), "/tmp");
    EXPECT_FALSE(d->NeedsMount());
  }
}

TEST_F(DirectoriesTest, JobDirectoryIsTheJobsOwnUnderItsKey) {
  auto dirs = setupDirs();
  JobDirHelper job;
  ASSERT_TRUE(job.Setup(12, owners_, dirs, nullptr));
  ASSERT_EQ(job.Key().String().size(), 16u);
  // The path is the jobs directory, then the content id, then the 16-character key. Inside the job
  // the key is absent: the directory appears directly at the configured mount path.
  EXPECT_EQ(job.LocalDir(), cfg_->Server.jobsDir + "/12/" + job.Key().String());
  EXPECT_EQ(job.HostDir(), job.LocalDir());
  EXPECT_EQ(job.ContainerDir(), cfg_->Mount.jobDir);
  EXPECT_TRUE(fs::is_directory(job.LocalDir()));
}

TEST_F(DirectoriesTest, BookmarksOnlyForBriscaModes) {
  cfg_->Applications.BriscaBookmarking = true;
  // The parent directory is made here, before Setup adds the one for content 3 below it.
  fs::create_directories(cfg_->Applications.bookmarksDir);
  auto dirs = setupDirs();
  for (AppMode mode : {AppMode::Brisca, AppMode::XdmBrisca, AppMode::ScrivelBrisca, AppMode::PythonBrisca,
                       AppMode::PythonDash, AppMode::API, AppMode::XdmStatic}) {
    SCOPED_TRACE(mode.String());
    BookmarkDirHelper b;
    auto st = b.Setup(dirs, owners_, 3, mode, nullptr);
    // Modes without bookmarks are no error: Setup succeeds and simply leaves the helper without a
    // mount.
    ASSERT_TRUE(st) << st.error().Message();
    const bool want = mode == AppMode::Brisca || mode == AppMode::XdmBrisca || mode == AppMode::ScrivelBrisca ||
                      mode == AppMode::PythonBrisca;
    EXPECT_EQ(b.NeedsMount(), want);
    if (want) {
      EXPECT_EQ(b.HostDir(), cfg_->Applications.bookmarksDir + "/3");
      EXPECT_EQ(b.ContainerDir(), cfg_->Mount.bookmarksDir);
    }
  }
}

TEST_F(DirectoriesTest, PersistentDataNeedsTheSwitchAndAGuid) {
  // Placed below root_ so that TearDown removes it too.
  cfg_->Applications.dataDir = (root_ / "data" / "app-data").string();
  auto dirs = setupDirs();
  AppDataDirHelper off;
  ASSERT_TRUE(off.Setup(*cfg_, "g-1", owners_, dirs, nullptr));
  // With the switch off, Setup succeeds and an empty host directory is the sign that there is
  // nothing to mount. An empty GUID gives the same result once the switch is on.
  EXPECT_TRUE(off.HostDir().empty());
  cfg_->EarlyAccess.PersistentDataDirectories = true;
  AppDataDirHelper noGuid;
  ASSERT_TRUE(noGuid.Setup(*cfg_, "", owners_, dirs, nullptr));
  EXPECT_TRUE(noGuid.HostDir().empty());

  // Ids other than root's are needed to tell a directory whose owner was changed from one merely
  // created by a root process.
  owners_.ProcessUser = {"nobody", 65534};
  owners_.SharedGroup = {"nogroup", 65534};
  AppDataDirHelper on;
  auto st1 = on.Setup(*cfg_, "g-1", owners_, dirs, nullptr);
  ASSERT_TRUE(st1) << st1.error().Message();
  EXPECT_EQ(on.HostDir(), cfg_->Applications.dataDir + "/g-1");
  EXPECT_EQ(on.ContainerDir(), cfg_->Mount.appDataDir);
  struct stat st{}, parent{};
  ASSERT_EQ(::stat(on.HostDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  // The change of owner must stop at the content's own directory; the parent shared by other
  // content stays with root.
  ASSERT_EQ(::stat(cfg_->Applications.dataDir.c_str(), &parent), 0);
  EXPECT_EQ(parent.st_uid, 0u);
}

TEST_F(DirectoriesTest, RuntimeToolsMountedAtTheTarget) {
  // The first path lies below the tools directory and must be rewritten to the target; the second
  // lies outside and must stay as it is.
  cfg_->Applications.Pandoc1Dir = "/opt/hl/ext/pandoc/1";
  cfg_->Applications.Pandoc2Dir = "/usr/lib/pandoc";
  RuntimeDirsHelper one;
  one.Setup("/opt/hl", "ext", std::string(kContainerRuntimeDir), false);
  EXPECT_EQ(one.RuntimeDir(), kContainerRuntimeDir);
  ASSERT_EQ(one.Mounts().size(), 1u);
  EXPECT_EQ(one.Mounts()[0].Src(), "/opt/hl");
  EXPECT_TRUE(one.Mounts()[0].ReadOnly);
  EXPECT_EQ(one.Pandoc1Dir(), std::string(kContainerRuntimeDir) + "/ext/pandoc/1");
  EXPECT_EQ(one.Pandoc2Dir(), "/usr/lib/pandoc");

  RuntimeDirsHelper two;
  // The extension directory is not named "ext" here, so one mount is not enough: a second puts
  // /opt/hl/tools at /opt/hl/ext.
  two.Setup("/opt/hl", "tools", "/opt/hl", false);
  ASSERT_EQ(two.Mounts().size(), 2u);
  EXPECT_EQ(two.Mounts()[1].Src(), "/opt/hl/tools");
  EXPECT_EQ(two.Mounts()[1].MountPath, "/opt/hl/ext");

  RuntimeDirsHelper provided;
  // When the container brings its own tools, the target "/elsewhere" is ignored and the paths stay
  // those of /opt/hl.
  provided.Setup("/opt/hl", "tools", "/elsewhere", true);
  EXPECT_TRUE(provided.Mounts().empty());
  EXPECT_EQ(provided.RuntimeDir(), "/opt/hl");
  EXPECT_EQ(provided.Pandoc1Dir(), "/opt/hl/ext/pandoc/1");
}

TEST_F(DirectoriesTest, MissingBundleDirectoryIsReportedAndLogged) {
  testing::LinesLogger log;
  const std::string missing = (root_ / "data" / "apps" / "9" / "4").string();
  auto st = BundleDirExists(log, missing);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "Target content directory does not exist");
  ASSERT_EQ(log.Lines().size(), 1u);
  // The path appears in the log line only; the returned message leaves it out.
  EXPECT_EQ(log.Lines()[0], "error: Unable to locate target content directory: " + missing);
  fs::create_directories(missing);
  EXPECT_TRUE(BundleDirExists(log, missing).has_value());

  ManifestHelper m;
  // The directory exists by now but is empty, so the failure comes from the manifest alone.
  auto noManifest = m.Setup(missing);
  ASSERT_FALSE(noManifest.has_value());
  EXPECT_NE(noManifest.error().Message().find("Cannot open manifest"), std::string::npos);
}

TEST_F(DirectoriesTest, WorkingDirectoryOffHostIsUnderTheHostAppsView) {
  worker::appspec::AppSpec spec;
  spec.Id = 5;
  spec.BundleId = store::storetypes::BundleId(8);
  spec.AppDir = "/srv/data/apps/5/8";
  auto rc = std::make_shared<testing::FixedRunnerConfig>("/remote", "", "");
  ContentWorkingDirHelper local;
  local.Setup(spec, false, setupDirs(), nullptr);
  EXPECT_EQ(local.HostDir(), "/srv/data/apps/5/8");
  EXPECT_EQ(local.ContainerDir(), cfg_->Mount.appDir);
  ContentWorkingDirHelper pod;
  // For a pod the path is built from the host view, /remote/apps, with content id 5 and bundle id
  // 8; spec.AppDir is not used.
  pod.Setup(spec, true, KubernetesDirectories(rc), rc);
  EXPECT_EQ(pod.HostDir(), "/remote/apps/5/8");
}

}  // namespace
}  // namespace halyard::job::capabilities
