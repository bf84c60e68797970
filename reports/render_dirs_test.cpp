/*
 * Runs the render directory helpers against a real file tree under a temporary root, with the
 * process-wide configuration and overrides manager replaced for each test. The tests prepare
 * output, source and job directories for content 7, variant 3, compare their paths, modes, owners
 * and contents, then release the close scope, which is the step that deletes the private
 * directories. Several checks expect owner 65534, so the process running them must be able to give
 * files to that id.
 */
#include "reports/render_dirs.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "job/capabilities/testing_support.h"
#include "job/runners/testing/job_log.h"
#include "reports/output.h"
#include "reports/overrides.h"
#include "util/file_info.h"
#include "util/nlohmann_json.h"
#include "util/testing/fs.h"

namespace halyard::reports {
namespace {

namespace fs = std::filesystem;
using job::runners::testing::jobLog;

// Gives each user and group role set here the same id, 65534, so an ownership check compares with
// one number whichever role the helper applied.
job::mounts::Owners nobody() {
  job::mounts::Owners o;
  o.SharedGroup = {"nogroup", 65534};
  o.ProcessUser = o.RuntimeUser = o.BuildUser = {"nobody", 65534};
  o.ProcessGroup = o.RuntimeGroup = o.BuildGroup = {"nogroup", 65534};
  return o;
}

::testing::AssertionResult ok(const Status& st) {
  // A Status carries its own error text, and wrapping it this way makes a failed ASSERT_TRUE print
  // that message instead of a bare false.
  if (st) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << st.error().Message();
}

// Uses lstat, so a symbolic link is described itself and not its target. A path that does not
// exist yields the zeroed struct, whose mode 0 and uid 0 fail the comparisons made here with 0700,
// 0750, 0600 and 65534.
struct stat statOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

// Builds a fresh root, a small bundle and a close scope for each test. The configuration and the
// overrides manager are global, so tests on this fixture cannot run in parallel within one
// process.
class RenderDirectories : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = job::capabilities::testing::NewRootedConfiguration(tmp_.path());
    // The old configuration has to be read before SetConfig replaces it, or TearDown would have
    // nothing to put back.
    previous_ = config::Config();
    config::SetConfig(cfg_);
    // Made by configuration resolution on a real server.
    fs::create_directories(cfg_->Applications.outputDir);
    // VariantOverridesHelper takes no manager argument; it reaches the overrides through this
    // global, so the global must point into the test's own root.
    SetVariantOverridesManager(OverridesManager(tmp_ / "overrides", nullptr));
    fs::create_directories(tmp_ / "overrides");
    bundle_ = tmp_ / "bundle";
    fs::create_directories(bundle_ + "/data");
    std::ofstream(bundle_ + "/index.Xdm") << "# Title\n";
    std::ofstream(bundle_ + "/data/x.csv") << "a,b\n";
    // The link target is relative, which lets a test tell a copied link from a resolved one by
    // comparing the link text.
    fs::create_symlink("data/x.csv", bundle_ + "/latest.csv");
    ::chmod(bundle_.c_str(), 0750);
    (void)::chown(bundle_.c_str(), 65534, 65534);
    // The callback ignores what the scope reports, so the tests judge cleanup by the file system
    // alone.
    scope_ = util::NewCloseScope([](std::string_view, std::span<const Value>) {});
  }
  void TearDown() override {
    SetVariantOverridesManager(OverridesManager("", nullptr));
    config::SetConfig(previous_);
  }

  job::capabilities::Directories dirs() const { return job::capabilities::LocalDirectories(); }

  util::testing::TempDir tmp_;
  // Kept non-const and shared with the installed configuration, so a test can change a setting
  // after SetUp and have the helpers see it.
  std::shared_ptr<config::Configuration> cfg_;
  std::shared_ptr<const config::Configuration> previous_;
  std::string bundle_;
  std::shared_ptr<util::CloseScope> scope_;
};

