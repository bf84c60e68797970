/*
 * Captures the logger's output by pointing its descriptor at a pipe, then checks the text that
 * comes out. Fatal ends its process, so it runs in a forked child.
 */
#include "util/stdlog.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

namespace halyard::util::stdlog {
namespace {

// Everything written to the pipe until its write end closes.
std::string drain(int fd) {
  // The read loop ends only when no process holds the write end, so callers close theirs first.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST(StdlogTest, StampsEveryLineAndEndsItOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int old = SetOutputFd(fds[1]);
  Println("plain");
  Println("ended\n");
  Printf("%d%% of %s", 50, "it");
  SetOutputFd(old);
  ::close(fds[1]);
  const std::string stamp = "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ";
  // The whole output must match, so a second line feed after "ended" would fail.
  EXPECT_TRUE(std::regex_match(drain(fds[0]), std::regex(stamp + "plain\n" + stamp + "ended\n" + stamp + "50% of it\n")));
}

TEST(StdlogTest, FatalWritesItsLineAndExitsWithoutCleanUp) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    SetOutputFd(fds[1]);
    static int fd = fds[1];
    // This handler would write "cleanup" if Fatal left through exit.
    std::atexit([] { (void)!::write(fd, "cleanup\n", 8); });
    Fatalf("Error: %s", "gone");
  }
  ::close(fds[1]);
  // The parent's write end is closed by now; otherwise this would wait forever.
  const std::string out = drain(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(out.ends_with(" Error: gone\n")) << out;
  EXPECT_EQ(out.find("cleanup"), std::string::npos);
}

}  // namespace
}  // namespace halyard::util::stdlog
