/*
 * Checks the parts of the job wait that need no launcher: the two output tracers, the mapping from
 * results to exit codes and texts, and the status checker. The inputs are built by hand, and
 * tables of cases run through one loop per test, with SCOPED_TRACE naming the case that failed.
 */
#include "launcher/wait.h"

#include <gtest/gtest.h>

#include "launcher/errors.h"
#include "util/fmt.h"

namespace halyard::launcher {
namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

TEST(LineJobOutputTracer, JoinsPiecesIntoLinesPerOutputType) {
  struct Case {
    std::string name;
    std::vector<JobOutput> pieces;
    // before is what Trace passed on by itself; afterClose is only what Close added, since got is
    // emptied between the two checks.
    Lines before, afterClose;
  } cases[] = {
      {"pieces of one type join", {{"a\nb", "stdout"}, {"c\n", "stdout"}}, {{"a", "stdout"}, {"bc", "stdout"}}, {}},
      {"an unfinished line comes at close", {{"x", "stderr"}}, {}, {{"x", "stderr"}}},
      {"types keep fragments apart", {{"o", "stdout"}, {"e", "stderr"}, {"m\r\n", "mixed"}, {"o\n", "stdout"}},
       {{"m\r", "mixed"}, {"oo", "stdout"}}, {{"e", "stderr"}}},
      {"another type keeps its lines, its rest joins stderr", {{"a\nrest", "weird"}, {"\n", "stderr"}},
       {{"a", "weird"}, {"rest", "stderr"}}, {}},
      {"close order is stdout, stderr, mixed", {{"m", "mixed"}, {"e", "stderr"}, {"o", "stdout"}}, {},
       {{"o", "stdout"}, {"e", "stderr"}, {"m", "mixed"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lines got;
    auto t = NewLineJobOutputTracer([&](const JobOutput& o) { got.emplace_back(o.Output, o.OutputType); });
    for (const JobOutput& p : c.pieces) t->Trace(p);
    EXPECT_EQ(got, c.before);
    got.clear();
    t->Close();
    EXPECT_EQ(got, c.afterClose);
  }
}

// The piece has a newline inside and none at its end, so a tracer that split lines or held back a
// rest would fail here.
TEST(JobOutputTracer, PassesPiecesUnchangedAndCloseAddsNothing) {
  Lines got;
  auto t = NewJobOutputTracer([&](const JobOutput& o) { got.emplace_back(o.Output, o.OutputType); });
  t->Trace({"a\nb", "mixed"});
  t->Close();
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(got, (Lines{{"a\nb", "mixed"}}));
}

TEST(WaitResult, ExitCodesAndTexts) {
  const halyard::Error killed = errors::Make<StatusError>("Killed", "");
  const halyard::Error running = errors::Make<StatusError>("Running", "still going");
  // The two cancelled cases differ only in the joined final status: Killed is found before the
  // cancellation and gives 137, while Running fits no earlier test and falls through to 258.
  struct Case {
    std::string name;
    Status result;
    int code;
    std::string text;
  } cases[] = {
      {"success", Ok(), 0, ""},
      {"exit code", Unexpected(errors::Make<ExitCodeError>(3)), 3, "nonzero exit status: 3"},
      {"killed after a cancellation", Unexpected(Errorf("%w: %w", Errorf("failed while waiting for job to complete: %w",
                                                                           ErrCanceled), killed)),
       137, "failed while waiting for job to complete: context canceled: status error: (killed)"},
      {"running after a cancellation",
       Unexpected(Errorf("%w: %w", Errorf("failed while waiting for job to complete: %w", ErrCanceled), running)), 258,
       "failed while waiting for job to complete: context canceled: status error: (running) still going"},
      {"a launcher failure", Unexpected(NewError("Cannot get job", errors::New("refused"))), 256,
       "Launcher error: Cannot get job: refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GetExitCode(c.result), (std::pair{c.code, true}));
    // A success holds no error to read, so the text is compared for failures only.
    if (!c.result) {
      EXPECT_EQ(c.result.error().Message(), c.text);
    }
  }
}

// Each message is tried with the flag on and off on a Pending event; with it off, even an
// unrecoverable message must answer plain false.
TEST(StatusChecker, UnrecoverableEventsEndTheWaitOnlyWhenAsked) {
  struct Case {
    std::string message;
    bool unrecoverable;
  } cases[] = {
      {"Back-off pulling image \"example/x\"", true},
      {"pod: error looking up service account ns/acct", true},
      {"Failed to apply default image tag \"x\"", true},
      {"persistentvolumeclaim \"data-1\" not found", true},
      {"MountVolume.SetUp failed for volume \"v\" : bad", true},
      {"persistentvolumeclaim \"Data\" not found", false},
      {"Pulling image", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(IsUnrecoverableErrorStatusMessage(c.message), c.unrecoverable);
    JobStatusObject pending{"j", "Pending", c.message, ""};
    auto on = StatusChecker(true).CheckNotPending(pending);
    // An empty Result means the checker returned an error, which must happen exactly for the
    // unrecoverable messages.
    EXPECT_EQ(!on, c.unrecoverable);
    auto off = StatusChecker(false).CheckNotPending(pending);
    // ASSERT stops the test here, because the next line reads the value and needs one to be
    // present.
    ASSERT_TRUE(off);
    EXPECT_FALSE(*off);
  }
  // An event without a status is not pending, and done.
  EXPECT_TRUE(*StatusChecker(true).CheckNotPending({}));
  EXPECT_TRUE(*StatusChecker(true).CheckDone({}));
}

}  // namespace
}  // namespace halyard::launcher
