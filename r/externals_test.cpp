/*
 * Runs the external package check against the host's /usr/bin/R and a failing script, and compares
 * the captured messages. The fixture skips unless run by root, because its runner starts R as
 * nobody. The real R is registered under the fixed version 4.2.2, so the expected texts do not
 * depend on the installed release.
 */
#include "r/externals.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "util/testing/fs.h"
#include "zqlog/capturing_logger.h"
#include "zqlog/output.h"

namespace halyard::r {
namespace {

using versioning::NewInstallation;
using versioning::Version;

class ExternalRPackages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs R as another account";
    // As in the server: an R that exits before reading its program must not
    // end the process with the write.
    ::signal(SIGPIPE, SIG_IGN);
  }
  std::vector<std::string> messages() const { return logger_->Messages(); }

  std::shared_ptr<zqlog::CapturingLogger> logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  std::unique_ptr<commands::CommandRunner> runner_ =
      commands::NewDirectCommandRunner("nobody", "nogroup", Duration(std::chrono::seconds(20)));
  versioning::InstallationPtr system_ = NewInstallation("/usr/bin/R", Version(4, 2, 2));
};

TEST_F(ExternalRPackages, NothingDeclaredLogsOnlyTheCheckLine) {
  // The check is fatal here, yet an empty declaration yields no issue for it to act on.
  ValidateExternalPackages(*logger_, *runner_, {}, true, {system_});
  EXPECT_EQ(messages(), std::vector<std::string>{"Checking R external packages..."});
}

TEST_F(ExternalRPackages, AMissingPackageIsNamedAloneInTheInstallCommand) {
  // stats ships with R and must not be listed, while nosuchpkg is simply absent. The third name
  // holds a quote and a backslash, which would break the generated program if rQuote did not
  // escape them.
  ValidateExternalPackages(*logger_, *runner_, {"stats", "nosuchpkg", "we\"ird\\"}, false, {system_});
  const auto m = messages();
  ASSERT_EQ(m.size(), 4u) << testing::PrintToString(m);
  EXPECT_EQ(m[1],
            "Unavailable external R packages: Orvane Halyard could not confirm that every package defined by the "
            "'R.External' setting is installed for all configured versions of R.");
  // The library paths differ between hosts, so only the text before and after them is compared.
  EXPECT_TRUE(m[2].starts_with("R 4.2.2 installation /usr/bin/R is missing packages: nosuchpkg, we\"ird\\; The "
                               "'.libPaths()' for this configuration: /"))
      << m[2];
  EXPECT_TRUE(m[2].ends_with("; Install the missing packages with: sudo /usr/bin/R -e "
                             "'install.packages(c(\"nosuchpkg\", \"we\"ird\\\"))'"))
      << m[2];
  EXPECT_EQ(m[3],
            "If the 'install.packages()' command(s) above do not complete successfully, you may need to install "
            "required system libraries or install the package from a private repository.");
}

TEST_F(ExternalRPackages, CompleteInstallationsPassAndAFailureWithoutMarkersIsUnknown) {
  // The mode set next lets the nobody account enter the directory to run the script.
  util::testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  util::testing::WriteFile(dir / "R", "#!/bin/sh\necho 'cannot start R' >&2\nexit 2\n", 0755);
  auto issues = findExternalPackageIssues(*runner_, {"stats", "utils"},
                                          {system_, NewInstallation(dir / "R", Version(4, 0, 0))});
  // The system R has both packages and adds no issue; only the script, which prints no markers,
  // does.
  ASSERT_EQ(issues.size(), 1u);
  issues[0]->Print(*logger_);
  EXPECT_EQ(messages(), std::vector<std::string>{"R 4.0.0 installation " + (dir / "R") +
                                                 "; Unable to determine if external packages are available; "
                                                 "Output from R:\ncannot start R\n"});
}

TEST_F(ExternalRPackages, AFatalCheckStopsTheServer) {
  // The threadsafe style runs the test binary anew for the child instead of continuing from a
  // plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against the child's error stream, hence the redirected logger. The
  // (.|\n)* part spans lines and requires the install hint to come before the fatal message.
  EXPECT_EXIT(
      {
        logger_->SetOutput({zqlog::StderrWriter()});
        ValidateExternalPackages(*logger_, *runner_, {"nosuchpkg"}, true, {system_});
      },
      ::testing::ExitedWithCode(1),
      "install.packages(.|\n)*Fatal Error: External packages must be available in all R installations. To proceed "
      "anyway, disable 'R.ExternalsCheckIsFatal'.");
}

}  // namespace
}  // namespace halyard::r
