// Native jobs for real: the built in-session helper in a temporary
// installation root, /bin/sh children, job rows on both databases and pings
// over loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "job/jogger/jogger.h"
#include "job/manager.h"
#include "job/session/payload.h"
#include "job/session/service.h"
#include "store/testing/job_test_fixture.h"
#include "util/capture.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"
#include "util/testing/built_program.h"
#include "util/testing/fs.h"

namespace halyard::job {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

const std::string kKey(32, 'P');

// Never destroyed: the exit handler removes it after static destructors.
const std::string& InstallRoot() {
  static const std::string& root = *new const std::string([] {
    std::string tmpl = (fs::temp_directory_path() / "halyard-jobs-root-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    fs::create_directories(tmpl + "/ext");
    fs::copy_file(HALYARD_SESSION_BINARY, tmpl + "/ext/halyard-session");
    ::chmod((tmpl + "/ext/halyard-session").c_str(), 0755);
    std::atexit([] { fs::remove_all(InstallRoot()); });
    return tmpl;
  }());
  return root;
}

class bufWriter final : public io::Writer {
 public:
  io::IOResult Write(std::string_view p) override {
    buf.Append(p);
    return {p.size(), std::nullopt};
  }
  util::SyncBuffer buf;
};

// The helper's stdin document: PATH sealed with the payload key.
std::string Payload() {
  session::InputPayload p;
  p.Environment.emplace();
  p.Environment->push_back({"PATH", session::NewEncrypter(kKey).value()->Encrypt("/usr/bin:/bin").value()});
  return p.JSON();
}

// The job runs `env` with the helper's prefix and then args.
launcher::Job ShellJob(std::vector<std::string> args, std::string command = "/usr/bin/env") {
  launcher::Job j;
  j.Command = std::move(command);
  j.User = "root";
  j.Args = std::move(args);
  j.Stdin = Payload();
  j.Environment = launcher::EnvironmentValuesFromPairs({"PATH=/usr/bin:/bin"});
  return j;
}

std::vector<std::string> Sh(const std::string& script) {
  return {std::string(kSessionPlaceholder), "/bin/sh", "-c", script};
}

class NativeJobIntegration : public store::testing::JobStoreTest {
 protected:
  void SetUp() override {
    JobStoreTest::SetUp();
    jobsDir_ = TempDir() + "/jobs";
    app_ = MakeApp("native");
    settings_.NodeName = "node-a";
    settings_.InstallRoot = InstallRoot();
    settings_.SessionPayloadKey = kKey;
    settings_.PingFrequency = Duration(200ms);
    settings_.IdleTimeout = Duration(0);
    settings_.InitTimeout = Duration(10s);
    settings_.PidWait = Duration(2s);
    settings_.Applications.RuntimeSessionGrace = config::Duration(Duration(1s));
  }

  std::shared_ptr<Manager> NewTestManager() { return NewManager(store_, nullptr, jobsDir_, settings_); }

  struct Launched {
    Result<std::shared_ptr<Job>> job;
    std::string dir;
    std::string key;
    std::shared_ptr<bufWriter> out = std::make_shared<bufWriter>();
  };

  Launched Launch(const std::shared_ptr<Manager>& m, const launcher::Job& theJob) {
    Launched l{Unexpected(errors::New("not launched")), "", ""};
    l.key = Sprintf("K%015d", ++serial_);
    l.dir = Sprintf("%s/%d/%s", jobsDir_, app_, l.key);
    fs::create_directories(l.dir);
    l.job = m->Launch("guid-1", app_, store::storetypes::VariantId(3), store::storetypes::BundleId(4),
                      store::storetypes::JobKey(l.key), store::storetypes::JobSecret("s"), l.dir, l.dir,
                      jobtag::Tag(jobtag::RunApp), nlohmann::json{{"a", 1}}, theJob, l.out, l.out, {});
    return l;
  }

  store::JobRecord Row(const std::string& key) {
    auto r = store::GetJobByKeyAndAppId(*store_, app_, store::storetypes::JobKey(key));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : store::JobRecord{};
  }

  std::string jobsDir_;
  int64_t app_ = 0;
  int serial_ = 0;
  ManagerSettings settings_;
};

TEST_P(NativeJobIntegration, ARunRecordsBothIdsPingsAndStampedOutput) {
  auto m = NewTestManager();
  auto l = Launch(m, ShellJob(Sh("echo hello; echo oops >&2; sleep 1.5")));
  ASSERT_TRUE(l.job) << l.job.error().Message();
  auto& job = *l.job;

  auto row = Row(l.key);
  EXPECT_EQ(row.Status, store::JobStatus::JobStatusActive);
  ASSERT_TRUE(row.PPid.Valid);
  EXPECT_EQ(row.PPid.Int64, job->PPid());
  EXPECT_GT(row.Pid, 0);
  EXPECT_NE(row.Pid, row.PPid.Int64);
  EXPECT_EQ(job->Pid(), row.Pid);
  EXPECT_EQ(row.HostName.String, "node-a");
  EXPECT_EQ(row.RunAs.String, "root");
  EXPECT_EQ(job->Duration(), Duration(-1s));
  EXPECT_EQ(job->ExitCode(), -1);
  nlohmann::json attachment;
  ASSERT_TRUE(job->GetAttachment(attachment));
  EXPECT_EQ(attachment, (nlohmann::json{{"a", 1}}));

  SetDbTime("jobs", "last_heartbeat_time", row.Id, -600);
  std::this_thread::sleep_for(700ms);
  EXPECT_GT(DbSecondsUntil("jobs", "last_heartbeat_time", row.Id), -5) << "pings did not move the heartbeat";

  ASSERT_TRUE(job->Wait());
  EXPECT_EQ(job->ExitCode(), 0);
  EXPECT_TRUE(job->Exited());
  EXPECT_GT(job->Duration(), Duration(1s));
  ASSERT_TRUE(job->Close());

  row = Row(l.key);
  EXPECT_EQ(row.Status, store::JobStatus::JobStatusFinalized);
  EXPECT_EQ(row.ExitCode.Int64, 0);
  EXPECT_TRUE(row.EndTime.Valid);

  const std::string stdoutText = util::testing::ReadFile(l.dir + "/job.stdout");
  EXPECT_TRUE(std::regex_search(stdoutText, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{9} hello$)",
                                                       std::regex::multiline)))
      << stdoutText;
  auto details = m->GetAppJob(app_, l.key);
  ASSERT_TRUE(details) << details.error().Message();
  EXPECT_TRUE(details->Finalized);
  EXPECT_NE(details->Stdout.find("hello"), std::string::npos) << details->Stdout;
  EXPECT_NE(details->Stderr.find("oops"), std::string::npos) << details->Stderr;
  EXPECT_EQ(details->PPid, row.PPid.Int64);
}

