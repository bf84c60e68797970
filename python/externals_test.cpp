/*
 * Runs the external package check against the host's own /usr/bin/python3 as the account nobody
 * and compares the logged lines. The fixture gives each test a fresh capturing logger and a direct
 * command runner. Some tests call findExternalPackageIssues and print the issue themselves, to
 * look at one message without the surrounding report. The last test takes the fatal path in a
 * child process, as that path ends the process.
 */
#include "python/externals.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "zqlog/capturing_logger.h"
#include "zqlog/output.h"

namespace halyard::python {
namespace {

using versioning::NewInstallation;
using versioning::Version;

class ExternalPythonPackages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs interpreters as another account";
  }
  std::vector<std::string> messages() const { return logger_->Messages(); }

  std::shared_ptr<zqlog::CapturingLogger> logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  std::unique_ptr<commands::CommandRunner> runner_ =
      commands::NewDirectCommandRunner("nobody", "nogroup", Duration(std::chrono::seconds(10)));
  // The version is only a label for the messages: the check prints it but never compares it with
  // what the interpreter reports.
  versioning::InstallationPtr system_ = NewInstallation("/usr/bin/python3", Version(3, 11, 2));
};

TEST_F(ExternalPythonPackages, NothingDeclaredOrNothingInstalledLogsNothing) {
  // The fatal flag is set in both calls, so a wrongly raised issue would end the test process
  // instead of passing unseen.
  ValidateExternalPythonPackages(*logger_, *runner_, {}, true, {system_});
  ValidateExternalPythonPackages(*logger_, *runner_, {"pip"}, true, {});
  EXPECT_TRUE(messages().empty());
}

TEST_F(ExternalPythonPackages, CompleteInstallationsPassQuietly) {
  // The repeated name and the repeated installation must add no lines. The host's Python needs
  // both pip and setuptools for this to hold.
  ValidateExternalPythonPackages(*logger_, *runner_, {"pip", "setuptools", "pip"}, true, {system_, system_});
  EXPECT_EQ(messages(), std::vector<std::string>{"Checking Python external packages..."});
}

TEST_F(ExternalPythonPackages, MissingNamesAreListedOnceEvenWithQuotesAndBackslashes) {
  // The quote and the backslash would break the program's string literal if they weren't escaped.
  const std::string odd = "we\"ird\\name";
  // Of four entries one is installed and one is a repeat, which leaves two missing names in a
  // single issue.
  auto issues = findExternalPackageIssues(*runner_, {"nosuchpkg-b", "pip", odd, "nosuchpkg-b"}, {system_});
  ASSERT_EQ(issues.size(), 1u);
  issues[0]->Print(*logger_);
  ASSERT_EQ(messages().size(), 1u);
  const std::string line = messages()[0];
  EXPECT_TRUE(line.starts_with("Python 3.11.2 installation /usr/bin/python3 is missing packages: ")) << line;
  // Listed in no fixed order, but every missing name once in each part.
  for (const std::string& name : {std::string("nosuchpkg-b"), odd}) {
    // The first hit is in the comma list and the second in the pip command; a third would mean
    // that the repeat wasn't dropped.
    const size_t first = line.find(name);
    ASSERT_NE(first, std::string::npos) << line;
    const size_t second = line.find(name, first + 1);
    ASSERT_NE(second, std::string::npos) << line;
    EXPECT_EQ(line.find(name, second + 1), std::string::npos) << line;
  }
  EXPECT_EQ(line.find("pip "), line.find("pip install"));
  EXPECT_NE(line.find("; Install the missing packages with: sudo /usr/bin/python3 -m pip install "), std::string::npos);
}

TEST_F(ExternalPythonPackages, AnInterpreterThatCannotStartIsAnUnknownIssue) {
  auto broken = NewInstallation("/nonexistent/python3", Version(3, 10, 0));
  // The broken installation comes first, to show that its failure doesn't stop the loop. The
  // working one has pip and adds no issue.
  auto issues = findExternalPackageIssues(*runner_, {"pip"}, {broken, system_});
  ASSERT_EQ(issues.size(), 1u);
  issues[0]->Print(*logger_);
  ASSERT_EQ(messages().size(), 1u);
  EXPECT_TRUE(messages()[0].starts_with(
      "Python 3.10.0 installation /nonexistent/python3; Unable to determine if external packages are available; "
      "Output from Python:\n"))
      << messages()[0];
}

TEST_F(ExternalPythonPackages, IssuesWarnOrStopTheServer) {
  const std::vector<std::string> want = {
      "Checking Python external packages...",
      "Unavailable external Python packages: Orvane Halyard could not confirm that every package defined by the "
      "'Python.External' setting is installed for all configured versions of Python.",
      "Python 3.11.2 installation /usr/bin/python3 is missing packages: nosuchpkg; Install the missing packages "
      "with: sudo /usr/bin/python3 -m pip install nosuchpkg",
      "If the 'pip install' command(s) above do not complete successfully, you may need to install required system "
      "libraries or install the package from a private repository.",
  };
  ValidateExternalPythonPackages(*logger_, *runner_, {"nosuchpkg"}, false, {system_});
  EXPECT_EQ(messages(), want);

  // The spawner thread does not survive a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child sends its log to stderr because the death test matches its pattern against that
  // stream.
  EXPECT_EXIT(
      {
        logger_->SetOutput({zqlog::StderrWriter()});
        ValidateExternalPythonPackages(*logger_, *runner_, {"nosuchpkg"}, true, {system_});
      },
      ::testing::ExitedWithCode(1),
      "missing packages: nosuchpkg(.|\n)*Fatal Error: External packages must be available in all Python "
      "installations. To proceed anyway, disable 'Python.ExternalsCheckIsFatal'.");
}

}  // namespace
}  // namespace halyard::python