// Both threads prepare directories for the same variant at once; a name derived from just the ids
// would collide here.
TEST_F(RenderDirectories, ConcurrentRendersOfOneVariantGetTheirOwnPrivateDirectories) {
  VariantOutputDirHelper out[2];
  VariantSourceWorkingDirHelper work[2];
  // The second thread writes slots 0 and 1 and this thread writes 2 and 3, so no element has two
  // writers and no lock is needed.
  Status st[4] = {Ok(), Ok(), Ok(), Ok()};
  std::thread a([&] {
    st[0] = out[0].Setup(7, 3, nobody(), *scope_, dirs(), nullptr);
    st[1] = work[0].Setup(bundle_, 7, 3, nobody(), *scope_, dirs(), nullptr);
  });
  st[2] = out[1].Setup(7, 3, nobody(), *scope_, dirs(), nullptr);
  st[3] = work[1].Setup(bundle_, 7, 3, nobody(), *scope_, dirs(), nullptr);
  // The join comes before the first ASSERT, because a failing ASSERT returns from the test and
  // destroying a still joinable std::thread ends the process.
  a.join();
  for (const auto& s : st) ASSERT_TRUE(s) << s.error().Message();

  const std::string variantDir = GetVariantOutputDir(7, 3);
  EXPECT_EQ(variantDir, tmp_ / "data/reports/v2/7/3");
  EXPECT_NE(out[0].LocalDir(), out[1].LocalDir());
  EXPECT_NE(work[0].LocalDir(), work[1].LocalDir());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fs::path(out[i].LocalDir()).parent_path(), variantDir);
    EXPECT_EQ(fs::path(work[i].LocalDir()).parent_path(), variantDir);
    EXPECT_TRUE(fs::path(out[i].LocalDir()).filename().string().starts_with("temp.output."));
    EXPECT_TRUE(fs::path(work[i].LocalDir()).filename().string().starts_with("temp.source."));
    // The mask 07777 drops the file type bits but keeps setuid, setgid and sticky, so equality
    // with 0700 also shows that none of those three is set.
    EXPECT_EQ(statOf(out[i].LocalDir()).st_mode & 07777, 0700u);
    EXPECT_EQ(statOf(out[i].LocalDir()).st_uid, 65534u);
    // The working copy takes the bundle's own owner and modes.
    EXPECT_EQ(statOf(work[i].LocalDir()).st_mode & 07777, 0750u);
    EXPECT_EQ(statOf(work[i].LocalDir()).st_uid, 65534u);
    // Three paths: here, on the job's host, inside the job.
    EXPECT_EQ(out[i].HostDir(), out[i].LocalDir());
    EXPECT_EQ(out[i].ContainerDir(), tmp_ / "mnt/report");
    EXPECT_TRUE(out[i].NeedsMount());
    EXPECT_EQ(work[i].HostDir(), work[i].LocalDir());
    EXPECT_EQ(work[i].ContainerDir(), tmp_ / "mnt/app");
    EXPECT_EQ(*util::ReadFile(work[i].LocalDir() + "/data/x.csv"), "a,b\n");
    EXPECT_EQ(fs::read_symlink(work[i].LocalDir() + "/latest.csv"), "data/x.csv");
  }

  // Nothing has renamed the output directories by now, so the release removes both kinds, and the
  // paths held by the helpers outlive the directories.
  scope_->Release();
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(fs::exists(out[i].LocalDir()));
    EXPECT_FALSE(fs::exists(work[i].LocalDir()));
  }
}

