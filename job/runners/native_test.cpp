/*
 * Drives both local runners with real child processes and checks each outcome wherever it shows:
 * the returned process or error, the job row, the log events and the metrics. The fixture gives
 * every test its own directory tree and global configuration, and its tests run once per store
 * back end. Scripts run beneath the in-session helper as uid 65534, and they sleep or wait on
 * files where a test has to look at them alive. The tests without a fixture start no job: they
 * compare the sandbox helper's command line element by element and pin down the texts, codes and
 * kinds of process errors.
 */
#include "job/runners/native.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "auth/passcache/passcache.h"
#include "cerrors/cerrors.h"
#include "config/configuration.h"
#include "job/runners/errors.h"
#include "job/runners/testing/job_log.h"
#include "job/sandbox/testing/install_root.h"
#include "otel/api/metric.h"
#include "otel/api/testing/recording.h"
#include "otel/metrics/testing/recorders.h"
#include "store/jobs.h"
#include "store/testing/job_test_fixture.h"
#include "util/ports.h"
#include "util/exit_status.h"
#include "util/fmt.h"
#include "util/testing/built_program.h"

namespace halyard::job::runners {
namespace {

using namespace std::chrono_literals;

using testing::field;
using testing::jobLog;
using testing::logEntry;

// Initialised before main, so what InstallRootFirst sets up is registered before the first test.
// Nothing reads the pointer, hence maybe_unused.
[[maybe_unused]] ::testing::Environment* const kInstallRoot =
    sandbox::testing::InstallRootFirst(HALYARD_CELLWARDEN_BINARY, HALYARD_SESSION_BINARY);

class NativeRunner : public store::testing::JobStoreTest {
 protected:
  void SetUp() override {
    if (!sandbox::testing::CanSandbox()) GTEST_SKIP() << "needs root and the nobody account";
    JobStoreTest::SetUp();
    root_ = sandbox::testing::InstallRoot(HALYARD_CELLWARDEN_BINARY, HALYARD_SESSION_BINARY);
    // Process id and counter together keep parallel programs and successive tests apart:
    // data-4321-0, then data-4321-1.
    data_ = root_ + "/data-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
    // Some values below are what tests look for: the score 7 is read back from /proc, and the 1 s
    // limit with 100 ms pings makes the session check give up while a two-second job still runs.
    auto cfg = config::NewDefaultConfiguration();
    ASSERT_TRUE(cfg);
    (*cfg)->Server.DataDir = data_;
    (*cfg)->Server.jobsDir = data_ + "/jobs";
    (*cfg)->Server.NodeName = "node-a";
    (*cfg)->Applications.OOMScoreAdj = config::OOMScore(7);
    (*cfg)->Applications.RuntimeSessionInitTimeout = config::Duration(Duration(1s));
    (*cfg)->Applications.RuntimeSessionPingFrequency = config::Duration(Duration(100ms));
    (*cfg)->SetSessionPayloadKey(std::string(32, 'k'));
    // The runner reads the global configuration at every start, so it must be in place before a
    // job is started and put back afterwards.
    previous_ = config::Config();
    config::SetConfig(*cfg);
    appId_ = MakeApp("runner-app");
    // This limit is a global too, and one test lowers it to 300 ms.
    savedLimit_ = contentPidLimit;
  }
  void TearDown() override {
    contentPidLimit = savedLimit_;
    // An empty data_ means SetUp skipped before it replaced the configuration or named a
    // directory.
    if (!data_.empty()) {
      config::SetConfig(previous_);
      std::filesystem::remove_all(data_);
    }
    JobStoreTest::TearDown();
  }

  // A job directory owned by the run-as account, as the capabilities make it.
  JobIdentity identity(const std::string& key) {
    const std::string dir = data_ + "/jobs/" + std::to_string(appId_) + "/" + key;
    std::filesystem::create_directories(dir);
    // The umask may have cut the parents' mode down; without search permission on them the run-as
    // account could not reach its own directory.
    for (const std::string& d : {data_, data_ + "/jobs", data_ + "/jobs/" + std::to_string(appId_)}) {
      ::chmod(d.c_str(), 0755);
    }
    EXPECT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    JobIdentity id;
    id.AppId = appId_;
    id.AppGuid = "c0ffee00-0000-4000-8000-000000000001";
    id.SharedGroup = "nogroup";
    id.JobKey = store::storetypes::JobKey(key);
    id.Tag = jobtag::Tag("run_app");
    return id;
  }

