// Session pings against loopback HTTP servers and real job rows, the ping
// loop's timing with a scripted pinger, and the token file as root.
#include "job/session/service.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "auth/jwt/tokens.h"
#include "job/jogger/jogger.h"
#include "job/session/token_refresher.h"
#include "otel/api/baggage.h"
#include "otel/api/metric.h"
#include "otel/api/testing/recording.h"
#include "otel/metrics/testing/recorders.h"
#include "store/job_metrics.h"
#include "store/testing/job_test_fixture.h"
#include "util/fmt.h"
#include "util/testing/fs.h"
#include "util/testing/net.h"

namespace halyard::job::session {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Collects formatted lines as "LEVEL message".
class LineSink final : public jogger::ListeningLogger {
 public:
  // The copy shares the line store, so what a derived logger writes shows up in the original sink.
  // New fields go before older ones: adding b=2 to a sink with "a=1 " gives "b=2 a=1 ".
  std::shared_ptr<jogger::ListeningLogger> WithFields(const zqlog::Fields& fields) override {
    auto copy = std::make_shared<LineSink>();
    copy->shared_ = shared_;
    for (const auto& [k, v] : fields) copy->prefix_ += k + "=" + Sprintf("%v", v) + " ";
    copy->prefix_ += prefix_;
    return copy;
  }
  // Lines look like "warning job.key=KEY Session service failed ...". The lock is needed because
  // the service logs from its own task while the test reads.
  void Logv(zqlog::Level level, std::string_view format, std::span<const Value> args) override {
    std::lock_guard lock(shared_->m);
    shared_->lines.push_back(std::string(zqlog::LevelWord(level)) + " " + prefix_ + VSprintf(format, args));
  }
  void LogvCtx(const Context&, zqlog::Level level, std::string_view format, std::span<const Value> args) override {
    Logv(level, format, args);
  }
  // Returns a copy made under the lock, so callers can walk it while logging goes on.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(shared_->m);
    return shared_->lines;
  }
  bool Has(std::string_view text) const {
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  struct state {
    std::mutex m;
    std::vector<std::string> lines;
  };
  // Held by pointer so that copies made by WithFields append to the same list; prefix_ stays
  // private to each copy.
  std::shared_ptr<state> shared_ = std::make_shared<state>();
  std::string prefix_;
};

// An HTTP server on loopback answering every request with one fixed reply,
// or holding connections open without a word while silent is set.
class FixedServer {
 public:
  // The system picks a free port, which is read back afterwards. The thread starts last, once the
  // descriptor it polls is set.
  explicit FixedServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = util::testing::ListenLoopback(0);
    port_ = util::testing::LocalPort(fd_);
    thread_ = std::thread([this] { serve(); });
  }
  // The descriptor is closed after the join, so the thread never polls a closed one. The join can
  // take a while if a connection is being held or read at that moment.
  ~FixedServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  int Requests() const { return requests_; }
  // Flipped by the test while the server thread runs, hence atomic. It is read once per
  // connection, after the request has come in.
  std::atomic<bool> silent{false};

