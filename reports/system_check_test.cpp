/*
 * Runs self-tests with real R scripts and inspects the result, the bundle directory and the app
 * spec. The fixture adds two check scripts and a filled SystemCheckRunner to the shared render
 * fixture; the tests then drive either the whole of Run or the internal helpers directly. Run has
 * to leave no directory behind, whereas createSystemCheckDirectory leaves its directory to the
 * caller, and the tests count directories to hold both to that.
 */
#include "reports/system_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "apps/runas/owners.h"
#include "job/runners/errors.h"
#include "job/runners/native.h"
#include "logger/debug/regions.h"
#include "manifest/manifest.h"
#include "reports/internal/render_test_fixture.h"
#include "util/crypt/session_tls.h"
#include "worker/jobprocess/testing_support.h"
#include "zqlog/debug_logger.h"

namespace halyard::reports {
namespace {

namespace fs = std::filesystem;

class SelfTest : public testing::RenderJobTest {
 protected:
  void SetUp() override {
    RenderJobTest::SetUp();
    // A skip in the base set-up returns only from that function, so it has to be tested here
    // before the base's members are used.
    if (IsSkipped()) return;
    checks_ = root_ / "checks";
    fs::create_directories(checks_);
    ::chmod(checks_.c_str(), 0755);
    // The stopifnot makes the script fail when R lacks png support, so a pass proves more than
    // that text was printed.
    std::ofstream(checks_ / "passes.R") << "cat('the sandbox renders\\n')\n"
                                          "stopifnot(capabilities('png'))\n";
    // Writes to stdout with cat and to stderr with message, so the log has to carry both streams.
    // The exit status 3 is looked for again in the returned error.
    std::ofstream(checks_ / "fails.R") << "cat('checking the sandbox\\n')\n"
                                         "message('the sandbox is broken')\n"
                                         "quit(save = 'no', status = 3)\n";
    runner_.cfg = cfg_;
    runner_.environments = environments_;
    runner_.store = store_;
    runner_.ownersService = apps::runas::NewOwnersService(
        [cfg = cfg_]() -> std::shared_ptr<const config::Configuration> { return cfg; });
    runner_.rprocDebugLogger = zqlog::NewDebugLogger(logger::debug::RProc);
    runner_.runnerCtx =
        worker::testing::NewRunnerContext(job::runners::NewNativeRunner(store_, nullptr, nullptr, nullptr),
                                          cfg_->Server.DataDir);
    runner_.sessionTLSProvider = util::crypt::NewNoOpSessionTLSProvider();
  }

  // Without withPython the Python pointer stays null, which the code under test takes as having no
  // Python.
  cruntime::CompatibleEnvironment compatible(bool withPython) const {
    cruntime::CompatibleEnvironment c;
    c.Environment = environments_->All().value().front();
    c.R = versioning::NewInstallation("/usr/bin/R", *versioning::ParseVersion(rVersion_));
    if (withPython) c.Python = versioning::NewInstallation("/usr/bin/python3", *versioning::ParseVersion(pyVersion_));
    return c;
  }
  std::string systemCheckBundles() const { return cfg_->Applications.appsDir + "/0/0"; }
  // The directory has to exist already, since directory_iterator throws otherwise. An entry named
  // "stowaway" is not counted.
  std::vector<std::string> selfTestDirs() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(systemCheckBundles())) {
      if (e.path().filename() != "stowaway") out.push_back(e.path().filename());
    }
    return out;
  }

  fs::path checks_;
  SystemCheckRunner runner_;
};