  // The in-session helper running script under /bin/sh, as assembled jobs
  // run their program.
  launcher::Job sessionJob(const JobIdentity& id, const std::string& script) {
    const std::string dir = data_ + "/jobs/" + std::to_string(appId_) + "/" + id.JobKey.String();
    launcher::Job job;
    job.User = "nobody";
    job.WorkingDirectory = dir;
    job.Exe = root_ + "/ext/halyard-session";
    // Order matters: the ping test replaces element 3, the address after -a. Elements 0 to 6
    // belong to the helper, and the command it runs starts at /bin/sh.
    job.Args = std::vector<std::string>{"-d", dir, "-a", "127.0.0.1:0", "-p", "-key-fd", "3", "/bin/sh", "-c", script};
    job.Environment.values = std::vector<launcher::EnvironmentValue>{{"PATH", "/usr/bin:/bin"}};
    job.Stdin = R"({"Environment":null,"Stdin":""})";
    return job;
  }

  store::JobRecord row(int64_t id) {
    // A lookup that fails is reported here and yields an empty record, so the caller's comparisons
    // fail as well instead of reading an error as a value.
    auto r = store::GetJob(*store_, id);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : store::JobRecord{};
  }

  // The null password getter is never asked, as these configurations leave forwarded PAM sessions
  // off, and without a debug logger the runner skips its debug lines.
  std::shared_ptr<ProcessRunner> runner() { return NewNativeRunner(store_, nullptr, nullptr, nullptr); }

  std::string root_, data_;
  int64_t appId_ = 0;
  std::shared_ptr<const config::Configuration> previous_;
  Duration savedLimit_;
  static inline int counter_ = 0;
};

// The first script prints "hello" and 2500 times x without a newline, the second writes to
// standard error and exits 3. Between them they cover success and failure, both output streams,
// and the cutting of long lines.
TEST_P(NativeRunner, ExitStatusReachesCallerRowAndEvents) {
  // Each lives a second: the content id is read while the process is
  // there, and a process already gone has none.
  struct Case {
    std::string key;
    std::string script;
    int code;
  } cases[] = {{"aaaaaaaaaaaaaaa0", "echo hello; head -c 2500 /dev/zero | tr '\\000' x; sleep 1; exit 0", 0},
               {"aaaaaaaaaaaaaaa3", "echo failing >&2; sleep 1; exit 3", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    JobIdentity id = identity(c.key);
    jobLog log;
    auto proc = runner()->Start(log.log, id, sessionJob(id, c.script), {jobopt::QueueName("default")});
    ASSERT_TRUE(proc) << proc.error().Message();
    // Local jobs all share this fixed text, because no remote side hands out an id.
    EXPECT_EQ((*proc)->RemoteId, "native-job");
    ASSERT_TRUE((*proc)->WaitDone(30s));
    EXPECT_EQ((*proc)->ExitCode(), c.code);

    store::JobRecord r = row((*proc)->JobId);
    EXPECT_EQ(r.Status, store::JobStatus::JobStatusFinalized);
    EXPECT_EQ(r.ExitCode, (store::NullInt64{c.code, true}));
    EXPECT_TRUE(r.EndTime.Valid);
    EXPECT_EQ(r.RunAs, (store::NullString{"nobody", true}));
    EXPECT_EQ(r.HostName, (store::NullString{"node-a", true}));
    EXPECT_EQ(r.QueueName, (store::NullString{"default", true}));
    // Null and not empty text: a local job has neither a cluster nor an image.
    EXPECT_FALSE(r.Cluster.Valid);
    EXPECT_FALSE(r.Image.Valid);
    // The started program is the sandbox helper; the content process is the
    // shell the in-session helper started beneath it.
    EXPECT_TRUE(r.PPid.Valid);
    EXPECT_NE(r.Pid, 0);
    // Were the two equal, the row would name the sandbox helper as the content, and anything aimed
    // at the content process would hit the helper.
    EXPECT_NE(r.Pid, r.PPid.Int64);
    EXPECT_EQ((*proc)->ProcessId, r.Pid);

    auto done = log.completion();
    ASSERT_TRUE(done);
    EXPECT_EQ(field(*done, "job_key"), c.key);
    EXPECT_EQ(field(*done, "job_tag"), "run_app");
    EXPECT_EQ(field(*done, "job_exit_code"), std::to_string(c.code));
    EXPECT_EQ(field(*done, "queue_name"), "default");
    EXPECT_EQ(field(*done, "content_owner_guid"), "<absent>");  // the test content has no owner row
    bool started = false;
    for (const logEntry& e : log.entries(log.system)) started |= field(e, "event") == "job.started";
    EXPECT_TRUE(started);

    std::vector<std::string> lines;
    for (const logEntry& e : log.entries(log.output)) lines.push_back(e.message);
    std::vector<std::string> sys;
    for (const logEntry& e : log.entries(log.system)) sys.push_back(e.message);
    // Shows the system messages beside any check that fails below.
    SCOPED_TRACE(::testing::PrintToString(sys));
    if (c.code == 0) {
      EXPECT_EQ(done->message, "Job completed");
      EXPECT_EQ(done->level, "info");
      EXPECT_EQ(field(*done, "job_status"), "success");
      // "<absent>" is what field gives for a key the event lacks, so this asks for no key at all,
      // not for an empty value.
      EXPECT_EQ(field(*done, "error_type"), "<absent>");
      EXPECT_FALSE(r.Error.Valid);
      // Long lines arrive in 1024-byte pieces; the unterminated last one on
      // close.
      // The in-session helper's stamp comes first: 30 + 2500 bytes.
      std::vector<size_t> xs;
      for (const std::string& l : lines) {
        // Picks out the pieces of the long line; "hello" and other short lines do not end in x.
        if (l.ends_with("xxxx")) xs.push_back(l.size());
      }
      // 2530 bytes cut at 1024 make 1024 + 1024 + 482.
      EXPECT_EQ(xs, (std::vector<size_t>{1024, 1024, 482}));
      EXPECT_NE(std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.ends_with("hello"); }), lines.end());
    } else {
      EXPECT_EQ(done->message, "Job completed with failure");
      EXPECT_EQ(done->level, "error");
      EXPECT_EQ(field(*done, "job_status"), "failure");
      EXPECT_EQ(field(*done, "error_message"), "exit status 3");
      // The row and the event hold the bare wait error; the prefix "process exited with code 3: "
      // is added only to what Run returns.
      EXPECT_EQ(r.Error, (store::NullString{"exit status 3", true}));
      EXPECT_NE(std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.ends_with("failing"); }),
                lines.end());
    }
  }
}

