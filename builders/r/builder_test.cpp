/*
 * Checks which builder claims a bundle, how the repository resolution is chosen, how the restore's
 * input is encoded, and how a whole restore behaves when its job goes to a recording runner. The
 * first three tests work on plain values. The RRestoreJob tests prepare a real bundle in a
 * temporary directory and so need root; they also swap in a global configuration, which TearDown
 * puts back. There, build() makes a new builder and a new job log per call, while the runner and
 * the service log last for the whole test, so a test that builds twice resets the recorded job in
 * between.
 */
#include "builders/r/builder.h"

#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "cruntime/environment.h"
#include "job/capabilities/testing_support.h"
#include "project/project.h"
#include "python/hold.h"
#include "r/hold.h"
#include "scrivel/hold.h"
#include "tensorflow/hold.h"
#include "util/dcf.h"
#include "util/testing/fs.h"
#include "worker/jobprocess/testing_support.h"
#include "zqlog/capturing_logger.h"
#include "zqlog/test_support.h"

namespace halyard::builders::r {
namespace {

namespace fs = std::filesystem;

TEST(RBuilders, EachTakesItsOwnManagementOfAnRBundleOutsideContainers) {
  struct row {
    std::string rVersion;
    bool managed, container, restore, noOp;
  };
  // The restoring builder wants management on, no container and a version constraint. Row one
  // meets all three; row three asks for a container and row four has no version, and neither
  // builder takes those. The no-op builder takes row two, where management is off.
  const row rows[] = {{"4.2.2", true, false, true, false},
                      {"4.2.2", false, false, false, true},
                      {"4.2.2", true, true, false, false},
                      {"", true, false, false, false}};
  auto cfg = *config::NewDefaultConfiguration();
  auto runnerCtx = job::runners::NewContext(*cfg);
  ASSERT_TRUE(runnerCtx) << runnerCtx.error().Message();
  // Apart from the runner context the dependencies stay null, which is enough here because the
  // test calls Buildable and never Build.
  auto restore = NewBuilder({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, *runnerCtx});
  auto noOp = NewNoOpBuilder();
  for (const row& r : rows) {
    SCOPED_TRACE(r.rVersion + (r.managed ? " managed" : "") + (r.container ? " container" : ""));
    Requirements req;
    req.EnvironmentRequirements.RVersionConstraint = versioning::NewVersionConstraint(r.rVersion, "").constraint;
    req.REnvironmentManagement = r.managed;
    req.CreateContainer = r.container;
    EXPECT_EQ(restore->Buildable(req), r.restore);
    EXPECT_EQ(noOp->Buildable(req), r.noOp);
  }
}

TEST(RBuilders, RepositoryResolutionFollowsTheServerUnlessItAllows) {
  struct row {
    std::string server, manifest, want, line;
  };
  // A strict server wins over a valid manifest value. A lax one yields to 'legacy', but 'LAX' is
  // refused because the match is case-sensitive, and the server default is used with a message. An
  // empty manifest value also gives the default, but says nothing.
  const row rows[] = {
      {"strict", "legacy", "strict",
       "Ignoring manifest package repository resolution 'legacy' because server is set to strict mode (server='strict')"},
      {"lax", "legacy", "legacy", "Using R package repository resolution from manifest: 'legacy' (server default: 'lax')"},
      {"lax", "LAX", "lax",
       "Invalid package repository resolution in manifest: 'LAX'. Must be 'lax', 'strict', 'legacy', or 'lockfile'. "
       "Using server default: 'lax'"},
      {"lax", "", "lax", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.server + "/" + r.manifest);
    auto cfg = *config::NewDefaultConfiguration();
    cfg->R.PackageRepositoryResolution = config::PackageRepositoryResolutionType(r.server);
    manifest::Manifest m;
    m.Environment.R.PackageRepositoryResolution = r.manifest;
    // Made anew for each row, so that Messages() holds the lines of that row alone.
    auto captured = zqlog::NewCapturingLogger({zqlog::LogLevel("INFO"), false});
    auto log = job::jogger::NewLogger();
    log->AddListener(job::jogger::NewListener(job::jogger::NewWrappedLogger(captured), {"system"}));
    EXPECT_EQ(GetRPackageRepositoryResolution(*log, m, *cfg), r.want);
    // The whole list is compared, so an extra line fails the row just as a missing one does; an
    // empty expected line means that nothing may be logged.
    EXPECT_EQ(captured->Messages(), r.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.line});
  }
}

TEST(RBuilders, TheInputHasItsSeventeenLinesAndRefusesALineBreak) {
  auto cfg = *config::NewDefaultConfiguration();
  cfg->Server.CompilationConcurrency = 3;
  cfg->R.Externals = {"rJava", "sf"};
  // The metadata asks for trace collection while the server forbids it, so InjectOtelPackage must
  // come out false. The server's setting is turned on further down, and the same metadata then
  // gives true.
  cfg->Applications.AllowTraceCollection = false;
  BuildMetadata meta;
  meta.SetTraceCollectionEnabled(true);
  const auto v = *versioning::ParseVersion("4.2.2");
  auto text = util::EncodeDCFString(
      NewStowawayInput(*cfg, meta, v, "/opt/halyard", "/mnt/R/Local", "/mnt/stowaway/Local", {"--check", "lib"}, "lax"));
  ASSERT_TRUE(text) << text.error().Message();
  // Pins the order and spelling of the fields. Empty values keep their line, with the space after
  // the colon, and the two lists are joined differently: externals with a comma, system check
  // arguments with a space. Fields whose defaults may change are read from cfg instead of being
  // spelled out.
  EXPECT_EQ(*text, "HalyardDir: /opt/halyard\nVersion: " + project::Version() +
                       "\nInstalledRVersion: 4.2.2\nRLibraryDir: /mnt/R/Local\nStowawayCacheDir: /mnt/stowaway/Local\n"
                       "HTTPProxy: \nHTTPSProxy: \nExternalPackages: rJava,sf\nCompilationConcurrency: 3\n"
                       "RepositoryOverrides: \nSystemCheck: --check lib\nTestLoadBinaryPackages: " +
                       std::string(cfg->R.TestLoadBinaryPackages ? "true" : "false") +
                       "\nRestoreUsesGitCredentials: " + (cfg->R.RestoreUsesGitCredentials ? "true" : "false") +
                       "\nCrateyardURLRewriting: " + cfg->R.CrateyardURLRewriting.String() +
                       "\nCrateyardManylinuxVersion: " + cfg->R.CrateyardManylinuxVersion.String() +
                       "\nPackageRepositoryResolution: lax\nInjectOtelPackage: false\n");
  cfg->Applications.AllowTraceCollection = true;
  EXPECT_TRUE(NewStowawayInput(*cfg, meta, v, "", "", "", {}, "lax").InjectOtelPackage);
  // Written as it stands, this value would add a second SystemCheck field to the input. The
  // encoding has to fail as a whole, and its error names the field without quoting the value.
  cfg->Packages.HTTPProxy = "http://proxy.example\nSystemCheck: forged";
  auto refused = util::EncodeDCFString(NewStowawayInput(*cfg, meta, v, "", "", "", {}, "lax"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "can't encode field HTTPProxy");
}

// Gives the same fixed ids whatever content is asked about, so the preparation's ownership changes
// have a known target. The runtime and setup variants forward to the build one and ignore their
// arguments.
class fixedOwners final : public apps::runas::OwnersService {
 public:
  Result<job::mounts::Owners> NewOwnersForRuntime(int64_t, std::string_view, std::string_view) override {
    return NewOwnersForBuild(0);
  }
  Result<job::mounts::Owners> NewOwnersForBuild(int64_t) override {
    job::mounts::Owners o;
    o.SharedGroup = {"nogroup", 65534};
    o.ProcessUser = o.RuntimeUser = o.BuildUser = {"nobody", 65534};
    o.ProcessGroup = o.RuntimeGroup = o.BuildGroup = {"nogroup", 65534};
    return o;
  }
  Result<job::mounts::Owners> NewOwnersForSetup(int64_t, std::string_view, worker::apptypes::AppMode) override {
    return NewOwnersForBuild(0);
  }
};

// Holds the arguments of a complete Build: a compatible environment with one R installation, a
// manifest with one package, and the bundle and content ids. Tests alter these members between
// builds to reach the different failures.
class RRestoreJob : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the preparation gives files to the build owners";
    cfg_ = job::capabilities::testing::NewRootedConfiguration(dir_.path());
    cfg_->Launcher.HalyardDir = "/opt/halyard";
    cfg_->SetSessionPayloadKey(std::string(32, 'k'));
    // Read before SetConfig replaces it, because this is what TearDown restores.
    previous_ = config::Config();
    config::SetConfig(cfg_);
    // The path is made of the content id 7 and the bundle id 3 used below, so these have to change
    // together. The directory starts empty, which makes the first build generate its lock from the
    // manifest.
    fs::create_directories(cfg_->Applications.appsDir + "/7/3");
    auto rIns = versioning::NewInstallation("/usr/bin/R", *versioning::ParseVersion("4.2.2"));
    auto r = *::halyard::r::NewHoldR("exact");
    r->Add({rIns});
    compatible_.Environment = cruntime::NewEnvironment(
        "Local", "Local", "Local", "", r, *::halyard::python::NewHoldPy("exact"), scrivel::DisabledHoldScrivel(),
        tensorflow::DisabledHoldTensorFlow(), "", {}, cruntime::EnvMatchingType{"exact"});
    // The same installation object that the hold above carries; a test sets it to null to reach
    // the check for a missing R.
    compatible_.R = rIns;
    auto m = manifest::ParseManifest(R"({"platform":"4.2.2","metadata":{"appmode":"brisca"},"packages":{
        "pkg":{"Source":"CRAN","Repository":"https://cran.example/","description":{"Package":"pkg","Version":"1"}}}})");
    ASSERT_TRUE(m);
    manifest_ = *m;
    bundle_.Id = store::storetypes::BundleId(3);
    meta_ = BuildMetadata(7, "guid-7", worker::apptypes::AppMode::Brisca, {}, false, std::nullopt, std::nullopt,
                          true, true);
  }
  void TearDown() override {
    // TearDown runs after a skipped SetUp too. In that case cfg_ is still null and the global
    // configuration was never replaced, so there is nothing to put back.
    if (cfg_) config::SetConfig(previous_);
  }
  // The runner context is built around runner_, which is how a test gets to see the job that Build
  // launched.
  std::shared_ptr<Builder> restorer() {
    BuilderDeps d;
    d.serviceLgr = zqlog::testing::NewTestLogger(serviceLog_);
    d.ownersService = std::make_shared<fixedOwners>();
    d.runnerCtx = worker::testing::NewRunnerContext(runner_, cfg_->Server.DataDir);
    return NewBuilder(d);
  }
  // Replaces jobLog_ on each call, so it shows the latest build, whereas serviceLog_ is shared by
  // the builds of a test.
  Status build(const std::vector<std::string>& systemCheck = {}) {
    jobLog_ = zqlog::NewCapturingLogger({zqlog::LogLevel("INFO"), false});
    auto log = job::jogger::NewLogger();
    log->AddListener(job::jogger::NewListener(job::jogger::NewWrappedLogger(jobLog_), {"system"}));
    return restorer()->Build(log, compatible_, meta_, bundle_, manifest_, false, systemCheck);
  }

  util::testing::TempDir dir_;
  std::shared_ptr<config::Configuration> cfg_;
  std::shared_ptr<const config::Configuration> previous_;
  std::shared_ptr<worker::testing::RecordingRunner> runner_ = std::make_shared<worker::testing::RecordingRunner>();
  std::shared_ptr<zqlog::testing::MemoryWriter> serviceLog_ = std::make_shared<zqlog::testing::MemoryWriter>();
  std::shared_ptr<zqlog::CapturingLogger> jobLog_;
  cruntime::CompatibleEnvironment compatible_;
  manifest::Manifest manifest_;
  store::BundleRecord bundle_;
  BuildMetadata meta_;
};

