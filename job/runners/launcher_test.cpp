/*
 * Runs jobs through the launcher-backed runner and checks each outcome wherever it shows: the
 * returned process or error, the job row, the launcher's own view of the job and the log. One
 * local launcher serves the whole suite, while each test gets its own data directory, app and
 * global configuration, which teardown puts back. That launcher and the configuration hold the
 * same payload key. The last test swaps the launcher for a scripted HTTP server, so that it can
 * fail on cue. Without the rights to sandbox, the tests skip themselves.
 */
#include "job/runners/launcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "job/runners/testing/job_log.h"
#include "job/sandbox/testing/install_root.h"
#include "job/runners/errors.h"
#include "launcher/errors.h"
#include "launcher/jobs.h"
#include "launcher/testing/local_launcher.h"
#include "launcher/testing/scripted_server.h"
#include "store/jobs.h"
#include "store/testing/job_test_fixture.h"
#include "util/testing/built_program.h"

namespace halyard::job::runners {
namespace {

using namespace std::chrono_literals;
using testing::jobLog;

// Given both to the launcher at its start and to every test's configuration; the two sides must
// hold the same 32 bytes.
const std::string kPayloadKey(32, 'k');

class LauncherJob : public store::testing::JobStoreTest {
 protected:
  // An early return leaves launcher_ empty, which SetUp takes as its signal to skip.
  static void SetUpTestSuite() {
    if (!sandbox::testing::CanSandbox()) return;
    const std::string root = sandbox::testing::InstallRoot(HALYARD_CELLWARDEN_BINARY, HALYARD_SESSION_BINARY);
    auto l = launcher::testing::StartLocalLauncher(HALYARD_LAUNCHER_BINARY, HALYARD_LOCAL_LAUNCHER_BINARY,
                                                   root + "/ext/cellwarden", kPayloadKey);
    ASSERT_TRUE(l) << l.error().Message();
    launcher_ = std::move(*l);
  }
  // Both back ends belong to one suite, so this runs once, after the tests of both. Resetting here
  // ends the launcher before static destructors run at exit.
  static void TearDownTestSuite() { launcher_.reset(); }

  void SetUp() override {
    // Skipping returns before the base set-up and before data_ is filled; TearDown still runs
    // afterwards and has to cope with that.
    if (!launcher_) GTEST_SKIP() << "needs root and the nobody account";
    JobStoreTest::SetUp();
    root_ = sandbox::testing::InstallRoot(HALYARD_CELLWARDEN_BINARY, HALYARD_SESSION_BINARY);
    // The process id keeps parallel test programs apart, the counter the tests within one: process
    // 4321 uses launcher-data-4321-0, then launcher-data-4321-1.
    data_ = root_ + "/launcher-data-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
    auto cfg = config::NewDefaultConfiguration();
    ASSERT_TRUE(cfg);
    (*cfg)->Server.DataDir = data_;
    (*cfg)->Server.jobsDir = data_ + "/jobs";
    (*cfg)->Server.NodeName = "node-a";
    (*cfg)->SetSessionPayloadKey(kPayloadKey);
    // Kept before SetConfig replaces it, because the configuration is global to the process and
    // outlives this test.
    previous_ = config::Config();
    config::SetConfig(*cfg);
    appId_ = MakeApp("launcher-app");
  }
  void TearDown() override {
    // data_ is empty only when SetUp skipped, and then the configuration was never replaced and no
    // directory was made.
    if (!data_.empty()) {
      config::SetConfig(previous_);
      std::filesystem::remove_all(data_);
    }
    JobStoreTest::TearDown();
  }

  // Makes the job's directory along with its identity, so a test must call this before it starts
  // the job. Only the innermost directory is handed to the run-as account; the parents stay with
  // root.
  JobIdentity identity(const std::string& key) {
    const std::string dir = jobDir(key);
    std::filesystem::create_directories(dir);
    // create_directories applies the umask: under 077 the parents would be 0700, and uid 65534
    // could not reach the directory it owns.
    for (const std::string& d : {data_, data_ + "/jobs", data_ + "/jobs/" + std::to_string(appId_)}) {
      ::chmod(d.c_str(), 0755);
    }
    // EXPECT and not ASSERT, since a failed ASSERT is a bare return and does not compile in a
    // function that returns a value.
    EXPECT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    JobIdentity id;
    id.AppId = appId_;
    id.AppGuid = "c0ffee00-0000-4000-8000-0000000000aa";
    id.SharedGroup = "nogroup";
    id.JobKey = store::storetypes::JobKey(key);
    id.Tag = jobtag::Tag("run_app");
    return id;
  }
  // The middle part repeats jobsDir from SetUp. For app 7 and key k1 the result is
  // <data_>/jobs/7/k1.
  std::string jobDir(const std::string& key) const {
    return data_ + "/jobs/" + std::to_string(appId_) + "/" + key;
  }