 private:
  // Serves one connection at a time and closes it after the reply.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop notice stop_ even when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char buf[2048];
      std::string req;
      // Reads up to the blank line that ends the headers, which is the whole of a GET. A client
      // that stays quiet for 2 s or hangs up ends the reading early.
      while (req.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // Counts before answering and even when the request was cut short, so a test expecting 0
      // also notices a bare connection.
      ++requests_;
      // Holds the connection for at most 1.5 s; the client closing it makes the descriptor
      // readable and ends the wait sooner. Either way it is closed without a reply.
      if (silent) {
        pollfd q{c, POLLIN, 0};
        ::poll(&q, 1, 1500);
      } else {
        (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
};

// The length is taken from the body, so the client knows where the answer ends: "{}" is announced
// as 2 bytes.
std::string Reply(int status, const std::string& body) {
  return Sprintf("HTTP/1.1 %d X\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s", status,
                 body.size(), body);
}

// Carries each key the parser knows with a value of its type, so it fits as the good answer
// throughout.
const std::string kPingBody =
    R"({"child_process_pid":42,"child_process_start_time_seconds":1700000000,)"
    R"("child_process_measurement_time_seconds":1700000100,"child_process_idle_expiry_time_seconds":0,)"
    R"("child_process_cpu_seconds_total":1.5,"child_process_cpu_recent_fraction_used":0.25,)"
    R"("child_process_resident_memory_bytes":1048576})";

TEST(ParsePingPayload, AcceptsOnlyThePayloadKeysWithTheirTypes) {
  // The added newline shows that white space after the object is accepted.
  auto ok = ParsePingPayload(kPingBody + "\n");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Pid, 42);
  EXPECT_EQ(ok->MeasurementTimeSeconds, 1700000100);
  EXPECT_DOUBLE_EQ(ok->CPURecentFractionUsed, 0.25);
  EXPECT_EQ(ok->ResidentMemoryBytes, 1048576u);

  // Each body fails at a different check: an unknown key, a string for an integer, a negative
  // number for the unsigned field, valid JSON that is not an object, and text that is not JSON.
  struct Case {
    std::string body;
    std::string message;
  } bad[] = {
      {R"({"child_process_pid":1,"extra":true})", "Ping JSON could not be parsed: unknown field \"extra\""},
      {R"({"child_process_pid":"1"})",
       "Ping JSON could not be parsed: value of \"child_process_pid\" is not a suitable integer"},
      {R"({"child_process_resident_memory_bytes":-1})",
       "Ping JSON could not be parsed: value of \"child_process_resident_memory_bytes\" is not a suitable integer"},
      {"[1]", "Ping JSON could not be parsed: not a JSON object"},
      {"{", "Ping JSON could not be parsed: invalid JSON"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.body);
    auto r = ParsePingPayload(c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST(Pinger, CountsOtherStatusesAndExtraKeysAsFailures) {
  struct Case {
    std::string reply;
    std::string message;  // empty: success
  } cases[] = {
      {Reply(200, kPingBody), ""},
      {"HTTP/1.1 204 No Content\r\n\r\n", "Ping received unsuccessful status: 204"},
      {Reply(200, R"({"child_process_pid":1,"unexpected":2})"),
       "Ping JSON could not be parsed: unknown field \"unexpected\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // The reply is fixed per server, so each case starts its own.
    FixedServer server(c.reply);
    // No CA is given because the address is plain http.
    auto r = NewPinger(nullptr, false, "127.0.0.1", server.Port())->Ping(Context::Background());
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Pid, 42);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.message);
    }
  }
}

// Answers from a script; records when each ping ran.
class ScriptedPinger final : public Pinger {
 public:
  // succeeds gets the number of the ping, counted from 1, and decides whether that ping is good.
  ScriptedPinger(Duration takes, std::function<bool(int)> succeeds) : takes_(takes), succeeds_(std::move(succeeds)) {}
  Result<PingPayload> Ping(const Context& ctx) override {
    // A count above 1 means that a second ping entered before the first had left; the flag then
    // stays set for the test to read.
    if (++running_ > 1) overlapped_ = true;
    auto start = Steady::now();
    // Stands in for the duration of a request and returns early, with true, when the context ends.
    bool cancelled = ctx.Wait(takes_);
    auto end = Steady::now();
    --running_;
    std::lock_guard lock(m_);
    // Stored before the outcome is decided, so a cancelled ping has a span as well; tests
    // comparing spans with recorded pings must allow for that one.
    spans_.push_back({start, end});
    if (cancelled) return Unexpected(*ctx.Err());
    if (!succeeds_(static_cast<int>(spans_.size()))) return Unexpected(errors::New("connection refused"));
    return PingPayload{};
  }
  std::vector<std::pair<Steady::time_point, Steady::time_point>> Spans() {
    std::lock_guard lock(m_);
    return spans_;
  }
  bool Overlapped() const { return overlapped_; }

 private:
  Duration takes_;
  std::function<bool(int)> succeeds_;
  std::atomic<int> running_{0};
  std::atomic<bool> overlapped_{false};
  std::mutex m_;
  std::vector<std::pair<Steady::time_point, Steady::time_point>> spans_;
};

// Tallies outcomes without storing payloads. The tests read the two counters directly once the
// loop has returned.
class CountingRecorder final : public Recorder {
 public:
  void Record(const PingPayload&, int64_t, const std::optional<Error>& err) override {
    std::lock_guard lock(m_);
    (err ? failed : good)++;
  }
  std::mutex m_;
  int good = 0;
  int failed = 0;
};

TEST(Repeater, SlowPingsNeitherOverlapNorQueue) {
  // Each ping takes 2.5 intervals: the tick that falls due meanwhile is
  // taken at once, the others are dropped.
  auto pinger = std::make_shared<ScriptedPinger>(Duration(125ms), [](int) { return true; });
  auto recorder = std::make_shared<CountingRecorder>();
  // 900 ms hold seven full pings of 125 ms, up to 875 ms, and an eighth that is cut off. That
  // gives the upper bound of 8; the lower bound of 5 leaves room for a slow machine.
  auto [ctx, cancel] = WithTimeout(Context::Background(), Duration(900ms));
  Status st = NewRepeater(pinger, recorder, std::make_shared<otel::metrics::NoOpConnCounter>())
                  ->Ping(ctx, Duration(50ms), Duration(0));
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrDeadlineExceeded)) << st.error().Message();
  EXPECT_FALSE(pinger->Overlapped());
  auto spans = pinger->Spans();
  ASSERT_GE(spans.size(), 5u);
  EXPECT_LE(spans.size(), 8u);
  for (size_t i = 1; i < spans.size(); ++i) {
    // The first ping ends at 125 ms. Waiting for the next tick at 150 ms would leave a gap of 25
    // ms, so a limit of 20 ms tells the two behaviours apart.
    EXPECT_LT(spans[i].first - spans[i - 1].second, 20ms) << "ping " << i << " waited for a later tick";
  }
  // The cancelled last ping is not recorded.
  EXPECT_EQ(recorder->good, static_cast<int>(spans.size()) - 1);
}

TEST(Repeater, IdleLimitEndsTheLoopAfterTheLastGoodPing) {
  // Two good pings, then only failures.
  auto pinger = std::make_shared<ScriptedPinger>(Duration(1ms), [](int n) { return n <= 2; });
  auto recorder = std::make_shared<CountingRecorder>();
  auto start = Steady::now();
  Status st = NewRepeater(pinger, recorder, std::make_shared<otel::metrics::NoOpConnCounter>())
                  ->Ping(Context::Background(), Duration(40ms), Duration(300ms));
  auto elapsed = Steady::now() - start;
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrIdleTimeout));
  // The message carries the time really passed, a little over 300 ms, so only its first digit is
  // fixed.
  EXPECT_TRUE(st.error().Message().starts_with("session idle timeout exceeded: no successful ping for 3"))
      << st.error().Message();
  // The second ping went out at about 40 ms; the limit counts from there.
  EXPECT_GE(elapsed, 330ms);
  EXPECT_LT(elapsed, 600ms);
  EXPECT_EQ(recorder->good, 2);
  // After the second good ping at about 40 ms, failures come at 80, 120 and so on up to 320 ms,
  // seven in all before the limit near 340 ms; 5 allows for delays.
  EXPECT_GE(recorder->failed, 5);
}