TEST_P(NativeRunner, RunReportsTheOutcomeAsProcessError) {
  // Recorders and provider have to be in place before the first job ends, or its completion would
  // not be counted.
  otel::metrics::testing::InstallRecorders();
  auto metrics = std::make_shared<otel::api::testing::RecordingMeterProvider>();
  otel::api::SetMeterProvider(metrics);
  JobIdentity ok = identity("bbbbbbbbbbbbbbb0");
  jobLog log;
  EXPECT_TRUE(runner()->Run(log.log, nullptr, ok, sessionJob(ok, "exit 0")));

  JobIdentity bad = identity("bbbbbbbbbbbbbbb3");
  auto failed = runner()->Run(log.log, nullptr, bad, sessionJob(bad, "exit 3"));
  ASSERT_FALSE(failed);
  // The kind tells the two failures apart: this one says the process ran and returned a code,
  // while a PrestartError, ruled out below, would say it never started.
  const auto* pe = errors::As<ProcessResultError>(failed.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->ExitCode(), 3);
  EXPECT_EQ(failed.error().Message(), "process exited with code 3: exit status 3");
  EXPECT_EQ(errors::As<PrestartError>(failed.error()), nullptr);
  // Each end is counted with its status and known exit code.
  EXPECT_EQ(metrics->Sum("job.completion", {otel::api::StringAttr("job.status", "success"),
                                            otel::api::Int64Attr("job.exit_code", 0)}),
            1);
  EXPECT_EQ(metrics->Sum("job.completion", {otel::api::StringAttr("job.status", "failure"),
                                            otel::api::Int64Attr("job.exit_code", 3)}),
            1);
  // The provider is global, so later tests must not go on counting into this one.
  otel::api::SetMeterProvider(nullptr);
}

TEST_P(NativeRunner, NoContentPidInTimeKillsTheHelper) {
  // Not the in-session helper: nothing ever writes a pid to descriptor 3.
  contentPidLimit = 300ms;
  JobIdentity id = identity("ccccccccccccccc1");
  launcher::Job job = sessionJob(id, "");
  job.Exe = "/bin/sleep";
  // Runs far longer than the limit of 300 ms, so the job cannot end by itself before the runner
  // gives up on it.
  job.Args = std::vector<std::string>{"30"};
  jobLog log;
  const auto t0 = std::chrono::steady_clock::now();
  auto failed = runner()->Run(log.log, nullptr, id, job);
  // Left alone, sleep would take 30 s; an end within 15 s shows that it was killed.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  ASSERT_FALSE(failed);
  // 128 + 9: the runner's SIGKILL is reported like any other end, through the usual wait.
  EXPECT_EQ(errors::As<ProcessResultError>(failed.error())->ExitCode(), 137);
  bool logged = false;
  for (const logEntry& e : log.entries(log.system)) {
    logged |= e.level == "error" &&
              e.message == "Terminating incompletely launched process: The session child process identifier did not arrive";
  }
  EXPECT_TRUE(logged);
  auto rows = store::ListAllJobsByVariantIdAndHostname(*store_, appId_, {}, "node-a");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // The ids are written together once the content id has arrived, so here neither is set, although
  // the helper did run.
  EXPECT_FALSE((*rows)[0].PPid.Valid);
  EXPECT_EQ((*rows)[0].Pid, 0);
  EXPECT_EQ((*rows)[0].ExitCode, (store::NullInt64{137, true}));
  EXPECT_EQ((*rows)[0].Status, store::JobStatus::JobStatusFinalized);
}

