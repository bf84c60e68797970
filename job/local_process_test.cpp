#include "job/local_process.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "util/capture.h"
#include "util/exit_status.h"
#include "util/testing/sigpipe.h"

namespace halyard::job {
namespace {

class bufWriter final : public io::Writer {
 public:
  io::IOResult Write(std::string_view p) override {
    buf.Append(p);
    return {p.size(), std::nullopt};
  }
  util::SyncBuffer buf;
};

struct Started {
  session::KeyChannel ch;
  std::unique_ptr<LocalProcess> proc;
  std::shared_ptr<bufWriter> out = std::make_shared<bufWriter>();
  ~Started() {
    ::close(ch.serverEnd);
  }
};

// script runs under /bin/sh with the channel's helper end as descriptor 3.
std::unique_ptr<Started> start(const std::string& script, std::string stdinText = "") {
  auto s = std::make_unique<Started>();
  auto ch = NewPidChannel(std::string(32, 'k'), std::filesystem::temp_directory_path().string());
  EXPECT_TRUE(ch) << ch.error().Message();
  s->ch = *ch;
  LocalCommand c;
  c.cmd.path = "/bin/sh";
  c.cmd.args = {"/bin/sh", "-c", script};
  c.cmd.env = {"PATH=/usr/bin:/bin"};
  c.stdinText = std::move(stdinText);
  c.stdout = s->out;
  c.stderr = s->out;
  c.fd3 = s->ch.helperEnd;
  auto p = StartLocalProcess(std::move(c));
  ::close(s->ch.helperEnd);
  EXPECT_TRUE(p) << p.error().Message();
  s->proc = std::move(*p);
  return s;
}

TEST(LocalProcess, KeyInputOutputAndReportedPid) {
  // 1234 as 8 big-endian bytes, after reading the key from the same socket.
  auto s = start(
      "head -c 32 <&3; echo; cat; printf '\\000\\000\\000\\000\\000\\000\\004\\322' >&3; echo done; exit 3",
      "the input\n");
  auto pid = AwaitContentPid(s->ch.serverEnd, std::chrono::seconds(10));
  ASSERT_TRUE(pid) << pid.error().Message();
  EXPECT_EQ(*pid, 1234);
  auto waited = s->proc->Wait();
  ASSERT_FALSE(waited);
  EXPECT_EQ(util::ExitCodeFromError(waited.error()), (std::pair<int, bool>{3, true}));
  EXPECT_EQ(s->out->buf.String(), std::string(32, 'k') + "\nthe input\ndone\n");
  // A second wait answers the same; signals no longer reach a reaped pid.
  EXPECT_FALSE(s->proc->Wait());
  auto sig = s->proc->Signal(SIGKILL);
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().Message(), "os: process already finished");
}

TEST(LocalProcess, AChildThatLeavesItsInputUnreadEndsWithItsOwnExit) {
  util::testing::DefaultSigpipe dfl;
  // Far more than a socket buffer holds: the copier is still writing when
  // the child has gone.
  auto s = start("echo done; exit 4", std::string(8 << 20, 'x'));
  auto waited = s->proc->Wait();
  ASSERT_FALSE(waited);
  EXPECT_EQ(util::ExitCodeFromError(waited.error()), (std::pair<int, bool>{4, true}));
  EXPECT_EQ(s->out->buf.String(), "done\n");
}

TEST(LocalProcess, ClosedChannelFailsAtOnceAndSilenceTimesOut) {
  auto closed = start("exec 3>&-; sleep 5");
  const auto t0 = std::chrono::steady_clock::now();
  auto pid = AwaitContentPid(closed->ch.serverEnd, std::chrono::seconds(4));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  ASSERT_FALSE(pid);
  // The unread key makes the close a reset rather than an end of file.
  EXPECT_EQ(pid.error().Message().rfind("Unable to obtain session child process identifier: ", 0), 0u);

  // The shell's child keeps the output open after the shell is killed.
  auto silent = start("sleep 30; :");
  pid = AwaitContentPid(silent->ch.serverEnd, std::chrono::milliseconds(200));
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().Message(), "The session child process identifier did not arrive");
  std::vector<std::string> logged;
  TerminateIncompleteLaunch(*silent->proc, pid.error(), [&](std::string_view f, const Error& e) {
    logged.push_back(std::string(f) + "|" + e.Message());
  });
  const auto t1 = std::chrono::steady_clock::now();
  auto waited = silent->proc->Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - t1, kOutputGrace + std::chrono::seconds(2));
  ASSERT_FALSE(waited);
  EXPECT_EQ(util::ExitCodeFromError(waited.error()).first, 128 + SIGKILL);
  EXPECT_EQ(logged, (std::vector<std::string>{"Terminating incompletely launched process: %s|The session child "
                                              "process identifier did not arrive"}));
  // Killing what has ended is not an error worth logging.
  logged.clear();
  TerminateIncompleteLaunch(*silent->proc, pid.error(), [&](std::string_view f, const Error&) {
    logged.push_back(std::string(f));
  });
  EXPECT_EQ(logged.size(), 1u);
}

// A writer in a pid namespace of its own reports its child's id there; that
// id becomes ours only when the namespace is the job's.
TEST(LocalProcess, AReportedIdCountsOnlyFromTheJobsOwnNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace";
  const std::string reporter =
      "exec unshare --fork --pid --kill-child /bin/sh -c 'sleep 600 & p=$!; printf \"\\000\\000\\000\\000\\000\\000"
      "\\\\$(printf %o $((p / 256)))\\\\$(printf %o $((p % 256)))\" >&3; wait'";
  struct Case {
    std::string name;
    std::string startedAs;  // empty: the reporting job itself
    bool mapped;
  } cases[] = {
      {"the job's own namespace", "", true},
      {"another job's namespace", "exec unshare --fork --pid --kill-child sleep 600", false},
      {"a job without a namespace", "exec sleep 600", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = start(reporter);
    std::unique_ptr<Started> other;
    if (!c.startedAs.empty()) other = start(c.startedAs);
    // The reporter's namespace exists once its shell runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int64_t started = other ? other->proc->Pid() : job->proc->Pid();
    auto pid = AwaitContentPid(job->ch.serverEnd, std::chrono::seconds(10), started);
    ASSERT_TRUE(pid) << pid.error().Message();
    if (c.mapped) {
      ASSERT_GT(*pid, 0);
      std::error_code ec;
      EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/exe", ec).filename(), "sleep");
    } else {
      EXPECT_EQ(*pid, 0);
    }
    (void)job->proc->Signal(SIGKILL);
    if (other) (void)other->proc->Signal(SIGKILL);
  }
}

TEST(LocalProcess, ChannelEndBelongsToTheJobDirectoryOwner) {
  auto missing = NewPidChannel(std::string(32, 'k'), "/nonexistent/job");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("unable to determine ownership of job directory /nonexistent/job: ", 0),
            0u);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the channel away";
  const std::string dir = testing::TempDir() + "/owned-job";
  std::filesystem::create_directories(dir);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto ch = NewPidChannel(std::string(32, 'k'), dir);
  ASSERT_TRUE(ch) << ch.error().Message();
  struct stat st{};
  ASSERT_EQ(::fstat(ch->helperEnd, &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  ::close(ch->serverEnd);
  ::close(ch->helperEnd);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace halyard::job