TEST(Repeater, NoIdleLimitPingsUntilTheContextEnds) {
  auto pinger = std::make_shared<ScriptedPinger>(Duration(1ms), [](int) { return false; });
  auto recorder = std::make_shared<CountingRecorder>();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread stopper([cancel = cancel] {
    // Room for about 20 ticks of 20 ms, of which the test asks for 10 failures.
    std::this_thread::sleep_for(400ms);
    cancel();
  });
  Status st = NewRepeater(pinger, recorder, std::make_shared<otel::metrics::NoOpConnCounter>())
                  ->Ping(ctx, Duration(20ms), Duration(0));
  // Joined before the first ASSERT, which may leave the function: destroying a thread that is
  // still joinable ends the process.
  stopper.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrCanceled));
  EXPECT_GE(recorder->failed, 10);
}

class RecorderTest : public store::testing::JobStoreTest {};

TEST_P(RecorderTest, GoodPingsRenewTheHeartbeatAndTheOneMetricsRow) {
  auto job = MakeJob(MakeApp("pinged"), store::JobStatus::JobStatusActive);
  auto sink = std::make_shared<LineSink>();
  auto debug = std::make_shared<zqlog::DebugLogger>(zqlog::DefaultLogger(), kJobSessionRegion);
  auto rec = NewDBRecorder(sink, debug, store_, job.Id, std::make_shared<otel::metrics::NoOpMetricsWriter>(),
                           std::make_shared<otel::metrics::NoOpConnCounter>());

  // Sets the heartbeat 600 s into the past, so a renewal is plain to see: the value reads below
  // -590 if untouched and above -5 if renewed.
  SetDbTime("jobs", "last_heartbeat_time", job.Id, -600);
  rec->Record(PingPayload{}, 0, errors::New("connection refused"));
  EXPECT_LT(DbSecondsUntil("jobs", "last_heartbeat_time", job.Id), -590) << "a failed ping renews nothing";

  PingPayload p;
  p.Pid = 7;
  // Without a measurement time the ping still proves the helper alive: the heartbeat moves, but no
  // metrics row appears.
  p.MeasurementTimeSeconds = 0;
  rec->Record(p, 0, std::nullopt);
  EXPECT_GT(DbSecondsUntil("jobs", "last_heartbeat_time", job.Id), -5);
  EXPECT_FALSE(store::GetMetricsForJob(*store_, job.Id)) << "no sample without a measurement time";

  p.MeasurementTimeSeconds = 1700000000;
  p.CPURecentFractionUsed = 0.5;
  p.ResidentMemoryBytes = 4096;
  // This first sample finds no row and creates it; the next one, 10 s later, updates the same row.
  // The count of 1 below and the newer values confirm both paths.
  rec->Record(p, 0, std::nullopt);
  p.MeasurementTimeSeconds = 1700000010;
  p.ResidentMemoryBytes = 8192;
  rec->Record(p, 0, std::nullopt);
  auto m = store::GetMetricsForJob(*store_, job.Id);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Mem, 8192);
  EXPECT_DOUBLE_EQ(m->CPU, 0.5);
  EXPECT_EQ(m->Timestamp, std::chrono::system_clock::time_point(std::chrono::seconds(1700000010)));
  EXPECT_EQ(Count(Sprintf("SELECT COUNT(*) FROM job_metrics WHERE job_id = %d", job.Id)), 1);
  // Neither the failed ping, which goes to the debug logger, nor the missing row that led to the
  // insert may reach the job's log.
  EXPECT_TRUE(sink->Lines().empty()) << sink->Lines()[0];
}