TEST_F(RRestoreJob, TheRestoreRunsRAsAJobOnThePreparedBundle) {
  runner_->exitWith = 0;
  auto st = build();
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(runner_->job.has_value());
  const launcher::Job& job = *runner_->job;
  EXPECT_EQ(job.Name, "stowaway-restore");
  EXPECT_EQ(runner_->id.Tag.String(), "stowaway_restore");
  ASSERT_TRUE(job.Args.has_value());
  // Asserted first because the range below steps back five places from the end. Arguments before
  // those five are left unchecked.
  ASSERT_GE(job.Args->size(), 5u);
  EXPECT_EQ(std::vector<std::string>(job.Args->end() - 5, job.Args->end()),
            (std::vector<std::string>{"--no-restore", "--no-save", "-s", "-f", "/opt/halyard/R/stowaway_restore.R"}));
  // The job's standard input is itself a JSON document, and the encoded fields are the text of its
  // Stdin member.
  const std::string input = nlohmann::json::parse(job.Stdin)["Stdin"];
  EXPECT_NE(input.find("InstalledRVersion: 4.2.2\n"), std::string::npos) << input;
  EXPECT_NE(input.find("SystemCheck: \n"), std::string::npos) << input;
  // These two files show that the bundle was prepared as part of Build: the lock generated from
  // the manifest, and the project-root marker.
  EXPECT_TRUE(fs::exists(cfg_->Applications.appsDir + "/7/3/stowaway/stowaway.lock"));
  EXPECT_TRUE(fs::exists(cfg_->Applications.appsDir + "/7/3/.here"));
  EXPECT_EQ(jobLog_->Messages().back(), "Completed stowaway build using Local against R version: '4.2.2'");

  // A system check is tagged apart and claims no completion.
  runner_->job.reset();
  st = build({"--check"});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(runner_->id.Tag.String(), "self_test");
  EXPECT_EQ(jobLog_->Messages().back().find("Completed stowaway build"), std::string::npos);
}

TEST_F(RRestoreJob, FailuresBeforeAndAfterTheJob) {
  // Exit status 14 has to be explained as a changed R installation, with its path and version. The
  // explanation is looked for in the service log, not in the returned error.
  runner_->exitWith = 14;
  auto st = build();
  ASSERT_FALSE(st);
  EXPECT_NE(serviceLog_->Text().find("The R installation at /usr/bin/R claims to not have version 4.2.2. The R "
                                     "installation may have changed."),
            std::string::npos)
      << serviceLog_->Text();

  // Forgets the first build's job; otherwise the has_value() checks below would see that one and
  // could not show that nothing was launched.
  runner_->job.reset();
  cfg_->Packages.HTTPProxy = "http://p\nx";
  st = build();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "can't encode field HTTPProxy");
  EXPECT_FALSE(runner_->job.has_value());

  // The proxy still holds its line break, so getting this message instead of the encoding error
  // shows that the R check comes first.
  compatible_.R = nullptr;
  st = build();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Unexpected; require compatible R");
  EXPECT_FALSE(runner_->job.has_value());
}

}  // namespace
}  // namespace halyard::builders::r
