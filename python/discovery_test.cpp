#include "python/discovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "util/testing/fs.h"
#include "zqlog/capturing_logger.h"

namespace halyard::python {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kTestdata = HALYARD_TESTDATA;
const std::string kPackageInfo = std::string(HALYARD_SOURCE_ROOT) + "/share/python/package_info.py";

// Skipped unless run as root, because the runner is set up to start interpreters as nobody.
// runner_ is declared before fetcher_, so it is destroyed after the fetcher that refers to it.
class PythonDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs interpreters as another account";
  }
  Result<std::vector<versioning::InstallationPtr>> discover(const std::vector<std::string>& paths,
                                                            Duration limit = Duration(10s)) {
    runner_ = commands::NewDirectCommandRunner("nobody", "nogroup", limit);
    fetcher_ = NewPythonVersionFetcher(*runner_, kPackageInfo);
    return Discover(*logger_, *fetcher_, paths);
  }
  bool logged(const std::string& text) const {
    for (const std::string& m : logger_->Messages()) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::shared_ptr<zqlog::CapturingLogger> logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  std::unique_ptr<commands::CommandRunner> runner_;
  std::unique_ptr<PythonVersionFetcher> fetcher_;
};

// Three entries, one of them a link and two the same, must give one installation.
TEST_F(PythonDiscovery, FindsTheSystemInterpreterOnceByItsRealPath) {
  util::testing::TempDir dir;
  const std::string link = dir.path() + "/python";
  fs::create_symlink("/usr/bin/python3", link);
  auto found = discover({"/usr/bin/python3", link, "/usr/bin/python3"});
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  ASSERT_EQ(found->size(), 1u);
  const std::string real = fs::canonical("/usr/bin/python3").string();
  EXPECT_EQ((*found)[0]->Executable(), real);
  EXPECT_EQ((*found)[0]->Version().Major(), 3);
  EXPECT_TRUE(logged("Detected Python version " + (*found)[0]->Version().String() + " at " + real));
}

// The good interpreter comes first in the list, yet no detection is logged: Discover returns after
// filtering. Both bad entries are logged, so filtering goes on past the first.
TEST_F(PythonDiscovery, UnusablePathsFailBeforeAnyInterpreterRuns) {
  util::testing::TempDir dir;
  auto found = discover({"/usr/bin/python3", dir.path(), dir.path() + "/missing"});
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().Message(), "Please fix the Python installation(s) above or remove them from the configuration file");
  EXPECT_TRUE(logged("Error: Python version specified at Python.Executable does not point to a file: " + dir.path()));
  EXPECT_TRUE(logged("Error: Python version specified at Python.Executable cannot be analyzed: " + dir.path() +
                     "/missing: stat " + dir.path() + "/missing: no such file or directory"));
  EXPECT_FALSE(logged("Detected Python"));
}

// The cases fail at different stages of probePy: the support check, the setuptools minimum, errors
// reported by the script, and the parsing of the version.
TEST_F(PythonDiscovery, EveryProbeFailureIsLoggedAndFailsDiscovery) {
  struct Case {
    std::string standin, error;
  } cases[] = {
      {"python3.7.9", "Python version 3.7.9 is not compatible: Orvane Halyard requires Python 3.8 or higher."},
      {"python2.7.18", "Python version 2.7.18 is not compatible: Orvane Halyard no longer supports Python 2."},
      {"setuptools-40.7.3", "incompatible python libraries at " + kTestdata +
                                "/setuptools-40.7.3: Setuptools version 40.7.3 in python at " + kTestdata +
                                "/setuptools-40.7.3 is older than the minimum required version 40.8.0."},
      {"info-errors", "error checking python libraries at " + kTestdata +
                          "/info-errors: pip metadata is unreadable. setuptools metadata is unreadable"},
      {"silent", "could not detect Python at " + kTestdata + "/silent: : invalid version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.standin);
    // Without this, the detection message from an earlier case could satisfy the last check of
    // this one.
    logger_->Clear();
    // The good interpreter is still probed beside the bad one.
    auto found = discover({kTestdata + "/" + c.standin, kTestdata + "/setuptools-40.8.0"});
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().Message(), "Please fix the Python installation error(s) listed above");
    EXPECT_TRUE(logged("error: " + c.error)) << testing::PrintToString(logger_->Messages());
    EXPECT_TRUE(logged("Detected Python version 3.10.4 at " + kTestdata + "/setuptools-40.8.0"));
  }
}

TEST_F(PythonDiscovery, AcceptsMinimumAndMissingSetuptools) {
  // 40.8.0 is the minimum itself, so it must pass. The paths are given in the reverse of their
  // sorted order, so the check on the first result shows that sorting took place.
  auto found = discover({kTestdata + "/setuptools-40.8.0", kTestdata + "/no-setuptools"});
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  ASSERT_EQ(found->size(), 2u);
  // Equal versions in path order.
  EXPECT_EQ((*found)[0]->Executable(), kTestdata + "/no-setuptools");
}

TEST_F(PythonDiscovery, NoExecutablesFindsNothing) {
  // An empty list passes the filter and starts no thread; it fails at the final check for an empty
  // result.
  auto found = discover({});
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().Message(), "Could not locate a Python installation");
}

TEST_F(PythonDiscovery, AHungInterpreterFailsDiscoveryNamingItsPath) {
  auto start = std::chrono::steady_clock::now();
  // 500 ms replaces the default limit of 10 s, under which an interpreter that never ends could
  // not meet the 5 s bound below.
  auto found = discover({kTestdata + "/hang"}, Duration(500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(logged("error: could not detect Python at " + kTestdata + "/hang: Could not run Python as nobody; "))
      << testing::PrintToString(logger_->Messages());
  EXPECT_TRUE(logged("time limit"));
}

TEST_F(PythonDiscovery, ProbesRunInParallel) {
  // Mode 0755 on the directory lets the run-as account reach the copies.
  util::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) {
    paths.push_back(dir.path() + "/python" + std::to_string(i));
    // Copies, not links: links would resolve to one real path and be probed once.
    fs::copy_file(kTestdata + "/slow", paths.back());
  }
  auto start = std::chrono::steady_clock::now();
  auto found = discover(paths);
  // One after another the four would take about 4 s, over the 2.5 s bound; side by side they need
  // about 1 s.
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  EXPECT_EQ(found->size(), 4u);
  // Each stand-in takes one second over its two runs.
  EXPECT_LT(took, 2500ms);
}

}  // namespace
}  // namespace halyard::python
