/*
 * Runs discovery against shell scripts laid out in a temporary tree, so that results and log lines
 * can be compared exactly. The fixture joins a capturing logger, a runner that starts interpreters
 * as nobody, and a prober built on both. Each test prepares files or roots_ and then calls
 * discover with the scans it wants. Two tests also use the real /usr/bin/R and so need R on the
 * host.
 */
#include "r/discovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "util/testing/fs.h"
#include "zqlog/capturing_logger.h"

namespace halyard::r {
namespace {

namespace fs = std::filesystem;

// A stand-in R that prints version and nothing else.
void standIn(const std::string& path, const std::string& version) {
  // The version becomes an unquoted shell word and a printf format, so it must hold no blanks,
  // percent signs or shell metacharacters; 4.2.3 passes through unchanged.
  util::testing::WriteFile(path, "#!/bin/sh\nprintf " + version + "\n", 0755);
}

class RDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // Switching accounts needs root. GTEST_SKIP returns from SetUp, so nothing below it runs in a
    // skipped test.
    if (::geteuid() != 0) GTEST_SKIP() << "runs interpreters as another account";
    ::chmod(dir_.path().c_str(), 0755);
    // Replacing the default roots keeps installations of the host out of the results; lookPath
    // stays unset until a test assigns it.
    roots_.versionRoots = {dir_ / "opt/R"};
    roots_.systemHomes = {dir_ / "usr/lib/R"};
  }
  Result<std::vector<versioning::InstallationPtr>> discover(bool version, bool system, bool path,
                                                            const std::vector<std::string>& executables) {
    return Discover(*logger_, *prober_, version, system, path, executables, roots_);
  }
  bool logged(const std::string& text) const {
    for (const std::string& m : logger_->Messages()) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Joining path and version lets one vector comparison check executables, versions and order
  // together.
  std::vector<std::string> paths(const std::vector<versioning::InstallationPtr>& ins) {
    std::vector<std::string> out;
    for (const auto& i : ins) out.push_back(i->Executable() + "=" + i->Version().String());
    return out;
  }

  // Order matters here: prober_ is initialized from logger_ and runner_, and as the last member it
  // is destroyed before them.
  util::testing::TempDir dir_;
  ScanRoots roots_;
  std::shared_ptr<zqlog::CapturingLogger> logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  std::unique_ptr<commands::CommandRunner> runner_ =
      commands::NewDirectCommandRunner("nobody", "nogroup", Duration(std::chrono::seconds(20)));
  std::unique_ptr<Prober> prober_ = NewProber(*logger_, *runner_);
};

TEST_F(RDiscovery, VersionScanFindsEachInstallationOnceThroughLinks) {
  standIn(dir_ / "opt/R/4.2.3/bin/R", "4.2.3");
  standIn(dir_ / "opt/R/4.3.1/bin/R", "4.3.1");
  // The link is a second route to the 4.3.1 script, yet the expected list has it once, under its
  // real path.
  fs::create_symlink(dir_ / "opt/R/4.3.1", dir_ / "opt/R/latest");
  auto found = discover(true, false, false, {});
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_EQ(paths(*found), (std::vector<std::string>{dir_ / "opt/R/4.2.3/bin/R=4.2.3", dir_ / "opt/R/4.3.1/bin/R=4.3.1"}));
  // No executable was configured, so the advice against combining configured entries with a scan
  // must be absent.
  EXPECT_FALSE(logged("It is not recommended to scan"));
}

TEST_F(RDiscovery, TheRealSystemRIsDetectedAndWarnedAbout) {
  standIn(dir_ / "opt/R/4.3.1/bin/R", "4.3.1");
  auto found = discover(true, false, false, {"/usr/bin/R"});
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  ASSERT_EQ(found->size(), 2u);
  // The configured entry precedes the scanned one. Its version is read from the result below
  // because it depends on the host.
  EXPECT_EQ((*found)[0]->Executable(), "/usr/bin/R");
  EXPECT_TRUE(logged("Detected R version " + (*found)[0]->Version().String() + " at /usr/bin/R"));
  EXPECT_TRUE(logged("Warning: Using system-provided R at /usr/bin/R (discovered via R.Executable) is not "
                     "recommended. Installing the desired R versions from source"));
  EXPECT_TRUE(logged("It is not recommended to scan for R installations when specific versions of R have already "
                     "been specified. Disable scanning with the R.ExecutableScanning setting."));
}

TEST_F(RDiscovery, AConfiguredEntryWinsOverTheSameFileFoundByAScan) {
  standIn(dir_ / "usr/lib/R/bin/R", "4.1.0");
  // The configured path is a link to the very file the system scan finds, so both resolve to one
  // path and a single result remains.
  fs::create_symlink(dir_ / "usr/lib/R/bin/R", dir_ / "R");
  auto found = discover(false, true, false, {dir_ / "R"});
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_EQ(paths(*found), (std::vector<std::string>{dir_ / "usr/lib/R/bin/R=4.1.0"}));
  EXPECT_TRUE(logged("The R at " + (dir_ / "R") + " (provided via R.Executable) resolved to " +
                     (dir_ / "usr/lib/R/bin/R")));
}

TEST_F(RDiscovery, UnusableEntriesAreSkippedAndNothingFoundFails) {
  util::testing::WriteFile(dir_ / "broken/bin/R", "#!/bin/sh\necho refused >&2\nexit 3\n", 0755);
  // The entries fail at different stages: a path that does not exist, a directory, and a script
  // that runs but exits with 3.
  auto found = discover(false, false, false, {dir_ / "missing", dir_.path(), dir_ / "broken/bin/R"});
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().Message(), "Could not locate an R installation");
  EXPECT_TRUE(logged("Unable to locate R at " + (dir_ / "missing") + " (provided via R.Executable): "));
  EXPECT_TRUE(logged("Unable to process R at " + dir_.path() + " (provided via R.Executable) which resolved to " +
                     dir_.path() + ": Not a file"));
  EXPECT_TRUE(logged("Could not detect R at " + (dir_ / "broken/bin/R") + ": Could not run R as nobody; "));
  // The script writes to the error stream only, so this shows that stream reaching the log.
  EXPECT_TRUE(logged("received output: 'refused'"));
}

TEST_F(RDiscovery, ThePathIsTheLastResort) {
  roots_.lookPath = [](const std::string&) -> Result<std::string> { return std::string("/usr/bin/R"); };
  auto found = discover(false, false, true, {});
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_EQ((*found)[0]->Executable(), "/usr/bin/R");
  EXPECT_TRUE(logged("Warning: No configured R installations found; attempting to find R on the PATH."));
  EXPECT_TRUE(logged("Warning: Using system-provided R (/usr/bin/R) from PATH is not recommended."));

  // Dropping the earlier messages means the last check can be met only by the second call.
  logger_->Clear();
  roots_.lookPath = [](const std::string&) -> Result<std::string> { return Unexpected(errors::New("not found")); };
  EXPECT_FALSE(discover(false, false, true, {}).has_value());
  EXPECT_TRUE(logged("Could not find R on the PATH: not found"));
}

}  // namespace
}  // namespace halyard::r