TEST_P(NativeRunner, KillEndsARunningJob) {
  JobIdentity id = identity("ddddddddddddddd9");
  jobLog log;
  auto proc = runner()->Start(log.log, id, sessionJob(id, "sleep 30"), {});
  ASSERT_TRUE(proc) << proc.error().Message();
  // With 0 here the path below would be /proc/0, which names no process.
  ASSERT_NE((*proc)->ProcessId, 0);
  // The content process, not the helper above it, gets the configured score.
  std::ifstream score("/proc/" + std::to_string((*proc)->ProcessId) + "/oom_score_adj");
  // Starts at 0, so a file that cannot be read does not pass for the expected 7.
  int adj = 0;
  score >> adj;
  EXPECT_EQ(adj, 7);
  // Running out of time is the expected result: it shows that the job is still alive before the
  // kill.
  EXPECT_FALSE((*proc)->WaitDone(200ms));
  EXPECT_EQ((*proc)->ExitCode(), 0);  // not final yet
  EXPECT_TRUE((*proc)->Kill());
  ASSERT_TRUE((*proc)->WaitDone(20s));
  EXPECT_EQ((*proc)->ExitCode(), 137);
  // The row agrees as soon as WaitDone returns, so the end is stored before waiters are let go.
  EXPECT_EQ(row((*proc)->JobId).ExitCode, (store::NullInt64{137, true}));
  // After the end the back end's answer comes back.
  auto again = (*proc)->Kill();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "os: process already finished");
}