TEST_F(RenderDirectories, UnmountedJobsUseTheHostPathsAndMountNothing) {
  // The helpers read the same object through config::Config(), so the change takes effect without
  // another SetConfig.
  cfg_->Applications.UnmountedExecution = true;
  VariantOutputDirHelper out;
  VariantSourceWorkingDirHelper work;
  ASSERT_TRUE(ok(out.Setup(7, 3, nobody(), *scope_, dirs(), nullptr)));
  ASSERT_TRUE(ok(work.Setup(bundle_, 7, 3, nobody(), *scope_, dirs(), nullptr)));
  EXPECT_EQ(out.ContainerDir(), out.HostDir());
  EXPECT_FALSE(out.NeedsMount());
  EXPECT_EQ(work.ContainerDir(), work.HostDir());
  EXPECT_FALSE(work.NeedsMount());
  scope_->Release();
}

// The attachment has to hold the local path, since the cleaner that reads it later works on the
// local file system.
TEST_F(RenderDirectories, JobAttachmentNamesTheLocalOutputDirectory) {
  VariantOutputDirHelper out;
  ASSERT_TRUE(ok(out.Setup(7, 3, nobody(), *scope_, dirs(), nullptr)));
  JobDirHelper job;
  ASSERT_TRUE(ok(job.Setup(7, out.LocalDir(), nobody(), dirs(), nullptr)));
  EXPECT_EQ(job.Key().String().size(), 16u);
  const std::string attachment = job.LocalDir() + "/attachment";
  EXPECT_EQ(statOf(attachment).st_mode & 07777, 0600u);
  // Comparing parsed values ignores spacing, yet an extra key beside output_dir would still fail.
  EXPECT_EQ(nlohmann::json::parse(*util::ReadFile(attachment)), nlohmann::json({{"output_dir", out.LocalDir()}}));
  EXPECT_EQ(job.ContainerDir(), tmp_ / "mnt/job");
  scope_->Release();
}

TEST_F(RenderDirectories, OverridesAreExportedOnlyWhenTheVariantHasThem) {
  VariantOutputDirHelper out;
  ASSERT_TRUE(ok(out.Setup(7, 3, nobody(), *scope_, dirs(), nullptr)));
  {
    // The block limits this log to the first call, so the second log starts empty and its entry
    // count belongs to the second call alone.
    jobLog log;
    ASSERT_TRUE(ok(VariantOverridesHelper().Setup(*log.log, 3, out.LocalDir(), nobody())));
    EXPECT_TRUE(fs::is_empty(out.LocalDir()));
    EXPECT_TRUE(log.entries(log.system).empty());
  }
  const OverridesManager mgr = VariantOverridesManager();
  ASSERT_TRUE(mgr.Create("3"));
  // The manager knows the variant by the string "3", while the helper is given the number 3; the
  // export works only if both lead to the same entry.
  Overrides o{"3", "", "", 0, "{\"region\":\"north\"}"};
  ASSERT_TRUE(mgr.Set(o));
  jobLog log;
  ASSERT_TRUE(ok(VariantOverridesHelper().Setup(*log.log, 3, out.LocalDir(), nobody())));
  EXPECT_EQ(*util::ReadFile(out.LocalDir() + "/.hlx.parameters.json"), "{\"region\":\"north\"}");
  EXPECT_EQ(statOf(out.LocalDir() + "/.overrides.rds").st_uid, 65534u);
  const auto entries = log.entries(log.system);
  // Exactly one entry shows that the message is logged once per export, after the earlier call
  // without overrides logged nothing.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "Writing variant overrides to output directory");
  scope_->Release();
}

TEST_F(RenderDirectories, MainOutputFileNameIsTrimmedAndAMissingIndexIsTheReadError) {
  const std::string dir = tmp_ / "rendering";
  fs::create_directories(dir);
  auto missing = GetOutputFileName(dir);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(util::IsNotExist(missing.error()));
  // The leading blank and the line feed are both there to be trimmed: " report.html\n" must come
  // back as "report.html".
  std::ofstream(dir + "/.index") << " report.html\n";
  EXPECT_EQ(*GetOutputFileName(dir), "report.html");
  scope_->Release();
}

}  // namespace
}  // namespace halyard::reports