  // A job as the capabilities assemble it: the in-session helper, with its
  // key channel, running a shell script as nobody.
  launcher::Job sessionJob(const JobIdentity& id, const std::string& script) {
    const std::string dir = jobDir(id.JobKey.String());
    launcher::Job job = launcher::NewJob("launcher-test", "Local", "", "nobody");
    job.WorkingDirectory = dir;
    job.Exe = root_ + "/ext/halyard-session";
    // Up to "-key-fd 3" the arguments are the helper's own; from /bin/sh on they are the command
    // it runs. Port 0 lets the system choose a free port, so jobs running at once do not collide.
    job.Args = std::vector<std::string>{"-d", dir, "-a", "127.0.0.1:0", "-p", "-key-fd", "3", "/bin/sh", "-c", script};
    job.Environment.values = std::vector<launcher::EnvironmentValue>{{"PATH", "/usr/bin:/bin"}};
    // Not empty, so the later check that the launcher reads back an empty Stdin proves something.
    job.Stdin = R"({"Environment":null,"Stdin":""})";
    return job;
  }

  std::shared_ptr<ProcessRunner> runner() {
    return NewLauncherRunner(store_, nullptr, launcher_->ctx->Config, launcher_->ctx->Client);
  }
  launcher::Job remote(const std::string& id) {
    // A failed lookup marks the test as failed but yields a default Job, so the polling loops can
    // go on without touching an error as if it were a value.
    auto j = launcher::GetJob(launcher_->ctx->Config, *launcher_->ctx->Client, id);
    EXPECT_TRUE(j) << j.error().Message();
    return j ? *j : launcher::Job{};
  }
  // Until the launcher reports the job running (its helper has reported the
  // content process).
  void awaitRunning(const std::string& id) {
    // Up to 200 polls 50 ms apart, about ten seconds plus the requests. A job that ends early does
    // not turn running again and uses up the whole wait.
    for (int i = 0; i < 200 && remote(id).Status != launcher::StatusRunning; i++) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(remote(id).Status, launcher::StatusRunning);
  }