// The host's processes in the process namespace named by link; zombies
// have left it.
std::vector<pid_t> membersOf(const std::string& link) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Only names made of digits are processes; /proc holds other entries as well.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    // The error code form does not throw when a process goes away during the scan; the result is
    // then an empty path, which differs from link.
    if (std::filesystem::read_symlink(e.path() / "ns/pid", ec).string() != link) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself contain spaces or a ")", so the state
    // is found from the last one. In "77 (sh) Z 1" that is at index 6 and the state at 8.
    const auto close = line.rfind(')');
    if (close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

// A missing file reads as empty text, just like an empty one; awaitFile builds on that.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Waits for content and not for the file itself, because a shell creates the file of a redirection
// before the command writes to it. 2000 tries of 10 ms give about 20 s.
bool awaitFile(const std::string& path) {
  for (int i = 0; i < 2000 && readAll(path).empty(); ++i) std::this_thread::sleep_for(10ms);
  return !readAll(path).empty();
}

// Two jobs of one account at once, each with its temporary folder: from each,
// the listed processes are its own, the other's id cannot be signalled, /tmp
// holds its own files, and killing whatever it sees, its supervisors
// included, with a setsid child running, leaves no process of it once its
// end is recorded; nothing reaches the host's /tmp, nor the folder behind the
// job's temporary folder: its /tmp is a file system of its own.
TEST_P(NativeRunner, JobsCannotSeeSignalOrOutliveOneAnother) {
  const std::string hostMarker = "/tmp/halyard-host-" + std::to_string(::getpid());
  // The temporary stream closes at the end of the statement, so the marker is on disk before
  // either job starts.
  std::ofstream(hostMarker) << "host";
  struct Side {
    std::string key, dir, folder;
    std::shared_ptr<Process> proc;
  } sides[] = {{"eeeeeeeeeeeeeee1", "", "", nullptr}, {"eeeeeeeeeeeeeee2", "", "", nullptr}};
  // The script waits until python3 shows under that name, since a forked child still carries its
  // parent's until exec. The listing uses shell builtins only and so adds no process of its own to
  // the four expected names. "checked" is written after the other results, which tells the test
  // that they are complete. The last kills aim at the first process of the job's namespace, at all
  // it can reach, and at the shell itself.
  const std::string script =
      "readlink /proc/self/ns/pid > ns; setsid /usr/bin/python3 -c 'import time; time.sleep(600)' & "
      "until grep -qx python3 /proc/[0-9]*/comm; do sleep 0.01; done; until [ -s other ]; do sleep 0.01; done; "
      "for p in /proc/[0-9]*; do read c < $p/comm; echo $c; done > listed; "
      "kill -0 $(cat other) 2>/dev/null && echo signalled > kill || echo refused > kill; "
      "touch /tmp/own-$(basename $PWD); ls -A /tmp > tmp; echo > checked; "
      "until [ -s go ]; do sleep 0.01; done; kill -9 1; kill -9 -1; kill -9 $$";
  jobLog log;
  for (Side& side : sides) {
    JobIdentity id = identity(side.key);
    side.dir = data_ + "/jobs/" + std::to_string(appId_) + "/" + side.key;
    side.folder = data_ + "/tmp-" + side.key;
    std::filesystem::create_directories(side.folder);
    // The job's account must be able to write here; otherwise the folder being empty at the end
    // would prove nothing.
    ASSERT_EQ(::chown(side.folder.c_str(), 65534, 65534), 0);
    std::filesystem::create_directories(data_ + "/mnt-" + side.key);
    launcher::Job job = sessionJob(id, script);
    job.Mounts = std::vector<launcher::Mount>{
        launcher::NewMount(launcher::NewMountSourceHost(side.folder), data_ + "/mnt-" + side.key,
                           launcher::ManagerType::kApplication)};
    // Names the mount target and not the folder behind it, as that is the path the job would see.
    job.Environment.values->push_back({"TMPDIR", data_ + "/mnt-" + side.key});
    auto proc = runner()->Start(log.log, id, job, {});
    ASSERT_TRUE(proc) << proc.error().Message();
    side.proc = *proc;
    std::vector<std::string> said;
    for (const logEntry& e : log.entries(log.system)) said.push_back(e.message);
    for (const logEntry& e : log.entries(log.output)) said.push_back(e.message);
    // Without a content id there is nothing for the other job to probe; the collected log lines
    // show why the start went wrong.
    ASSERT_NE(side.proc->ProcessId, 0) << ::testing::PrintToString(said);
  }
  // Each job needs the other's id, which exists only after both have started; until then the
  // scripts loop on "[ -s other ]". The numbers are the host's, not those of the job's own
  // namespace.
  std::ofstream(sides[0].dir + "/other") << sides[1].proc->ProcessId << "\n";
  std::ofstream(sides[1].dir + "/other") << sides[0].proc->ProcessId << "\n";
  // Both must have finished probing before either is told to go, or a refused signal could just
  // mean that the other job was gone.
  for (Side& side : sides) ASSERT_TRUE(awaitFile(side.dir + "/checked")) << side.key;
  std::string links[2];
  for (int i = 0; i < 2; ++i) links[i] = readAll(sides[i].dir + "/ns");
  for (int i = 0; i < 2; ++i) {
    Side& side = sides[i];
    SCOPED_TRACE(side.key);
    std::vector<std::string> listed;
    std::istringstream in(readAll(side.dir + "/listed"));
    for (std::string name; std::getline(in, name);) listed.push_back(name);
    // The listing follows process ids, which vary from run to run.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"cellwarden", "halyard-session", "python3", "sh"}));
    EXPECT_EQ(readAll(side.dir + "/kill"), "refused\n");
    const std::string tmp = readAll(side.dir + "/tmp");
    EXPECT_NE(tmp.find("own-" + side.key), std::string::npos) << tmp;
    // With two sides, 1 - i is the other one.
    EXPECT_EQ(tmp.find("own-" + sides[1 - i].key), std::string::npos) << tmp;
    EXPECT_EQ(tmp.find(std::filesystem::path(hostMarker).filename().string()), std::string::npos) << tmp;
    // The content process the row names is the host's id of the job's shell.
    const std::string proc = "/proc/" + std::to_string(side.proc->ProcessId);
    // readlink ended its output with a newline and read_symlink gives none, so one is added for
    // the comparison.
    EXPECT_EQ(std::filesystem::read_symlink(proc + "/ns/pid").string() + "\n", links[i]);
  }
  for (Side& side : sides) {
    SCOPED_TRACE(side.key);
    // Releases the script's last loop, after which it kills what it can reach. The sides go one
    // after the other.
    std::ofstream(side.dir + "/go") << "go\n";
    ASSERT_TRUE(side.proc->WaitDone(30s));
    EXPECT_TRUE(row(side.proc->JobId).EndTime.Valid);
    const std::string link = readAll(side.dir + "/ns");
    // The newline is cut off again, as membersOf compares the bare link. No polling is needed: the
    // namespace has to be empty by the time the end is recorded.
    EXPECT_EQ(membersOf(link.substr(0, link.size() - 1)), std::vector<pid_t>{});
    // The job did create a file in /tmp, so an empty folder shows that it went to a file system of
    // the job's own.
    EXPECT_TRUE(std::filesystem::is_empty(side.folder));
    EXPECT_FALSE(std::filesystem::exists("/tmp/own-" + side.key));
  }
  std::filesystem::remove(hostMarker);
}

TEST_P(NativeRunner, FailedStartFinalizesItsRow) {
  JobIdentity id = identity("eeeeeeeeeeeeeee1");
  launcher::Job job = sessionJob(id, "");
  // The start itself fails: there is no such working directory.
  job.WorkingDirectory = data_ + "/no-such-dir";
  jobLog log;
  auto failed = runner()->Run(log.log, nullptr, id, job);
  ASSERT_FALSE(failed);
  const auto* pe = errors::As<PrestartError>(failed.error());
  ASSERT_NE(pe, nullptr);
  // There was no process and so no exit code; -1 stands in its place.
  EXPECT_EQ(pe->ExitCode(), -1);
  // The message names the helper because that is the program being started, although the missing
  // thing is the working directory.
  EXPECT_EQ(failed.error().Message(),
            "process failed to start: fork/exec " + root_ + "/ext/cellwarden: no such file or directory");
  auto rows = store::ListAllJobsByVariantIdAndHostname(*store_, appId_, {}, "node-a");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Status, store::JobStatus::JobStatusFinalized);
  EXPECT_TRUE((*rows)[0].EndTime.Valid);
  // rfind with position 0 tests for a prefix. The row keeps the bare start error; "process failed
  // to start: " is added only for Run's caller.
  EXPECT_EQ((*rows)[0].Error.String.rfind("fork/exec ", 0), 0u);
}