TEST_P(SelfTest, ARenderedCheckReturnsItsOutputAndItsFailureAndLeavesNoBundleBehind) {
  struct Case {
    const char* name;
    const char* script;
    bool withPython;
    bool wantOk;
    std::vector<std::string> wantLines;
  };
  // The cases differ in outcome and in Python, so one pair of renders covers both the bundle with
  // the link and the one without.
  const std::vector<Case> cases = {
      {"passing, with Python", "passes.R", true, true, {"Running system check", "the sandbox renders"}},
      {"failing, without Python",
       "fails.R",
       false,
       false,
       {"Running system check", "checking the sandbox", "the sandbox is broken"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SystemCheckResult got =
        runner_.Run({(checks_ / c.script).string(), "/usr/bin/R"}, compatible(c.withPython));
    // Err is true on success, so its error is read only in the failing branch.
    EXPECT_EQ(bool(got.Err), c.wantOk) << (got.Err ? "" : got.Err.error().Message()) << "\n" << got.Log;
    for (const std::string& line : c.wantLines) EXPECT_NE(got.Log.find(line), std::string::npos) << got.Log;
    if (!c.wantOk && !got.Err) {
      // The process error has to survive the way through the runner with its type intact, or the
      // exit code could not be read here.
      const auto* exit = errors::As<job::runners::ProcessResultError>(got.Err.error());
      ASSERT_NE(exit, nullptr) << got.Err.error().Message();
      EXPECT_EQ(exit->ExitCode(), 3);
    }
    // Checked after the failing render too, since the directory has to go whichever way Run ends.
    EXPECT_EQ(selfTestDirs(), std::vector<std::string>{});
    // Nothing is published for a self-test.
    EXPECT_FALSE(fs::exists(GetVariantOutputDir(0, 0)) && !fs::is_empty(GetVariantOutputDir(0, 0)))
        << GetVariantOutputDir(0, 0);
  }
}

TEST_P(SelfTest, AFailureBeforeTheRenderComesWithAnEmptyLog) {
  // The bundle directory of content 0 cannot be made beneath a file.
  fs::remove_all(cfg_->Applications.appsDir);
  std::ofstream(cfg_->Applications.appsDir) << "not a directory";
  // Run gives up before it creates the capturing logger, so there are no lines to return.
  const SystemCheckResult got = runner_.Run({(checks_ / "passes.R").string(), "/usr/bin/R"}, compatible(true));
  ASSERT_FALSE(got.Err);
  EXPECT_EQ(got.Log, "");
}

// Calls the helper directly, so nothing removes the directories and the two rounds leave the 2
// that are counted at the end.
TEST_P(SelfTest, TheBundleDirectoryHoldsTheManifestAndWithPythonItsEnvironmentLink) {
  for (bool withPython : {true, false}) {
    SCOPED_TRACE(withPython ? "with Python" : "without Python");
    const cruntime::CompatibleEnvironment c = compatible(withPython);
    Result<std::string> dir =
        internal::createSystemCheckDirectory(*cfg_, *runner_.ownersService, c.R, c.Python);
    ASSERT_TRUE(dir) << dir.error().Message();
    EXPECT_EQ(fs::path(*dir).parent_path(), fs::path(systemCheckBundles()));
    EXPECT_EQ(fs::path(*dir).filename().string().size(), 12u);
    struct stat st {};
    ASSERT_EQ(::stat(dir->c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so an unexpected
    // one of these fails the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_uid, 65534u);
    auto m = manifest::ReadManifest(*dir + "/manifest.json");
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->Platform, rVersion_);
    EXPECT_EQ(m->AppMode(), "xdm-static");
    EXPECT_EQ(m->Python.Version, withPython ? pyVersion_ : "");
    EXPECT_EQ(fs::exists(*dir + "/python"), withPython);
    if (withPython) {
      // /usr/bin/python3 loses its last element twice, first python3 and then bin, which leaves
      // /usr.
      EXPECT_EQ(fs::read_symlink(*dir + "/python/env"), "/usr");
      ASSERT_EQ(::stat((*dir + "/python").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0750u);
    }
    const worker::AppSpec spec = internal::newSystemCheckAppSpec(*cfg_, *dir, c);
    EXPECT_EQ(spec.Mode, worker::apptypes::AppMode::XdmStatic);
    EXPECT_EQ(spec.AppDir, *dir);
    EXPECT_EQ(spec.ContentRunAs, "nobody");
    EXPECT_EQ(spec.EffectiveRunAs, "nobody");
    EXPECT_EQ(spec.RVersion, rVersion_);
    EXPECT_EQ(spec.PyVersion, withPython ? pyVersion_ : "");
    EXPECT_TRUE(spec.REnvironmentManagement.Valid && spec.REnvironmentManagement.Bool);
    EXPECT_EQ(spec.PyEnvironmentManagement.Valid, withPython);
    EXPECT_EQ(spec.EnvironmentJson, "{}");
    EXPECT_EQ(spec.BuildStatus, store::BuildStatus::BuildStatusComplete);
    // The helper sets neither field, so this pins their defaults, in line with the content 0 that
    // the directory belongs to.
    EXPECT_EQ(spec.Id, 0);
    EXPECT_EQ(spec.VariantId.Int64(), 0);
  }
  // Each self-test has a fresh directory.
  EXPECT_EQ(selfTestDirs().size(), 2u);
}

// The store only holds the job records; one back end is enough.
INSTANTIATE_TEST_SUITE_P(, SelfTest, ::testing::Values(store::testing::Backend::SQLite), store::testing::BackendName);

}  // namespace
}  // namespace halyard::reports
