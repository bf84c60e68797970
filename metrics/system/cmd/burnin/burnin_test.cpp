/*
 * Runs the burnin binary as a child process and judges it by its exit status and by what it writes
 * to stderr. The signal tests go through interruptAfter, which starts the child, waits, sends one
 * signal and hands back both results. The settings test expects the program to end by itself and
 * so uses RunProgram instead. The waits are real time, so expectations on event counts are bounds,
 * not exact figures.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/testing/program.h"
#include "util/testing/built_program.h"
#include "util/testing/fs.h"

namespace {

using ::testing::HasSubstr;

// status is the exit code, or 128 plus the signal number when a signal ended the child: SIGTERM,
// 15, gives 143.
struct Stopped {
  int status = -1;
  std::string err;
};

// burnin with args, sent the signal after running for a while.
Stopped interruptAfter(const std::vector<std::string>& args, std::chrono::milliseconds after, int signo = SIGINT) {
  halyard::util::testing::TempDir dir;
  const std::string errPath = dir / "err";
  std::vector<std::string> argv{BURNIN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // The pointers lead into argv's strings, so argv must not change from here until the exec.
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Stderr goes to a file, so the child can't block on a full pipe while the parent sleeps. A
    // failed exec leaves through _exit with 127, without running the test process's exit handlers
    // in the child.
    int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  std::this_thread::sleep_for(after);
  ::kill(pid, signo);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The file is read while dir still exists; its directory goes when the function returns.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), halyard::util::testing::ReadFile(errPath)};
}

TEST(BurninTest, InterruptStopsInOrderAndReportsTheTotal) {
  Stopped r = interruptAfter({"-frequency", "1ms", "-interval", "100"}, std::chrono::seconds(2));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Processed 100 events ...\n"));
  // Events queued before the stop are still counted while the multiplexer
  // drains, so progress lines may fall between the stopping lines.
  const std::string stopping =
      std::regex_replace(r.err, std::regex(".*Processed [0-9]+ events \\.\\.\\.\n"), "");
  // A dot does not match a newline, so each ".*" covers only the log prefix of one line. The four
  // messages must therefore be on adjacent lines, with the total last.
  const std::regex order("Stopping system tickers \\.\\.\\.\n.*Stopping after [0-9hms.]+\n.*Stopping the "
                         "multiplexer\\.\\.\\.\n.*The multiplexer processed ([0-9]+) events\n$");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(stopping, m, order)) << r.err;
  EXPECT_GT(std::stoll(m[1].str()), 100);
}

TEST(BurninTest, InterruptBeforeTheFirstTickCountsOnlyTheFirstPolls) {
  Stopped r = interruptAfter({"-frequency", "1h", "-interval", "1"}, std::chrono::milliseconds(500));
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("The multiplexer processed ([0-9]+) events"))) << r.err;
  // No tick falls due within half a second of an hour-long period, which leaves at most one event
  // for each of the three pollers.
  EXPECT_LE(std::stoll(m[1].str()), 3);
}

TEST(BurninTest, OtherSignalsKeepTheirDefaultEffect) {
  Stopped r = interruptAfter({"-frequency", "1ms"}, std::chrono::milliseconds(500), SIGTERM);
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Stopping system tickers")));
}

TEST(BurninTest, RefusesUnusableSettings) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"-interval", "0"}, "invalid value \"0\" for flag -interval: must be positive\n"},
      {{"-frequency", "0s"}, "invalid value \"0s\" for flag -frequency: must be positive\n"},
      {{"-frequency", "-5ms"}, "invalid value \"-5ms\" for flag -frequency: must be positive\n"},
      {{"-frequency", "fast"}, "invalid value \"fast\" for flag -frequency"},
      {{"-nope"}, "-nope"},
  };
  for (const Case& c : cases) {
    // The last case has a single argument, hence the size check before args[1].
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    halyard::cmdtest::ProgramRun r = halyard::cmdtest::RunProgram(BURNIN_BINARY, c.args, "", {});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr(c.err));
    // This is the help text of -frequency, so finding it shows that the usage was printed after
    // the error.
    EXPECT_THAT(r.err, HasSubstr("system poller tick frequency"));
  }
}

}  // namespace