TEST_P(NativeRunner, UnmountedRunsAsTheJobAccountWithoutSandbox) {
  JobIdentity id = identity("fffffffffffffff2");
  // Any other uid would exit 9, so a result of 2 proves both the account and that the script's
  // code comes through.
  launcher::Job job = sessionJob(id, "test \"$(id -u)\" = 65534 || exit 9; exit 2");
  auto unmounted = NewUnmountedRunner(store_, nullptr, nullptr);
  jobLog log;
  auto failed = unmounted->Run(log.log, nullptr, id, job);
  ASSERT_FALSE(failed);
  EXPECT_EQ(errors::As<ProcessResultError>(failed.error())->ExitCode(), 2);

  // An unknown account fails before any row exists.
  job.User = "no-such-account-here";
  JobIdentity none = identity("fffffffffffffff3");
  auto refused = unmounted->Start(log.log, none, job, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "user: unknown user no-such-account-here");
  auto rows = store::ListAllJobsByVariantIdAndHostname(*store_, appId_, {}, "node-a");
  ASSERT_TRUE(rows);
  // Still the one row of the first job: the account is looked up before a row is written.
  EXPECT_EQ(rows->size(), 1u);
}

// Run is given an address to ping. In the first case the helper listens there, in the second it
// never does; the job has to succeed both times, and only the log may differ.
TEST_P(NativeRunner, RunPingsTheSessionHelperAndSurvivesOneThatNeverAnswers) {
  struct Case {
    std::string key;
    bool helperListens;
  } cases[] = {{"hhhhhhhhhhhhhhh1", true}, {"hhhhhhhhhhhhhhh2", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.helperListens);
    auto finder = util::NewDefaultFinder();
    std::shared_ptr<hostport::HostPorter> hp = hostport::NewLocalHostPorter(*finder);
    auto listen = hp->ListenHostPort();
    ASSERT_TRUE(listen);
    JobIdentity id = identity(c.key);
    // Two seconds outlast the 1 s allowed for the session to answer, so the pings are given up
    // while the job is still running and not after it.
    launcher::Job job = sessionJob(id, "sleep 2; exit 0");
    if (c.helperListens) (*job.Args)[3] = Sprintf("%s:%d", listen->host, listen->port);
    jobLog log;
    EXPECT_TRUE(runner()->Run(log.log, hp, id, job));  // the service's end never fails the job
    bool gaveUp = false;
    for (const logEntry& e : log.entries(log.system)) {
      gaveUp |= e.level == "warning" && e.message.find("cancelling job context") != std::string::npos;
    }
    std::vector<std::string> sys;
    for (const logEntry& e : log.entries(log.system)) sys.push_back(e.level + " " + e.message);
    // The warning has to appear exactly when the helper was not given the address.
    EXPECT_EQ(gaveUp, !c.helperListens) << ::testing::PrintToString(sys);
  }
}