TEST_P(RecorderTest, AMissingRowIsLoggedAndStopsTheRecording) {
  auto sink = std::make_shared<LineSink>();
  auto debug = std::make_shared<zqlog::DebugLogger>(zqlog::DefaultLogger(), kJobSessionRegion);
  // No job has this id, so already the heartbeat update fails.
  auto rec = NewDBRecorder(sink, debug, store_, 999999, std::make_shared<otel::metrics::NoOpMetricsWriter>(),
                           std::make_shared<otel::metrics::NoOpConnCounter>());
  PingPayload p;
  p.MeasurementTimeSeconds = 1700000000;
  rec->Record(p, 0, std::nullopt);
  auto lines = sink->Lines();
  // One line, since recording stops at the heartbeat; no metrics row may be written for a job that
  // does not exist.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("error session db error: ")) << lines[0];
  EXPECT_EQ(Count("SELECT COUNT(*) FROM job_metrics"), 0);
}

HALYARD_INSTANTIATE_BACKENDS(RecorderTest);

// A session host-porter with a fixed address.
class FixedHostPorter final : public hostport::HostPorter {
 public:
  explicit FixedHostPorter(int port) : port_(port) {}
  // Answers at once whatever the id or deadline, so practically all of InitTimeout is left for the
  // connection attempts.
  Result<util::HostPort> DialHostPort(std::string_view, hostport::Deadline) override {
    return util::HostPort{"127.0.0.1", port_};
  }
  Result<util::HostPort> ListenHostPort() override { return util::HostPort{"127.0.0.1", port_}; }

 private:
  int port_;
};

class ServiceTest : public store::testing::JobStoreTest {
 protected:
  // Run accepts a LineSink directly, but RunAsync wants a jogger::Logger; this builds one that
  // passes its lines on to the sink through a listener.
  std::shared_ptr<jogger::Logger> JobLog(const std::shared_ptr<LineSink>& sink) {
    auto log = jogger::NewLogger();
    log->AddListener(jogger::NewListener(sink, {"system"}));
    return log;
  }
  // Short times keep the tests quick: a ping every 50 ms and 600 ms to get a first answer. The
  // null writer and counter become no-ops in the constructor.
  Service NewTestService(Duration idle) {
    Service s(store_, nullptr, Duration(50ms), idle, nullptr, nullptr);
    s.InitTimeout = Duration(600ms);
    return s;
  }
};

