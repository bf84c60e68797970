/*
 * Exercises the helper's manager, the snapshot store and the writer with real directories,
 * processes and Unix sockets. The argument, environment and delay tests are pure calls, while the
 * Setup tests need root and the MonitorHelper fixture starts the built helper program. Store fills
 * its cache on a thread of its own and gives no signal when an event has arrived, so tests sleep
 * 50 ms between sending and dumping. The manager test runs a short script in place of the helper
 * and judges the restarts by the captured log.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "metrics/events/event.h"
#include "monitor/manager.h"
#include "monitor/writer.h"
#include "util/spawn.h"
#include "util/testing/built_program.h"
#include "util/testing/fs.h"
#include "zqlog/capturing_logger.h"

namespace halyard::monitor {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using util::testing::TempDir;

TEST(MonitorArgs, FourteenInOrderOrSixteenWithAClientId) {
  config::MetricsConfig m;
  m.DataPathDeprecated = "/data/metrics";
  m.IntervalDeprecated = config::Duration(halyard::Duration(500ms));
  m.DomainSocketDeprecated = "/run/m/corvel.sock";
  EXPECT_THAT(GetArgs(m), ElementsAre("--monitor-data-path", "/data/metrics", "--monitor-interval-seconds", "0.5",
                                      "--monitor-domain-socket", "/run/m/corvel.sock", "--monitor-graphite-enabled",
                                      "0", "--monitor-graphite-host", "127.0.0.1", "--monitor-graphite-port", "2003",
                                      "--monitor-rrd-enabled", "0"));
  m.GraphiteClientIdDeprecated = "node-7";
  m.GraphiteEnabledDeprecated = true;
  m.EnabledDeprecated = true;
  // With the interval unset the default of 60 seconds applies, seen at args[3]. Values sit at the
  // odd indexes, each after its option name.
  m.IntervalDeprecated.reset();
  auto args = GetArgs(m);
  ASSERT_EQ(args.size(), 16u);
  EXPECT_EQ(args[3], "60");
  EXPECT_EQ(args[7], "1");
  EXPECT_EQ(args[13], "1");  // the RRD files follow Metrics.Enabled
  EXPECT_EQ(args[14], "--monitor-graphite-client-id");
  EXPECT_EQ(args[15], "node-7");
}

TEST(MonitorEnv, TheLocaleAndLoggerEntriesComeLastAndHalyardVariablesGoWhenAsked) {
  const std::vector<std::string> env{"PATH=/bin", "HALYARD_SECRET=x", "HOME=/root"};
  EXPECT_THAT(BuildEnv(env, true), ElementsAre("PATH=/bin", "HOME=/root", "LC_NUMERIC=C", "ZQ_LOGGER_TYPE=stderr"));
  // Without removal the HALYARD_ entry keeps its place and the two fixed entries still come last.
  EXPECT_THAT(BuildEnv(env, false),
              ElementsAre("PATH=/bin", "HALYARD_SECRET=x", "HOME=/root", "LC_NUMERIC=C", "ZQ_LOGGER_TYPE=stderr"));
}

TEST(MonitorRestart, ShortRunsStepThroughTheDelaysAndALongRunResetsThem) {
  RestartDelayer d;
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<int64_t> got;
  // Passing both times avoids real waiting. Six runs of exactly 5 s use the indexes 1, 2, 3, 4, 4,
  // 4; then 5001 ms resets to index 0, and a 1 s run starts again at index 1.
  for (int i = 0; i < 6; i++) got.push_back(std::chrono::duration_cast<std::chrono::seconds>(d.GetDelay(t0, t0 + 5s)).count());
  got.push_back(std::chrono::duration_cast<std::chrono::seconds>(d.GetDelay(t0, t0 + 5001ms)).count());
  got.push_back(std::chrono::duration_cast<std::chrono::seconds>(d.GetDelay(t0, t0 + 1s)).count());
  EXPECT_THAT(got, ElementsAre(1, 10, 60, 600, 600, 600, 0, 1));
}

class MonitorSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    // Giving a directory to another uid takes root rights, so the tests are skipped without them.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give directories away";
  }
  TempDir tmp_;
  const uid_t nobody_ = util::testing::Nobody().uid;
  const gid_t nogroup_ = util::testing::Nobody().gid;
};

TEST_F(MonitorSetup, TheDefaultDirectoryIsMadePrivateOrRefusedWhenSomeoneElseCouldHaveMadeIt) {
  const std::string dir = tmp_ / "halyard-server";
  const std::string sock = dir + "/corvel-monitor.socket";
  // Missing: made 0700 for the account; a stale socket goes.
  ASSERT_TRUE(monitor::Setup(sock, true, nobody_, nogroup_));
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  // The mask keeps the permission bits together with setuid, setgid and sticky, and drops the file
  // type.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, nobody_);
  util::testing::WriteFile(sock, "stale");
  // The directory now exists and belongs to the account, so this call passes the owner check and
  // goes on to remove the stale file.
  ASSERT_TRUE(monitor::Setup(sock, true, nobody_, nogroup_));
  EXPECT_NE(::access(sock.c_str(), F_OK), 0);

  // Each case builds a directory that Setup must refuse; why is the part of the message that shows
  // which check stopped it.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::string why;
  } cases[] = {
      {"a link", [&](const std::string& d) { ASSERT_EQ(::symlink(tmp_.path().c_str(), d.c_str()), 0); },
       "it is a symbolic link"},
      {"another owner",
       [&](const std::string& d) {
         ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
         // One above the account's uid is neither root nor the account, while mode 0700 would pass
         // the later check.
         ASSERT_EQ(::chown(d.c_str(), nobody_ + 1, nogroup_), 0);
       },
       "neither root nor the metrics user"},
      {"writable by others",
       [&](const std::string& d) {
         ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
         // Still owned by root, so the owner check passes and the refusal comes from the mode.
         // chmod is used because mkdir's mode is subject to the umask.
         ASSERT_EQ(::chmod(d.c_str(), 01777), 0);
       },
       "writable by others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index comes from the element's address, giving hostile-0 to hostile-2; this needs c to
    // be a reference into the array.
    const std::string d = tmp_ / (std::string("hostile-") + std::to_string(&c - cases));
    c.make(d);
    Status st = monitor::Setup(d + "/corvel-monitor.socket", true, nobody_, nogroup_);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr(c.why));
    struct stat after {};
    // lstat reads the owner of the link itself in the first case, not of the directory it points
    // to.
    ASSERT_EQ(::lstat(d.c_str(), &after), 0);
    EXPECT_NE(after.st_uid, nobody_);  // nothing was handed over
  }
  // A directory named by the setting is handed over as it is; a missing one is no error.
  EXPECT_TRUE(monitor::Setup(tmp_ / "absent/x.sock", false, nobody_, nogroup_));
}

// An event with the single value "used" from the source system/id; its scope comes out as
// "system-" plus the id.
std::shared_ptr<const metrics::events::MonitorEvent> snapshot(const std::string& id, double v, bool temporal) {
  return metrics::events::NewMonitorEvent(metrics::events::NewMonitorSnapshot({{"used", v}}, "", "gauge"),
                                          {"system", id}, temporal);
}

std::vector<std::string> scopes(std::vector<metrics::events::MonitorSnapshot> s) {
  std::vector<std::string> out;
  for (auto& x : s) out.push_back(x.Scope);
  // Sorted because DumpSnapshots promises no order.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(MonitorStore, NonZeroSnapshotsRepeatAllZeroOnesGoOnceAndTemporalOnesAreForgotten) {
  auto ch = metrics::events::NewEventChannel();
  Store store(ch);
  ch->Send(snapshot("busy", 3, false));
  ch->Send(snapshot("idle", 0, false));
  ch->Send(snapshot("once", 5, true));
  ch->Send(metrics::events::NewCloseEvent({"system", "busy"}));  // not a snapshot: ignored
  std::this_thread::sleep_for(50ms);
  EXPECT_THAT(scopes(store.DumpSnapshots()), ElementsAre("system-busy", "system-idle", "system-once"));
  // The second dump has only "busy": "idle" was all zero and is muted after going out once, and
  // "once" was temporal and erased by the first dump.
  EXPECT_THAT(scopes(store.DumpSnapshots()), ElementsAre("system-busy"));
  // A new event replaces the entry and clears its mute, so the zero value goes out once more.
  ch->Send(snapshot("idle", 0, false));  // a newer one is due again
  std::this_thread::sleep_for(50ms);
  EXPECT_THAT(scopes(store.DumpSnapshots()), ElementsAre("system-busy", "system-idle"));
  // Empty data has to appear as null, not as an empty array.
  EXPECT_EQ(SnapshotJSON(metrics::events::MonitorSnapshot{"system-RAM", {}, "", "gauge", 7}),
            R"({"scope":"system-RAM","data":null,"unit":"","type":"gauge","ts":7})");
}

// Our helper on a socket of its own.
class MonitorHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = tmp_ / "corvel.sock";
    util::Command cmd;
    cmd.path = CORVEL_MONITOR_BINARY;
    cmd.args = {cmd.path, "--monitor-data-path", tmp_ / "data", "--monitor-interval-seconds", "60",
                "--monitor-domain-socket", socket_};
    auto pid = util::Spawn(cmd, {});
    ASSERT_TRUE(pid) << pid.error().Message();
    pid_ = *pid;
    // Waits up to 200 times 10 ms, about 2 s, for the helper to create its socket; a connection
    // made earlier would fail.
    for (int i = 0; i < 200 && ::access(socket_.c_str(), F_OK) != 0; i++) std::this_thread::sleep_for(10ms);
  }
  void TearDown() override {
    // pid_ stays -1 when the spawn failed, and kill with -1 would signal every process this user
    // may reach.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)util::Wait(pid_);
    }
  }
  TempDir tmp_;
  std::string socket_;
  pid_t pid_ = -1;
};

TEST_F(MonitorHelper, EachDueSnapshotIsPostedToTheHelperAndKept) {
  auto logger = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  auto ch = metrics::events::NewEventChannel();
  // The timer can be null because the test calls Write itself and never Run.
  Writer w(logger, std::make_shared<Store>(ch), socket_, nullptr);
  ch->Send(snapshot("RAM", 42, true));
  std::this_thread::sleep_for(50ms);
  w.Write();
  // Write returns nothing and logs each failure, so an empty log means the post was answered with
  // 200.
  EXPECT_TRUE(logger->Messages().empty()) << ::testing::PrintToString(logger->Messages());
  const std::string kept = util::testing::ReadFile(tmp_ / "data/samples.jsonl");
  EXPECT_THAT(kept, HasSubstr(R"({"data":[{"name":"used","value":42.0}],"scope":"system-RAM")"));
}

TEST(MonitorWriter, AStatusOtherThan200IsLoggedPerSnapshot) {
  TempDir tmp;
  const std::string path = tmp / "m.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr was zeroed and at most one byte less than the array is copied, so the path stays
  // terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before the writer connects, so a connection can queue until the thread
  // accepts it.
  ASSERT_EQ(::listen(fd, 4), 0);
  std::atomic<int> served{0};
  std::thread server([&] {
    // Two rounds, one for each snapshot sent below; with fewer requests accept would block and the
    // join would hang.
    for (int i = 0; i < 2; i++) {
      const int c = ::accept(fd, nullptr, nullptr);
      char buf[4096];
      (void)!::read(c, buf, sizeof buf);
      const std::string r = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(c, r.data(), r.size());
      ::close(c);
      served++;
    }
  });
  auto logger = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  auto ch = metrics::events::NewEventChannel();
  Writer w(logger, std::make_shared<Store>(ch), path, nullptr);
  ch->Send(snapshot("a", 1, false));
  ch->Send(snapshot("b", 2, false));
  std::this_thread::sleep_for(50ms);
  w.Write();
  server.join();
  ::close(fd);
  auto logged = logger->Messages();
  ASSERT_EQ(logged.size(), 2u) << ::testing::PrintToString(logged);
  // The scope is cut after "system-" because either snapshot may be posted first.
  EXPECT_THAT(logged[0], HasSubstr("Error writing metrics: Invalid HTTP status code (500) from monitor when writing "
                                   "data: {Scope:system-"));
}

TEST(MonitorManager, AHelperThatExitsAtOnceIsRestartedAfterGrowingDelaysUntilTheContextEnds) {
  TempDir tmp;
  const std::string script = tmp / "quick-exit";
  // Prints its argument count to stdout and the number of HALYARD_ variables to stderr, so both
  // pumps are checked, then exits with 3 to count as a failed run.
  util::testing::WriteFile(script, "#!/bin/sh\necho \"args $#\"\nenv | grep -c '^HALYARD_' >&2\nexit 3\n", 0755);
  auto made = config::NewDefaultConfiguration();
  ASSERT_TRUE(made);
  std::shared_ptr<config::Configuration> cfg = *made;
  cfg->Metrics.User = "root";
  // The "run" directory is never made: Setup accepts a missing directory when the setting names
  // it.
  cfg->Metrics.DomainSocketDeprecated = tmp / "run/corvel.sock";
  cfg->Server.RemoveHalyardEnvVars = true;
  ::setenv("HALYARD_TEST_SECRET", "1", 1);
  auto logger = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  // Five restarts wait 50 + 100 + 150 + 200 + 200 = 700 ms in total, which leaves about half of
  // the 1500 ms below for starting processes.
  Manager m(logger, zqlog::NewDebugLogger(0), cfg, {script, {0ms, 50ms, 100ms, 150ms, 200ms}});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread run([&, ctx = ctx] { m.Run(ctx); });
  std::this_thread::sleep_for(1500ms);
  cancel();
  run.join();
  ::unsetenv("HALYARD_TEST_SECRET");
  const auto logged = logger->Messages();
  std::vector<std::string> delays;
  for (const auto& l : logged) {
    if (l.starts_with("Metrics process will restart in")) delays.push_back(l);
  }
  ASSERT_GE(delays.size(), 5u) << ::testing::PrintToString(logged);
  EXPECT_EQ(delays[0], "Metrics process will restart in 0.05 seconds.");
  EXPECT_EQ(delays[1], "Metrics process will restart in 0.1 seconds.");
  EXPECT_EQ(delays[3], "Metrics process will restart in 0.2 seconds.");
  // The fourth and fifth short runs both get the last entry, 200 ms, as the index stops at 4.
  EXPECT_EQ(delays[4], "Metrics process will restart in 0.2 seconds.");
  EXPECT_THAT(logged, Contains("args 14"));
  EXPECT_THAT(logged, Contains("0"));  // no HALYARD_ variable reached it
  EXPECT_THAT(logged, Contains(HasSubstr("Metrics process exited with error: ")));
  // The cancel may arrive during a run or during a delay, and each ends the loop with its own
  // message.
  EXPECT_THAT(logged, Contains(::testing::AnyOf("Leaving metrics run loop.", "Metrics process run loop complete.")));
}

}  // namespace
}  // namespace halyard::monitor
