#include "util/capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "util/exit_status.h"
#include "util/testing/sigpipe.h"

namespace halyard::util {
namespace {

Command Shell(std::string script) {
  Command c;
  c.path = "/bin/sh";
  c.args = {"sh", "-c", std::move(script)};
  return c;
}

TEST(RunCaptured, AChildThatLeavesItsInputUnreadEndsWithItsOwnExit) {
  testing::DefaultSigpipe dfl;
  // Far more than a socket buffer holds, so the writer is still writing
  // when the child has gone.
  const std::string input(8 << 20, 'x');
  struct Case {
    std::string script;
    int code;
  } cases[] = {{"echo done", 0}, {"echo done; exit 3", 3}, {"head -c 10 >/dev/null; echo done; exit 5", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    SyncBuffer out;
    Status st = RunCaptured(Shell(c.script), input, {&out, nullptr, nullptr}, Duration(std::chrono::seconds(20)));
    // Success has no exit error: (0, false).
    EXPECT_EQ(ExitCodeFromError(st), std::make_pair(c.code, c.code != 0));
    EXPECT_EQ(out.String(), "done\n");
  }
}

TEST(RunCaptured, AChildThatReadsItsInputGetsAllOfIt) {
  testing::DefaultSigpipe dfl;
  const std::string input(1 << 20, 'y');
  SyncBuffer out;
  ASSERT_TRUE(RunCaptured(Shell("wc -c"), input, {&out, nullptr, nullptr}, Duration(std::chrono::seconds(20))));
  EXPECT_EQ(out.String(), std::to_string(input.size()) + "\n");
}

// A script's background children hold its output open: at the limit they
// go with it when it leads its own group.
TEST(RunCaptured, AtTheLimitTheChildsWholeGroupIsKilled) {
  Command cmd = Shell("sleep 30 & echo $!; sleep 30");
  CmdOwnProcessGroup(cmd);
  SyncBuffer out;
  Status st = RunCaptured(cmd, std::nullopt, {&out, nullptr, nullptr}, Duration(std::chrono::milliseconds(300)));
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrTimeLimit));
  const pid_t background = std::stoi(out.String());
  // Killed, and reaped by whoever inherited it, or a zombie until then.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(background) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    gone = text.empty() || text.find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the background child outlived the limit";
}

}  // namespace
}  // namespace halyard::util