TEST_P(NativeRunner, LostRowUpdateKeepsTheJobsOutcome) {
  JobIdentity id = identity("ggggggggggggggg1");
  jobLog log;
  // Built by hand with signal functions that do nothing, because completeJob is called directly
  // and no child exists.
  Process process(1, 0, "native-job", std::chrono::system_clock::now(), [] { return Ok(); }, [] { return Ok(); });
  store::JobRecord missing = newJobRecord(id, launcher::Job{}, {}, false);
  missing.Id = 987654321;  // no such row: every update fails
  bool released = false;
  // Describes a clean end: no wait error and a known exit code of 0. What fails is only the store,
  // and that must not turn into the job's result.
  completeJob(Context::Background(), log.log, store_, process, missing, id, std::nullopt, {0, true}, -1,
              [&] { released = true; });
  // completeJob runs on this thread, so the process must be done by now and no waiting is allowed
  // for.
  ASSERT_TRUE(process.WaitDone(0s));
  EXPECT_TRUE(released);
  EXPECT_FALSE(process.Error());
  EXPECT_EQ(process.ExitCode(), 0);
  auto done = log.completion();
  ASSERT_TRUE(done);
  EXPECT_EQ(field(*done, "job_status"), "success");
  bool logged = false;
  for (const logEntry& e : log.entries(log.system)) {
    // The message carries app id and job key, which is all that is left to find the job by when
    // its row is lost.
    logged |= e.level == "error" && e.message.starts_with(Sprintf("Unable to record the end of job %d-ggggggggggggggg1: ",
                                                                  appId_));
  }
  EXPECT_TRUE(logged);
}

// The store fixture takes the back end as its parameter, so each test above runs against both
// databases.
INSTANTIATE_TEST_SUITE_P(, NativeRunner,
                         ::testing::Values(store::testing::Backend::SQLite, store::testing::Backend::Postgres),
                         store::testing::BackendName);

// Refuses every request but counts it, so a test can tell a password that was never asked for from
// one that was asked for and not found.
class noPasswords final : public auth::passcache::PassGetter {
 public:
  Result<std::string> Get(std::string_view) override {
    ++asked;
    return Unexpected(errors::New("no password"));
  }
  int asked = 0;
};

// Compares whole lists, because the order counts: the helper's options must come before "--", and
// the program with its arguments after it.
TEST(CellwardenCommand, ElementByElement) {
  const std::string helper =
      sandbox::testing::InstallRoot(HALYARD_CELLWARDEN_BINARY, HALYARD_SESSION_BINARY) + "/ext/cellwarden";
  auto cfg = *config::NewDefaultConfiguration();
  // Set outright, so the first list is without --userns whatever the default is.
  cfg->Applications.SandboxUserNamespace = false;
  launcher::Job job;
  job.User = "alice";
  job.WorkingDirectory = "/work";
  job.Exe = "/opt/hy/ext/halyard-session";
  job.Args = std::vector<std::string>{"-d", "/jobs/1"};
  auto plain = buildCellwardenCommand(*cfg, nullptr, "shared", job);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->first,
            (std::vector<std::string>{helper, "-U", "alice", "-G", "shared", "-W", "/work", "--tmp-size", "2000000000",
                                      "--", "/opt/hy/ext/halyard-session", "-d", "/jobs/1"}));

  cfg->Applications.SandboxUserNamespace = true;
  job.Mounts = std::vector<launcher::Mount>{
      launcher::NewMount(launcher::NewMountSourceHost("/srv/a"), "/app", launcher::ManagerType::kApplication),
      launcher::NewMountHostReadOnly("/srv/a", "/app", launcher::ManagerType::kApplication)};
  auto mounted = buildCellwardenCommand(*cfg, nullptr, "shared", job);
  ASSERT_TRUE(mounted);
  // The helper and three option pairs fill indexes 0 to 6. Index 7 is --userns, and two mounts
  // with their -M fill 8 to 11, so the range ends before 12.
  EXPECT_EQ(std::vector<std::string>(mounted->first.begin() + 7, mounted->first.begin() + 12),
            (std::vector<std::string>{"--userns", "-M", "/srv/a:/app", "-M", "/srv/a:/app:ro"}));

  // Added behind two valid mounts: one source that is not on the host is enough to refuse the
  // whole command.
  job.Mounts->push_back(launcher::NewMountNFS("nfs", "/x", "/nfs", launcher::ManagerType::kApplication));
  auto nfs = buildCellwardenCommand(*cfg, nullptr, "shared", job);
  ASSERT_FALSE(nfs);
  EXPECT_EQ(nfs.error().Message(), "mount source is not a host mount");
  // The colon separates the parts of a mount argument, so "/srv/a:b:/app:ro" could not be split
  // back into its paths.
  job.Mounts = std::vector<launcher::Mount>{
      launcher::NewMountHostReadOnly("/srv/a:b", "/app", launcher::ManagerType::kApplication)};
  EXPECT_FALSE(buildCellwardenCommand(*cfg, nullptr, "shared", job));
}

