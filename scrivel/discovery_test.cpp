/*
 * Tests discovery with real child processes: small shell scripts stand in for Scrivel and run as
 * the account nobody. Each script writes what it saw to a file under seen, which the tests read
 * back, while the capturing logger shows what the prober reported. TMPDIR points into the test's
 * own directory, so a leftover scratch home would show up there.
 */
#include "scrivel/discovery.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/testing/fs.h"
#include "zqlog/capturing_logger.h"

namespace halyard::scrivel {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a script that never ran shows up as
// failed expectations on its fields.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ScrivelDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // Changing the owner of the scratch home and switching to another account both need root.
    if (::geteuid() != 0) GTEST_SKIP() << "runs the programs as another account";
    ::chmod(dir_.path().c_str(), 0755);
    // The probe's scratch homes are made here, so that the test sees them go.
    fs::create_directories(dir_ / "tmp");
    ::chmod((dir_ / "tmp").c_str(), 01777);
    // Remembered before it is replaced, so that TearDown can tell an earlier value from an absent
    // one.
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) oldTmp_ = old;
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    // The scripts run as nobody and create their notes here, hence the mode that lets everyone
    // write.
    fs::create_directories(dir_ / "seen");
    ::chmod((dir_ / "seen").c_str(), 0777);
  }
  void TearDown() override {
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // A stand-in that notes its arguments, its HOME's owner, mode and entries,
  // and prints version.
  std::string standIn(const std::string& name, const std::string& version) {
    const std::string path = dir_ / ("bin/" + name);
    // The note is one line with five fields: arguments, HOME, owner, mode and number of entries.
    // The version text becomes part of a printf format, so it must not contain a percent sign or a
    // quote.
    util::testing::WriteFile(path,
                             "#!/bin/sh\n"
                             "echo \"$* $HOME $(stat -c '%U %a' \"$HOME\") $(ls -A \"$HOME\" | wc -l)\" > " +
                                 dir_ / ("seen/" + name) + "\nprintf '" + version + "\\n'\n",
                             0755);
    return path;
  }
  // Renders installations as path=version, so that one comparison covers content and order.
  std::vector<std::string> found(const std::vector<versioning::InstallationPtr>& ins) {
    std::vector<std::string> out;
    for (const auto& i : ins) out.push_back(i->Executable() + "=" + i->Version().String());
    return out;
  }
  // Looks for a part of a message, so callers can leave out endings that depend on the system.
  bool logged(const std::string& text) const {
    for (const std::string& m : logger_->Messages()) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }

  util::testing::TempDir dir_;
  std::optional<std::string> oldTmp_;
  std::shared_ptr<zqlog::CapturingLogger> logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  std::unique_ptr<commands::CommandRunner> runner_ =
      commands::NewDirectCommandRunner("nobody", "nogroup", Duration(std::chrono::seconds(20)));
  // Declared after logger_ and runner_ because it refers to both: members are built in this order
  // and destroyed in reverse.
  std::unique_ptr<Prober> prober_ = NewProber(*logger_, *runner_);
};

TEST_F(ScrivelDiscovery, ProbesEachProgramWithAPrivateEmptyHomeThatIsGoneAfterwards) {
  const std::string newer = standIn("scrivel-new", "1.5.1");
  const std::string older = standIn("scrivel-old", "1.4.550");
  // The newer program is passed first on purpose, so the expected order can only come from
  // sorting.
  auto got = Discover(*prober_, {newer, older});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(found(*got), (std::vector<std::string>{older + "=1.4.550", newer + "=1.5.1"}));
  EXPECT_TRUE(logged("Detected Scrivel version 1.4.550 at " + older));
  EXPECT_TRUE(logged("Detected Scrivel version 1.5.1 at " + newer));

  for (const char* name : {"scrivel-new", "scrivel-old"}) {
    SCOPED_TRACE(name);
    std::istringstream seen(readFile(dir_ / (std::string("seen/") + name)));
    std::string args, home, owner, mode, entries;
    // Reading by blanks also swallows any padding that wc puts before its count.
    seen >> args >> home >> owner >> mode >> entries;
    EXPECT_EQ(args, "-V");
    EXPECT_EQ(fs::path(home).parent_path(), fs::path(dir_ / "tmp"));
    EXPECT_TRUE(fs::path(home).filename().string().starts_with("-scrivel")) << home;
    EXPECT_EQ(owner, "nobody");
    EXPECT_EQ(mode, "700");
    EXPECT_EQ(entries, "0");
  }
  // Both scratch homes existed while the scripts ran, as their notes show, so an empty directory
  // proves the removal.
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(ScrivelDiscovery, OneFailingProgramFailsTheWholeDiscovery) {
  const std::string good = standIn("scrivel", "1.4.550");
  const std::string noVersion = standIn("scrivel-bad", "no version here");
  // The good program stands first in one case and last in the other. The second case shows that a
  // failure does not stop the remaining probes.
  struct Case {
    std::string label;
    std::vector<std::string> paths;
    std::string warning;
  } cases[] = {
      {"missing", {good, dir_ / "bin/missing"},
       "Warning: Could not detect Scrivel at " + dir_ / "bin/missing" + ": Could not run Scrivel as nobody; "},
      {"unreadable output", {noVersion, good}, "Warning: Could not detect Scrivel at " + noVersion + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both cases expect the same line for the good program, so messages of the previous case must
    // not count.
    logger_->Clear();
    auto got = Discover(*prober_, c.paths);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "Update or remove the configured Scrivel installation(s)");
    EXPECT_TRUE(logged(c.warning)) << ::testing::PrintToString(logger_->Messages());
    EXPECT_TRUE(logged("Detected Scrivel version 1.4.550 at " + good));
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

// With nothing to probe nothing can fail, so the result is an empty list rather than the error.
TEST_F(ScrivelDiscovery, NoProgramsIsNoError) {
  auto got = Discover(*prober_, {});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(got->empty());
}

TEST_F(ScrivelDiscovery, AnAccountMissingFromTheUserDatabaseIsNamedBeforeAnythingRuns) {
  const std::string good = standIn("scrivel", "1.4.550");
  // The name must not exist on the test machine, so that the lookup fails before a home is made.
  auto runner = commands::NewDirectCommandRunner("no-such-account-x", "nogroup", Duration(std::chrono::seconds(20)));
  auto prober = NewProber(*logger_, *runner);
  auto got = Discover(*prober, {good});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "Update or remove the configured Scrivel installation(s)");
  // The whole list is compared, which also rules out a detection message.
  EXPECT_EQ(logger_->Messages(),
            (std::vector<std::string>{"Warning: Could not detect Scrivel at " + good +
                                      ": Could not lookup user: user: unknown user no-such-account-x"}));
  // The script writes this note as soon as it runs, so its absence shows that the program was not
  // started.
  EXPECT_FALSE(fs::exists(dir_ / "seen/scrivel"));
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

}  // namespace
}  // namespace halyard::scrivel