  // Static because gtest builds a new fixture object for each test, and the launcher has to
  // outlive them.
  static inline std::unique_ptr<launcher::testing::LocalLauncher> launcher_;
  std::string root_, data_;
  int64_t appId_ = 0;
  std::shared_ptr<const config::Configuration> previous_;
  // A plain member would start at 0 in every test and hand out the same directory name again.
  static inline int counter_ = 0;
};

TEST_P(LauncherJob, ExitCodesOutputAndRowsOfJobsRunByTheLauncher) {
  // Each lives a second: the content id is read while the process is
  // there, and a process already gone has none.
  struct Case {
    std::string key;
    std::string script;
    int code;
  } cases[] = {{"laaaaaaaaaaaaaa0", "echo hi; sleep 1; printf 'no newline'", 0},
               {"laaaaaaaaaaaaaa3", "echo hi >&2; sleep 1; exit 3", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    JobIdentity id = identity(c.key);
    jobLog log;
    auto proc = runner()->Start(log.log, id, sessionJob(id, c.script), {jobopt::QueueName("default")});
    ASSERT_TRUE(proc) << proc.error().Message();
    ASSERT_TRUE((*proc)->WaitDone(30s));
    EXPECT_EQ((*proc)->ExitCode(), c.code);
    // The content is the launcher's child, not this server's, so there is no local process id and
    // RemoteId alone names the job.
    EXPECT_EQ((*proc)->ProcessId, 0);

    auto r = store::GetJob(*store_, (*proc)->JobId);
    ASSERT_TRUE(r) << r.error().Message();
    // The row must carry the very id the process object has; the next check keeps two empty ids
    // from passing as a match.
    EXPECT_EQ(r->RemoteId, (store::NullString{(*proc)->RemoteId, true}));
    EXPECT_FALSE((*proc)->RemoteId.empty());
    EXPECT_EQ(r->Status, store::JobStatus::JobStatusFinalized);
    EXPECT_EQ(r->ExitCode, (store::NullInt64{c.code, true}));
    EXPECT_EQ(r->Cluster, (store::NullString{"Local", true}));
    EXPECT_EQ(r->RunAs, (store::NullString{"nobody", true}));

    // The launcher ran the shell beneath the in-session helper as the job's
    // process, and reads back neither its input nor its environment values.
    launcher::Job seen = remote((*proc)->RemoteId);
    EXPECT_EQ(seen.Status, launcher::StatusFinished);
    EXPECT_EQ(seen.ExitCode, c.code);
    EXPECT_NE(seen.Pid, 0);
    EXPECT_EQ(seen.Stdin, "");
    ASSERT_TRUE(seen.Environment.values);
    EXPECT_EQ(seen.Environment.values->front().Value, "");
    EXPECT_EQ(seen.Container.RunAsUserId, 65534);

    ASSERT_TRUE(log.completion());
    std::vector<std::string> lines;
    for (const auto& e : log.entries(log.output)) lines.push_back(e.message);
    SCOPED_TRACE(::testing::PrintToString(lines));
    // Compares only the ends of lines, because the in-session helper puts a stamp in front of what
    // the script printed.
    auto has = [&](std::string_view end) {
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(end); });
    };
    EXPECT_TRUE(has("hi"));
    // The unfinished last line reaches the log when the output ends.
    if (c.code == 0) {
      EXPECT_TRUE(has("no newline"));
    }
  }
}

TEST_P(LauncherJob, KillEndsTheJobAs137) {
  JobIdentity id = identity("lbbbbbbbbbbbbbb9");
  jobLog log;
  auto proc = runner()->Start(log.log, id, sessionJob(id, "sleep 60"), {});
  ASSERT_TRUE(proc) << proc.error().Message();
  // Without this the kill could reach a job whose content has not started, which is another path
  // than the one tested.
  awaitRunning((*proc)->RemoteId);
  ASSERT_TRUE((*proc)->Kill());
  ASSERT_TRUE((*proc)->WaitDone(30s));
  // 137 is 128 + 9, the usual code for an end by SIGKILL.
  EXPECT_EQ((*proc)->ExitCode(), 137);
  EXPECT_EQ(remote((*proc)->RemoteId).Status, launcher::StatusKilled);
}

TEST_P(LauncherJob, CancelledContextRecords258AndLeavesNoJobRunning) {
  JobIdentity id = identity("lccccccccccccc58");
  jobLog log;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto proc = runner()->StartWithContext(ctx, log.log, id, sessionJob(id, "sleep 60"), {});
  ASSERT_TRUE(proc) << proc.error().Message();
  awaitRunning((*proc)->RemoteId);
  cancel();
  ASSERT_TRUE((*proc)->WaitDone(30s));
  // A process can exit only with 0 to 255, so 258 cannot be mistaken for the content's own code.
  EXPECT_EQ((*proc)->ExitCode(), 258);
  auto r = store::GetJob(*store_, (*proc)->JobId);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ExitCode, (store::NullInt64{258, true}));
  // Nobody else would stop it: the wait's end did.
  launcher::Job seen;
  // The local wait can end before the launcher has the job down, hence up to 100 more polls, about
  // five seconds. Any final state will do.
  for (int i = 0; i < 100 && !(seen = remote((*proc)->RemoteId)).IsDone(); i++) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(seen.IsDone()) << seen.Status;
}

TEST_P(LauncherJob, RefusedSubmissionLeavesRowPendingFinalization) {
  JobIdentity id = identity("ldddddddddddddd1");
  launcher::Job job = sessionJob(id, "exit 0");
  // Overwrites the valid account after assembly, so the job is well formed except for its user and
  // the submission itself is what fails.
  job.User = "no-such-account-here";
  jobLog log;
  auto failed = runner()->Run(log.log, nullptr, id, job);
  ASSERT_FALSE(failed);
  auto* pe = errors::As<PrestartError>(failed.error());
  ASSERT_NE(pe, nullptr);
  // The launcher's error stays reachable beneath the prestart error, so callers can ask for either
  // kind.
  EXPECT_NE(errors::As<launcher::Error>(failed.error()), nullptr);
  auto rows = store::ListAllJobsByVariantIdAndHostname(*store_, appId_, {}, "node-a");
  ASSERT_TRUE(rows);
  // The row is written before the submission, so one exists although the launcher took no job. It
  // is Finished and not yet Finalized, unlike a failed local start, which finalizes its own row.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().Status, store::JobStatus::JobStatusFinished);
  EXPECT_FALSE(rows->front().RemoteId.Valid);
}

// Whether a process runs with exactly this command line (a marker no other
// test uses).
bool processRunning(const std::string& cmdline) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "cmdline");
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The kernel ends each argument with a NUL, so "sleep 61.25" reads as 5+1+5+1 = 12 bytes and
    // the last NUL has to match too. A process that vanishes during the scan reads as empty and
    // matches no marker.
    if (got == cmdline) return true;
  }
  return false;
}