TEST_P(ServiceTest, AnEndedContextSendsNothing) {
  FixedServer server(Reply(200, kPingBody));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto sink = std::make_shared<LineSink>();
  Status st = NewTestService(Duration(0)).Run(ctx, sink, 1, std::make_shared<FixedHostPorter>(server.Port()), "x");
  EXPECT_TRUE(st);
  // Twice the ping interval, so a ping sent by mistake would have time to arrive and be counted.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.Requests(), 0);
  // The ended context is noticed before the first log line, so the sink must stay empty too.
  EXPECT_TRUE(sink->Lines().empty());
}

TEST_P(ServiceTest, RunAsyncWarnsAndCancelsTheJobContext) {
  auto job = MakeJob(MakeApp("silent"), store::JobStatus::JobStatusActive);
  otel::metrics::testing::InstallRecorders();
  auto meters = std::make_shared<otel::api::testing::RecordingMeterProvider>();
  // Meters are process-wide, so the recording provider is installed before the runs and removed at
  // the end.
  otel::api::SetMeterProvider(meters);

  struct Case {
    const char* name;
    bool helperListens;
    // The start of the expected line; the idle message goes on with a duration that differs from
    // run to run.
    std::string warning;
  } cases[] = {
      {"helper goes silent", true,
       "warning job.key=KEY Applications.ContentSessionUnavailableTimeout exceeded, cancelling job context: "
       "session idle timeout exceeded: no successful ping for "},
      {"helper never answers", false,
       "warning job.key=KEY Session service failed, cancelling job context: Connection attempts were not successful "
       "before timeout was reached."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = std::make_unique<FixedServer>(Reply(200, kPingBody));
    int port = server->Port();
    // Taking the server down after reading its port leaves an address where nothing listens, so
    // each attempt fails until InitTimeout is over.
    if (!c.helperListens) server.reset();
    auto sink = std::make_shared<LineSink>();
    // RunAsync takes the label of the time-out counter from this baggage member.
    auto [jobCtx, cancelJob] = WithCancel(otel::api::ContextWithBaggage(Context::Background(), {{"contentGuid", "g-1"}}));
    // The service is a temporary that dies at the end of this statement, while the task goes on
    // with its own copy.
    auto done = NewTestService(Duration(300ms))
                    .RunAsync(jobCtx, cancelJob, JobLog(sink), job.Id, "KEY", std::make_shared<FixedHostPorter>(port),
                              "native-job");
    if (server) {
      // Lets the connection succeed and a few pings get through first, so that the run ends by the
      // idle limit and not while connecting.
      std::this_thread::sleep_for(200ms);
      server->silent = true;
    }
    // The 300 ms limit is noticed once the held ping returns, which the server allows after 1.5 s
    // at the latest; 5 s leave a wide margin.
    ASSERT_TRUE(jobCtx.Wait(Duration(5s))) << "job context not cancelled";
    // The promise is fulfilled just after the cancel, so the end of the context alone does not
    // mean the task is done.
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
    EXPECT_TRUE(sink->Has(c.warning)) << ::testing::PrintToString(sink->Lines());
  }
  // One, although two runs failed: only the idle end counts as a job time-out.
  EXPECT_EQ(meters->Sum("job.timeout", {otel::api::StringAttr("content.guid", "g-1")}), 1);
  otel::api::SetMeterProvider(nullptr);
}

HALYARD_INSTANTIATE_BACKENDS(ServiceTest);

class TokenFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Giving a directory to another account needs root, so the tests are skipped for anyone else.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    const passwd* pw = ::getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    jobDir_ = dir_ / "job";
    std::filesystem::create_directory(jobDir_);
    // WriteTokenFile is told only the directory, not an account; the tests expect what it creates
    // to belong to this directory's owner.
    ASSERT_EQ(::chown(jobDir_.c_str(), uid_, gid_), 0);
  }
  util::testing::TempDir dir_;
  std::string jobDir_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