TEST(CellwardenCommand, PamSessionServiceAndForwardedPassword) {
  auto cfg = *config::NewDefaultConfiguration();
  cfg->Authentication.Provider = config::AuthProviderFromName("pam");
  cfg->PAM.UseSession = true;
  cfg->PAM.ForwardPassword = true;
  cfg->PAM.SessionService = "plain-svc";
  cfg->PAM.AuthenticatedSessionService = "auth-svc";
  launcher::Job job;
  job.User = "alice";
  job.Exe = "/bin/true";
  noPasswords passwords;

  // The job is not marked as the current user's, so even with forwarding on it gets the plain
  // service and the password is not asked for.
  auto other = buildCellwardenCommand(*cfg, &passwords, "shared", job);
  ASSERT_TRUE(other);
  auto p = std::find(other->first.begin(), other->first.end(), "-P");
  ASSERT_NE(p, other->first.end());
  EXPECT_EQ(*(p + 1), "plain-svc");
  EXPECT_EQ(passwords.asked, 0);

  // The same job now qualifies for the authenticated service, which needs a password. As none is
  // cached, no command comes back at all, rather than one without the password.
  job.RunningAsCurrentUser = true;
  auto current = buildCellwardenCommand(*cfg, &passwords, "shared", job);
  ASSERT_FALSE(current);
  EXPECT_EQ(passwords.asked, 1);
  const auto* again = errors::As<cerrors::LoginAgainError>(current.error());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Code(), 403);
  EXPECT_EQ(current.error().Message(), "Please Log In Again");

  // Forwarding stays on, but without a PAM session it has no effect: there is no -P, and the
  // missing password no longer stops the job.
  cfg->PAM.UseSession = false;
  auto off = buildCellwardenCommand(*cfg, &passwords, "shared", job);
  ASSERT_TRUE(off);
  EXPECT_EQ(std::find(off->first.begin(), off->first.end(), "-P"), off->first.end());
}

// Checks the text with and without a cause for both kinds of error, since these texts reach
// callers and logs as they stand.
TEST(ProcessErrors, TextsCodesAndKinds) {
  const Error cause = errors::New("exit status 3");
  struct Case {
    Error err;
    std::string text;
    int code;
  } cases[] = {
      {NewProcessResultError(3, cause), "process exited with code 3: exit status 3", 3},
      {NewProcessResultError(2, std::nullopt), "error while running process: exited with code 2", 2},
      {NewPrestartError(-1, errors::New("no such file")), "process failed to start: no such file", -1},
      {NewPrestartError(-1, std::nullopt), "process failed to start", -1},
      {NewPrestartUserError(-1, errors::New("bad bundle")), "process failed to start: bad bundle", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.err.Message(), c.text);
    // Both kinds answer to the common ProcessError, so a caller can get the exit code without
    // knowing which one it holds.
    ASSERT_NE(errors::As<ProcessError>(c.err), nullptr);
    EXPECT_EQ(errors::As<ProcessError>(c.err)->ExitCode(), c.code);
  }
  // Putting the cause into a longer text does not hide it: it can still be found in the chain.
  EXPECT_TRUE(errors::Is(cases[0].err, cause));
  // A content failure is found by its kind anywhere in a chain.
  Error wrapped = Errorf("rendering failed: %w", cases[4].err);
  EXPECT_NE(errors::As<PrestartUserError>(wrapped), nullptr);
  // The two have texts of the same form, so only the kind separates a content failure from an
  // ordinary failed start.
  EXPECT_EQ(errors::As<PrestartUserError>(cases[2].err), nullptr);
}

// In a wait status the exit code sits in the second byte and the signal in the low bits: 3 << 8 is
// exit code 3, while a bare 9 is death by SIGKILL and becomes 128 + 9 = 137. The flag says whether
// the code is known; an error of another kind gives -1 and false.
TEST(ProcessErrors, ExitCodeForNativeErr) {
  // Cancelled at once, only to obtain a real cancellation error; wrapped in another message, it
  // must still be recognised as 258.
  auto [cctx, cancel] = WithCancel(Context::Background());
  cancel();
  struct Case {
    std::optional<Error> err;
    std::pair<int, bool> want;
  } cases[] = {
      {std::nullopt, {0, true}},
      {util::NewExitError(1, 3 << 8), {3, true}},
      {util::NewExitError(1, SIGKILL), {137, true}},
      {Errorf("waiting: %w", *cctx.Err()), {258, true}},
      {errors::New("something else"), {-1, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err ? c.err->Message() : "none");
    EXPECT_EQ(exitCodeForNativeErr(c.err), c.want);
  }
}

}  // namespace
}  // namespace halyard::job::runners