TEST_P(LauncherJob, UnrecordedRemoteIdEndsTheSubmittedJobAndItsRow) {
  // Every update that would store a remote id fails; others go through.
  if (IsPostgres()) {
    // Postgres needs the trigger's body as a function, SQLite takes it inline. The row can still
    // be finalized because that update leaves remote_id null.
    ASSERT_TRUE(store_->Exec("CREATE FUNCTION refuse_remote_id() RETURNS trigger AS $$ BEGIN "
                             "RAISE EXCEPTION 'no remote ids here'; END $$ LANGUAGE plpgsql"));
    ASSERT_TRUE(store_->Exec("CREATE TRIGGER refuse_remote_id BEFORE UPDATE ON jobs FOR EACH ROW "
                             "WHEN (NEW.remote_id IS NOT NULL) EXECUTE FUNCTION refuse_remote_id()"));
  } else {
    ASSERT_TRUE(store_->Exec("CREATE TRIGGER refuse_remote_id BEFORE UPDATE ON jobs WHEN NEW.remote_id IS NOT NULL "
                             "BEGIN SELECT RAISE(ABORT, 'no remote ids here'); END"));
  }
  JobIdentity id = identity("leeeeeeeeeeeeee7");
  jobLog log;
  // exec puts sleep in the shell's place, so a process with exactly the marker's command line
  // exists if the job runs.
  auto proc = runner()->Start(log.log, id, sessionJob(id, "exec sleep 61.25"), {});
  ASSERT_FALSE(proc);
  EXPECT_NE(proc.error().Message().find("no remote ids here"), std::string::npos) << proc.error().Message();
  auto rows = store::ListAllJobsByVariantIdAndHostname(*store_, appId_, {}, "node-a");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().Status, store::JobStatus::JobStatusFinalized);
  EXPECT_TRUE(rows->front().EndTime.Valid);
  EXPECT_TRUE(rows->front().Error.Valid);
  EXPECT_FALSE(rows->front().RemoteId.Valid);
  // The launcher was told to end the job nobody tracks: a second on, it
  // does not run (left alone, it would by then).
  const std::string marker("sleep\0" "61.25\0", 12);
  // The marker is split into two literals because in one the text \061 would be read as a single
  // octal escape.
  std::this_thread::sleep_for(1s);
  bool running = true;
  for (int i = 0; i < 100 && running; i++) {
    running = processRunning(marker);
    if (running) std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(running);
}

TEST_P(LauncherJob, LauncherFailureWhileWatchingIsShownAsClientError) {
  // The submission succeeds with id w1 and all later requests get a 500, so the failure falls in
  // the watching phase, after the remote id has been recorded.
  launcher::testing::ScriptedServer s(nlohmann::json::parse(R"json({
    "POST /v1/jobs": [{"status": 200, "body": "{\"id\":\"w1\"}"}],
    "GET /v1/jobs/w1/status": [{"status": 500}],
    "POST /v1/jobs/w1/control": [{"status": 500}],
    "GET /v1/jobs/w1": [{"status": 500}]})json"));
  launcher::Config cfg;
  cfg.URL = s.URL();
  cfg.Cluster = "Local";
  cfg.KubernetesDefaultServiceAccount = "default";
  // Borrows the signing key of the suite's launcher, so this test needs that launcher although its
  // job never goes there.
  auto client = launcher::NewClient(nullptr, nullptr, "", "", "", {}, launcher_->signingKeyPEM);
  ASSERT_TRUE(client);
  JobIdentity id = identity("lfffffffffffff56");
  jobLog log;
  auto failed = NewLauncherRunner(store_, nullptr, cfg, *client)->Run(log.log, nullptr, id, sessionJob(id, "exit 0"));
  ASSERT_FALSE(failed);
  // The caller sees the fixed text; the row and the completion event the
  // launcher's own failure.
  EXPECT_TRUE(errors::Is(failed.error(), launcher::ClientError)) << failed.error().Message();
  // 256, too, lies just above what a process can return, and so marks a failure of the watching,
  // not of the content.
  EXPECT_EQ(errors::As<ProcessResultError>(failed.error())->ExitCode(), 256);
  auto rows = store::ListAllJobsByVariantIdAndHostname(*store_, appId_, {}, "node-a");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().RemoteId, (store::NullString{"w1", true}));
  EXPECT_EQ(rows->front().ExitCode, (store::NullInt64{256, true}));
  EXPECT_NE(rows->front().Error.String.find("Launcher error: Job get was not OK: Status code: 500"), std::string::npos)
      << rows->front().Error.String;
  auto done = log.completion();
  ASSERT_TRUE(done);
  EXPECT_NE(testing::field(*done, "error_message").find("Launcher error: "), std::string::npos);
  bool logged = false;
  for (const auto& e : log.entries(log.system)) {
    logged |= e.level == "error" && e.message.starts_with("Unable to execute content: ");
  }
  EXPECT_TRUE(logged);
}

INSTANTIATE_TEST_SUITE_P(, LauncherJob,
                         ::testing::Values(store::testing::Backend::SQLite, store::testing::Backend::Postgres),
                         store::testing::BackendName);

}  // namespace
}  // namespace halyard::job::runners