TEST_P(NativeJobIntegration, LaunchPaths) {
  auto m = NewTestManager();
  struct Case {
    const char* name;
    launcher::Job job;
    std::string launchError;  // empty: the launch returns the job
    int exitCode;             // of Wait
    bool pidRecorded;
    Duration atLeast, below;  // how long the launch takes
  } cases[] = {
      {"no placeholder", ShellJob({"/bin/true"}), "could not inject session arguments", 0, false, Duration(0),
       Duration(2s)},
      {"cannot start", ShellJob(Sh("true"), "/nonexistent/program"),
       "fork/exec /nonexistent/program: no such file or directory", 0, false, Duration(0), Duration(2s)},
      {"second placeholder literal",
       ShellJob({std::string(kSessionPlaceholder), "/bin/echo", std::string(kSessionPlaceholder)}), "", 0, true,
       Duration(0), Duration(2s)},
      {"descriptor 3 closed early", ShellJob({"-c", "exec 3>&-; exec sleep 30", std::string(kSessionPlaceholder)},
                                             "/bin/sh"),
       "", 137, false, Duration(0), Duration(1s)},
      {"nothing on descriptor 3", ShellJob({"-c", "exec sleep 30", std::string(kSessionPlaceholder)}, "/bin/sh"),
       "", 137, false, Duration(2s), Duration(4s)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = Steady::now();
    auto l = Launch(m, c.job);
    auto took = Steady::now() - start;
    EXPECT_GE(took, c.atLeast.chrono());
    EXPECT_LT(took, c.below.chrono());
    auto row = Row(l.key);
    if (!c.launchError.empty()) {
      ASSERT_FALSE(l.job);
      EXPECT_EQ(l.job.error().Message(), c.launchError);
      EXPECT_EQ(row.Status, store::JobStatus::JobStatusFinalized);
      EXPECT_TRUE(row.EndTime.Valid);
      EXPECT_EQ(row.Error.String, c.launchError);
      EXPECT_FALSE(row.PPid.Valid);
      EXPECT_FALSE(fs::exists(l.dir)) << "the directory of a failed launch stays";
      continue;
    }
    ASSERT_TRUE(l.job) << l.job.error().Message();
    EXPECT_EQ(row.PPid.Valid, c.pidRecorded);
    (void)(*l.job)->Wait();
    EXPECT_EQ((*l.job)->ExitCode(), c.exitCode);
    ASSERT_TRUE((*l.job)->Close());
    EXPECT_EQ(Row(l.key).ExitCode.Int64, c.exitCode);
    if (std::string(c.name) == "second placeholder literal") {
      EXPECT_NE(util::testing::ReadFile(l.dir + "/job.stdout").find(" HALYARD_SESSION_PLACEHOLDER"),
                std::string::npos);
    }
  }
}

TEST_P(NativeJobIntegration, ARowThatCannotBeStoredRemovesTheDirectoryAndStartsNothing) {
  auto m = NewManager(BrokenStore(), nullptr, jobsDir_, settings_);
  auto l = Launch(m, ShellJob(Sh("touch " + TempDir() + "/ran")));
  ASSERT_FALSE(l.job);
  EXPECT_EQ(l.job.error().Message(), "no statement expected");
  EXPECT_FALSE(fs::exists(l.dir));
  EXPECT_FALSE(fs::exists(TempDir() + "/ran"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM jobs"), 0);
}

TEST_P(NativeJobIntegration, StopAndKillEndWithTheirCodes) {
  auto m = NewTestManager();
  // The child ignores SIGINT: the helper kills it after its grace period.
  auto stopped = Launch(m, ShellJob(Sh("trap '' INT; echo ready; exec sleep 30")));
  ASSERT_TRUE(stopped.job) << stopped.job.error().Message();
  std::this_thread::sleep_for(500ms);
  auto start = Steady::now();
  ASSERT_TRUE((*stopped.job)->Stop());
  (void)(*stopped.job)->Wait();
  auto took = Steady::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 6s);
  EXPECT_NE((*stopped.job)->ExitCode(), -1);
  ASSERT_TRUE((*stopped.job)->Close());
  EXPECT_EQ(Row(stopped.key).ExitCode.Int64, (*stopped.job)->ExitCode());

  auto killed = Launch(m, ShellJob(Sh("exec sleep 30")));
  ASSERT_TRUE(killed.job) << killed.job.error().Message();
  ASSERT_TRUE((*killed.job)->Kill());
  (void)(*killed.job)->Wait();
  EXPECT_EQ((*killed.job)->ExitCode(), 137);
  EXPECT_FALSE((*killed.job)->Exited());
  ASSERT_TRUE((*killed.job)->Close());
  auto row = Row(killed.key);
  EXPECT_EQ(row.ExitCode.Int64, 137);
  EXPECT_EQ(row.Status, store::JobStatus::JobStatusFinalized);
  EXPECT_EQ((*killed.job)->Signal(SIGTERM).error().Message(), "os: process already finished");
}

// Collects warnings of a job log.
class WarnSink final : public jogger::ListeningLogger {
 public:
  std::shared_ptr<jogger::ListeningLogger> WithFields(const zqlog::Fields&) override { return shared_from(); }
  void Logv(zqlog::Level level, std::string_view format, std::span<const Value> args) override {
    if (level == zqlog::Level::Warn) lines_->Append(VSprintf(format, args) + "\n");
  }
  void LogvCtx(const Context&, zqlog::Level level, std::string_view format, std::span<const Value> args) override {
    Logv(level, format, args);
  }
  std::string Text() const { return lines_->String(); }

 private:
  std::shared_ptr<jogger::ListeningLogger> shared_from() {
    auto s = std::make_shared<WarnSink>();
    s->lines_ = lines_;
    return s;
  }
  std::shared_ptr<util::SyncBuffer> lines_ = std::make_shared<util::SyncBuffer>();
};

class PortHostPorter final : public hostport::HostPorter {
 public:
  explicit PortHostPorter(int port) : port_(port) {}
  Result<util::HostPort> DialHostPort(std::string_view, hostport::Deadline) override {
    return util::HostPort{"127.0.0.1", port_};
  }
  Result<util::HostPort> ListenHostPort() override { return util::HostPort{"127.0.0.1", port_}; }

 private:
  int port_;
};

// The helper's listen port from its command line ("-a 127.0.0.1:PORT").
int HelperPort(int pid) {
  std::string cmdline = util::testing::ReadFile(Sprintf("/proc/%d/cmdline", pid));
  std::vector<std::string> args;
  for (size_t at = 0; at < cmdline.size();) {
    size_t end = cmdline.find('\0', at);
    args.push_back(cmdline.substr(at, end - at));
    at = end + 1;
  }
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-a") return std::stoi(args[i + 1].substr(args[i + 1].rfind(':') + 1));
  }
  return 0;
}

TEST_P(NativeJobIntegration, AStoppedHelperCancelsTheJobContextAfterTheIdleLimit) {
  auto m = NewTestManager();
  auto l = Launch(m, ShellJob(Sh("exec sleep 30")));
  ASSERT_TRUE(l.job) << l.job.error().Message();
  auto& job = *l.job;
  const int port = HelperPort(job->PPid());
  ASSERT_GT(port, 0);

  session::Service service(store_, nullptr, Duration(200ms), Duration(1s), nullptr, nullptr);
  auto sink = std::make_shared<WarnSink>();
  auto log = jogger::NewLogger();
  log->AddListener(jogger::NewListener(sink, {"system"}));
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto done = service.RunAsync(ctx, cancel, log, Row(l.key).Id, l.key, std::make_shared<PortHostPorter>(port),
                               "native-job");
  std::this_thread::sleep_for(600ms);
  ASSERT_FALSE(ctx.Done());
  ASSERT_EQ(::kill(job->PPid(), SIGSTOP), 0);
  // A stopped helper still accepts connections: the hanging ping runs out its
  // 5 s before the idle limit is seen.
  EXPECT_TRUE(ctx.Wait(Duration(9s)));
  EXPECT_EQ(done.wait_for(2s), std::future_status::ready);
  EXPECT_NE(sink->Text().find("Applications.ContentSessionUnavailableTimeout exceeded, cancelling job context: "
                              "session idle timeout exceeded: no successful ping for "),
            std::string::npos)
      << sink->Text();
  ASSERT_TRUE(job->Kill());
  (void)::kill(job->PPid(), SIGCONT);
  (void)job->Wait();
  EXPECT_EQ(job->ExitCode(), 137);
  ASSERT_TRUE(job->Close());
}

HALYARD_INSTANTIATE_BACKENDS(NativeJobIntegration);

}  // namespace
}  // namespace halyard::job
