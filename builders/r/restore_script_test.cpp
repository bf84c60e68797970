// The installed restore script run by the real R on a local repository
// made by the test: no network.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "util/fmt.h"
#include "util/testing/fs.h"

namespace halyard::builders::r {
namespace {

namespace fs = std::filesystem;

// Exit status and output of a shell command.
std::pair<int, std::string> sh(const std::string& cmd) {
  // The redirect lands on the last command of cmd, so in a "cd dir && R ..." chain R's error
  // messages join the captured output and can be printed by a failing assertion.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int st = ::pclose(p);
  // A shell ended by a signal has no exit status; -1 stands for that and cannot be mistaken for a
  // real status, which lies between 0 and 255.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

class RestoreScript : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists("/usr/bin/R")) << "R is required";
    // cat prints no line feed after the version, so the text can go unchanged into the lock file
    // and the restore input.
    rVersion_ = sh("/usr/bin/Rscript -e 'cat(as.character(getRversion()))'").second;
    const std::string root = dir_.path();
    for (const char* d : {"/repo/src/contrib", "/bundle/stowaway", "/lib", "/cache"}) fs::create_directories(root + d);
    for (const auto& [name, deps] : {std::pair{"hytestbase", ""}, std::pair{"hytestapp", "hytestbase"}}) {
      const std::string src = root + "/src/" + name;
      fs::create_directories(src + "/R");
      // Each unnamed stream is destroyed at the end of its statement, which flushes and closes the
      // file before R reads it.
      std::ofstream(src + "/DESCRIPTION")
          << "Package: " << name << "\nVersion: 1.0\nTitle: Test\nDescription: Test.\nLicense: MIT\nAuthor: t\n"
          << "Maintainer: t <t@example.org>\n" << (*deps ? std::string("Imports: ") + deps + "\n" : "");
      std::ofstream(src + "/NAMESPACE") << "export(" << name << "_hello)\n";
      std::ofstream(src + "/R/hello.R") << name << "_hello <- function() \"hello from " << name << "\"\n";
      // R CMD build leaves its archive in the current directory, hence the cd: the repository gets
      // hytestapp_1.0.tar.gz and its sibling directly.
      auto built = sh("cd " + root + "/repo/src/contrib && /usr/bin/R CMD build " + src);
      ASSERT_EQ(built.first, 0) << built.second;
    }
    // The index must come after both builds, since it describes the archives present at that
    // moment.
    auto indexed = sh("cd " + root + "/repo/src/contrib && /usr/bin/Rscript -e 'tools::write_PACKAGES(\".\", type=\"source\")'");
    ASSERT_EQ(indexed.first, 0) << indexed.second;
    // hytestapp is listed ahead of the hytestbase it requires, so an installation in the right
    // order cannot come from simply following the file.
    std::ofstream(root + "/bundle/stowaway/stowaway.lock")
        << "StowawayFormat: 1.4\nStowawayVersion: 0.4.9.3\nRVersion: " << rVersion_ << "\nRepos: CRAN=file://" << root
        << "/repo\n\nPackage: hytestapp\nSource: CRAN\nVersion: 1.0\nRequires: hytestbase\n\n"
        << "Package: hytestbase\nSource: CRAN\nVersion: 1.0\n";
  }
  // Runs the script with its settings on standard input. Every call rewrites input.dcf, but the
  // library and cache directories last as long as the fixture, so a second call in one test meets
  // what the first one left.
  std::pair<int, std::string> restore(const std::string& claimedVersion, const std::string& systemCheck = "") {
    const std::string root = dir_.path();
    std::ofstream(root + "/input.dcf") << Sprintf(
        "InstalledRVersion: %s\nRLibraryDir: %s/lib\nStowawayCacheDir: %s/cache\nRepositoryOverrides: \n"
        "PackageRepositoryResolution: lax\nExternalPackages: \nHTTPProxy: \nHTTPSProxy: \nSystemCheck: %s\n",
        claimedVersion, root, root, systemCheck);
    return sh("cd " + root + "/bundle && /usr/bin/R --no-restore --no-save -s -f " + std::string(HALYARD_SOURCE_ROOT) +
              "/share/R/stowaway_restore.R < " + root + "/input.dcf");
  }
  util::testing::TempDir dir_;
  std::string rVersion_;
};

TEST_F(RestoreScript, InstallsOnceThroughItsCacheAndLinksTheBundleLibrary) {
  auto first = restore(rVersion_);
  ASSERT_EQ(first.first, 0) << first.second;
  EXPECT_NE(first.second.find("Restored 2 packages, 2 installed now"), std::string::npos) << first.second;
  // npos is the largest size_t, so output that lacks the hytestbase line fails here as well.
  EXPECT_LT(first.second.find("Installing hytestbase"), first.second.find("Installing hytestapp")) << first.second;
  EXPECT_TRUE(fs::exists(dir_.path() + "/cache/source/hytestapp/hytestapp_1.0.tar.gz"));
  auto second = restore(rVersion_);
  ASSERT_EQ(second.first, 0) << second.second;
  EXPECT_NE(second.second.find("Restored 2 packages, 0 installed now"), std::string::npos) << second.second;
  // The glob is relative to the bundle, and the library it finds is searched ahead of R's default
  // ones.
  auto loaded = sh("cd " + dir_.path() +
                   "/bundle && /usr/bin/Rscript -e '.libPaths(c(Sys.glob(\"stowaway/lib/*/*\"), .libPaths())); "
                   "library(hytestapp); cat(hytestapp_hello())'");
  EXPECT_EQ(loaded.second, "hello from hytestapp");
}

TEST_F(RestoreScript, ASystemCheckRunsWithTheRestoredLibraryAndGivesItsStatus) {
  const std::string check = dir_.path() + "/check.R";
  std::ofstream(check) << "library(hytestapp)\ncat(hytestapp_hello(), commandArgs(trailingOnly = TRUE), \"\\n\")\n"
                          "quit(status = if (commandArgs(trailingOnly = TRUE)[[1]] == \"fail\") 3 else 0)\n";
  auto passed = restore(rVersion_, check + " pass");
  ASSERT_EQ(passed.first, 0) << passed.second;
  EXPECT_NE(passed.second.find("hello from hytestapp pass"), std::string::npos) << passed.second;
  // The script picks status 3 itself, so seeing 3 here shows that restore passes the check's own
  // status through.
  auto failed = restore(rVersion_, check + " fail");
  EXPECT_EQ(failed.first, 3) << failed.second;
  EXPECT_NE(failed.second.find("hello from hytestapp fail"), std::string::npos) << failed.second;
}

TEST_F(RestoreScript, AnRThatIsNotTheClaimedVersionExits14) {
  auto wrong = restore("3.0.1");
  EXPECT_EQ(wrong.first, 14) << wrong.second;
  // No source cache means the run stopped before it stored any package archive.
  EXPECT_FALSE(fs::exists(dir_.path() + "/cache/source"));
}

}  // namespace
}  // namespace halyard::builders::r
