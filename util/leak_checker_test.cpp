/*
 * Checks which checkers report and what the report holds, by destroying checkers at once or at the
 * end of a block. Recorder's reporter writes into the fixture's reports_, so TearDown puts back
 * Off without a reporter before the fixture and its vector go away.
 */
#include "util/leak_checker.h"

#include <gtest/gtest.h>

#include <vector>

namespace halyard::util {
namespace {

struct Report {
  LeakCheckMode mode;
  std::string message;
};

class LeakCheckerTest : public ::testing::Test {
 protected:
  void TearDown() override { SetLeakCheckMode(LeakCheckMode::Off); }
  LeakReporter Recorder() {
    return [this](LeakCheckMode mode, const std::string& message) { reports_.push_back({mode, message}); };
  }
  std::vector<Report> reports_;
};

TEST_F(LeakCheckerTest, UnclosedCheckerReportsItsAllocationStack) {
  SetLeakCheckMode(LeakCheckMode::Warn, Recorder());
  NewLeakChecker().reset();
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].mode, LeakCheckMode::Warn);
  const std::string prefix = "Warning: Leak detected; allocation stack follows.\n";
  ASSERT_TRUE(reports_[0].message.starts_with(prefix)) << reports_[0].message;
  std::string stack = reports_[0].message.substr(prefix.size());
  EXPECT_FALSE(stack.empty());
  EXPECT_LE(stack.size(), 1000u);
}

TEST_F(LeakCheckerTest, ClosedCheckersAndOffModeReportNothing) {
  SetLeakCheckMode(LeakCheckMode::Warn, Recorder());
  {
    auto checker = NewLeakChecker();
    EXPECT_TRUE(checker->Close());
  }
  // The recorder stays installed although the mode is Off, so a report would show up in reports_.
  SetLeakCheckMode(LeakCheckMode::Off, Recorder());
  {
    auto checker = NewLeakChecker();  // never closed, but nothing to check
  }
  EXPECT_TRUE(reports_.empty());
}

TEST_F(LeakCheckerTest, PanicModeEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // other tests leave threads behind
  // The statement runs in a child process, so neither the exit nor Panic mode reaches the process
  // running the tests.
  EXPECT_EXIT(
      {
        SetLeakCheckMode(LeakCheckMode::Panic);
        NewLeakChecker().reset();
      },
      ::testing::ExitedWithCode(1), "Error: Leak detected; allocation stack follows.");
}

}  // namespace
}  // namespace halyard::util
