/*
 * Checks the plain lines by pointing the standard line logger at a pipe and reading them back with
 * the time stamps cut off. Cases that end the process or replace the default logger run in a
 * forked child, so the test process keeps running with its own state unchanged.
 */
#include "logger/legacy_logger.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>

#include "util/stdlog.h"
#include "zqlog/level.h"

namespace halyard::logger {
namespace {

// Reads until end of file, which a pipe reports only once its write ends are closed, so callers
// close theirs first.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The lines the action wrote, read back from a pipe, without their stamps.
std::string linesOf(const std::function<void()>& action) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  int old = util::stdlog::SetOutputFd(fds[1]);
  // Nothing reads while the action runs, so its output must fit in the pipe's buffer or the write
  // blocks.
  action();
  util::stdlog::SetOutputFd(old);
  ::close(fds[1]);
  return std::regex_replace(drain(fds[0]), std::regex("(^|\n)\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} "), "$1");
}

// The exit status and lines of action run in a child process.
std::pair<int, std::string> inChild(const std::function<void()>& action) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    util::stdlog::SetOutputFd(fds[1]);
    // A fatal call ends the child in here. If it returned, the exit below would give status 0 and
    // the check for 1 would fail.
    action();
    ::_exit(0);
  }
  ::close(fds[1]);
  // Drained before the wait, so a child blocked on a full pipe can still finish.
  std::string out = std::regex_replace(drain(fds[0]), std::regex("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} "), "");
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that did not exit normally, such as one ended by a signal, gives -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(LegacyLoggerTest, WritesEveryLevelAsAPlainLineWithSortedPreamble) {
  auto plain = NewLegacyLogger();
  auto fielded = plain->WithFields({{"b", 2}, {"a", "x"}});
  auto renamed = fielded->WithField("a", "y");
  auto percent = plain->WithField("p", "100%d");
  EXPECT_EQ(linesOf([&] {
              // Must change nothing: the info, trace and debug lines are still expected below.
              plain->SetLevel(zqlog::LogLevelError);
              plain->Infof("info %d", 1);
              plain->Tracef("trace");
              plain->Debugf("ends\n");
              fielded->Errorf("error");
              renamed->Warnf("warn");
              fielded->Logf("still %s", "x");
              percent->Infof("", 7);
            }),
            "info 1\ntrace\nends\n[a: x; b: 2] error\n[a: y; b: 2] warn\n[a: x; b: 2] still x\n[p: 1007] \n");
}

TEST(LegacyLoggerTest, FatalAndPanicWriteTheBareTextAndExitWithOne) {
  auto logger = NewLegacyLogger()->WithField("user", "ann");
  struct Case {
    std::string name;
    std::function<void()> action;
    std::string want;
  } cases[] = {
      {"fatalf", [&] { logger->Fatalf("Error: %s", "gone"); }, "Error: gone\n"},
      {"panicf", [&] { logger->Panicf("broken %d", 3); }, "broken 3\n"},
      {"fatal", [&] { logger->Fatal("a", 1, 2, "b"); }, "a1 2b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, out] = inChild(c.action);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, c.want);
  }
}

TEST(LegacyLoggerTest, ReplacesTheDefaultLoggerBeforeItIsMade) {
  auto [status, out] = inChild([] {
    zqlog::ReplaceDefaultLogger(NewLegacyLogger()->WithField("tool", "t"));
    zqlog::Infof("through %s", "default");
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "[tool: t] through default\n");
}

}  // namespace
}  // namespace halyard::logger