TEST_F(TokenFileTest, TokenIsReplacedWholeAndOwnedByTheJobAccount) {
  ASSERT_TRUE(WriteTokenFile(jobDir_, "first-token"));
  // Shorter than the first token: written over it in place without truncation, the file would read
  // "secondtoken".
  ASSERT_TRUE(WriteTokenFile(jobDir_, "second"));
  const std::string file = jobDir_ + "/.halyard/session-token";
  EXPECT_EQ(util::testing::ReadFile(file), "second");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky, so
  // none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, uid_);
  EXPECT_EQ(st.st_gid, gid_);
  ASSERT_EQ(::stat((jobDir_ + "/.halyard").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, uid_);
  // The temporary file must be gone after a successful write as well.
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
}

TEST_F(TokenFileTest, AFailedRenameKeepsTheOldTokenAndRemovesTheTemporaryFile) {
  // A non-empty directory under the token's name cannot be renamed over.
  std::filesystem::create_directories(jobDir_ + "/.halyard/session-token/x");
  // The new token can be written to the temporary file, but the final rename fails, which is the
  // step under test.
  Status st = WriteTokenFile(jobDir_, "new");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to rename temp file: ")) << st.error().Message();
  EXPECT_FALSE(std::filesystem::exists(jobDir_ + "/.halyard/session-token.tmp"));
}

TEST_F(TokenFileTest, APlantedLinkIsNotFollowed) {
  util::testing::TempDir elsewhere;
  // The link sits where the token directory belongs. The write has to fail at that step, and the
  // target must stay empty, showing that nothing was created through the link.
  std::filesystem::create_directory_symlink(elsewhere.path(), jobDir_ + "/.halyard");
  Status st = WriteTokenFile(jobDir_, "token");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("failed to create token directory: ")) << st.error().Message();
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

// Hands out "token-1", "token-2", ... while ok; fails otherwise.
class CountingCreator final : public auth::jwt::ContentSessionTokenCreator {
 public:
  Result<auth::jwt::ContentSessionToken> Create(std::string_view, int64_t, std::string_view) override {
    return Unexpected(errors::New("unused"));
  }
  Result<auth::jwt::ContentSessionToken> CreateWithExpiry(std::string_view subject, int64_t, std::string_view,
                                                          auth::jwt::Lifetime lifetime) override {
    // Runs on each refresh as well as on the first token. The 1 s handed to TokenRefresher must
    // arrive here as the token's lifetime.
    EXPECT_EQ(subject, "guid-9");
    EXPECT_EQ(lifetime, std::chrono::seconds(1));
    // A failing call does not advance n, so the numbers count issued tokens, not attempts.
    if (!ok) return Unexpected(errors::New("no signing key"));
    return auth::jwt::ContentSessionToken{Sprintf("token-%d", ++n)};
  }
  Result<auth::jwt::ContentSessionToken> CreateWorkloadToken(std::string_view, std::string_view, int64_t,
                                                             std::string_view, auth::jwt::Lifetime) override {
    return Unexpected(errors::New("unused"));
  }
  // Changed by the test while the refresher works in the background, hence atomic.
  std::atomic<bool> ok{true};
  std::atomic<int> n{0};
};

TEST_F(TokenFileTest, RefresherWritesAtOnceThenOnEveryTickUntilTheContextEnds) {
  auto creator = std::make_shared<CountingCreator>();
  auto sink = std::make_shared<LineSink>();
  const std::string file = jobDir_ + "/.halyard/session-token";
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    TokenRefresher refresher(sink, creator, jobDir_, 9, "guid-9", "KEY", Duration(1s));
    ASSERT_TRUE(refresher.Run(ctx));
    // Read without any wait: Run must have written the first token before it returns.
    EXPECT_EQ(util::testing::ReadFile(file), "token-1");
    // Passes the tick at 1 s and stays well clear of the one at 2 s, so exactly one refresh is
    // expected.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(util::testing::ReadFile(file), "token-2");
    creator->ok = false;
    // Moves from about 1.2 s to 2.2 s, across the tick at 2 s, which now fails and must leave
    // "token-2" in place.
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(util::testing::ReadFile(file), "token-2") << "a failed refresh keeps the previous token";
    // The scope ends right after the cancel, so the refresher is destroyed before the log is
    // checked for its stop line.
    cancel();
  }
  EXPECT_TRUE(sink->Has("info Starting content session token refresher (interval: 1s)"));
  EXPECT_TRUE(sink->Has("warning Failed to refresh content session token for job KEY (app 9): failed to create token: "
                        "no signing key"));
  EXPECT_TRUE(sink->Has("info Stopping content session token refresher"));

  // The creator still fails here. A first token that cannot be made is returned as an error by
  // Run, whereas a later failure is only logged as a warning.
  TokenRefresher failing(sink, creator, jobDir_, 9, "guid-9", "KEY", Duration(1s));
  Status st = failing.Run(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to write initial token: failed to create token: no signing key");
}

}  // namespace
}  // namespace halyard::job::session
