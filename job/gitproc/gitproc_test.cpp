/*
 * Runs real commands through the git runner and checks what comes back: captured output, exit
 * statuses, credentials, the time limit, and git itself with and without bind mounts. The fixture
 * supplies the configuration and the process factory. Runners made here share one service log and
 * one job log, so a test reads afterwards what was reported to the service and what a listener of
 * the job log received. Tests choose a mode or a limit by changing cfg_ before the run it should
 * apply to.
 */
#include "job/gitproc/gitproc.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "job/jogger/jogger.h"
#include "job/gitproc/testing/fixture.h"
#include "util/exit_status.h"
#include "zqlog/capturing_logger.h"
#include "zqlog/debug_logger.h"

namespace halyard::job::gitproc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class GitProc : public testing::GitJobTest {
 protected:
  void SetUp() override {
    GitJobTest::SetUp();
    // A return from the base SetUp does not end this one, so a null cfg_ is the sign that setup
    // stopped early and nothing more can be built on it.
    if (cfg_ == nullptr) return;
    jobLog_ = jogger::NewLogger();
    // Registers seen_ for the two output streams, so a test can tell what an outside listener of
    // the job log receives while a run captures its own output.
    jobLog_->AddListener(jogger::NewListener(jogger::NewWrappedLogger(seen_), {"stdout", "stderr"}));
  }

  // Each call makes a new runner, but all of them write to the same serviceLog_ and jobLog_, so
  // messages from several runners in one test end up together.
  std::unique_ptr<git::Runner> runner() {
    return factory_->NewGitRunner(serviceLog_, zqlog::NewDebugLogger(26), jobLog_);
  }

  std::shared_ptr<zqlog::CapturingLogger> serviceLog_ = zqlog::NewCapturingLogger({zqlog::LogLevel("INFO"), true});
  std::shared_ptr<zqlog::CapturingLogger> seen_ = zqlog::NewCapturingLogger({zqlog::LogLevel("INFO"), false});
  std::shared_ptr<jogger::Logger> jobLog_;
};

TEST_P(GitProc, OutputComesBackWithoutStampsOnStdoutAndWithThemOnStderr) {
  auto r = runner();
  r->SetWorkingDirectory(work_);
  git::RunOutput out;
  // Writes to both streams so that a mix-up would show; pwd proves that the working directory took
  // effect, and id -u tells which user the command runs as.
  Status st = r->RunSilent("/bin/sh", {"-c", "echo one; echo two; echo oops >&2; pwd; id -u"}, out);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(out.Stdout, "one\ntwo\n" + work_ + "\n65534\n");
  // Stamped like the helper's own lines, which may follow it: a process
  // gone before the helper's first sample is logged too.
  EXPECT_THAT(out.Stderr, ::testing::ContainsRegex("\n[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8}\\.[0-9]{9} oops\n"));
  // The caller's job log saw the lines too, without gaining the capture.
  EXPECT_THAT(seen_->Messages(), ::testing::Contains(HasSubstr("two")));

  git::RunOutput silent;
  ASSERT_TRUE(r->RunSilent("/bin/true", {}, silent));
  // A command that prints nothing still gives one newline, so an empty result cannot be recognised
  // by an empty string.
  EXPECT_EQ(silent.Stdout, "\n");
}

TEST_P(GitProc, AFailedCommandCarriesItsStatusAndRunLogsIt) {
  auto r = runner();
  git::RunOutput out;
  Status st = r->RunSilent("/bin/sh", {"-c", "echo partial; exit 128"}, out);
  ASSERT_FALSE(st);
  // The shell's own exit code must survive inside the error, and what was printed before the
  // failure is still returned.
  EXPECT_EQ(util::ExitCodeFromError(st.error()), std::make_pair(128, true));
  EXPECT_EQ(out.Stdout, "partial\n");
  // RunSilent leaves reporting to its caller, while Run below logs the failure itself. The empty
  // log here also makes the single message counted below Run's own.
  EXPECT_TRUE(serviceLog_->Messages().empty());

  auto got = r->Run("/bin/sh", {"-c", "echo bad >&2; exit 3"});
  ASSERT_FALSE(got);
  auto logged = serviceLog_->Messages();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], HasSubstr("The command '/bin/sh -c echo bad >&2; exit 3' exited with error: " +
                                   got.error().Message()));
  EXPECT_THAT(logged[0], HasSubstr("stderr_data="));
}

TEST_P(GitProc, CredentialsReachTheAskpassScriptSealedNotInThePlainJob) {
  git::GitCredentials creds{"alice", "s3cret-pw"};
  // Builds the process without running it, so that the environment, stdin and arguments it would
  // be launched with can be inspected.
  auto proc = factory_->NewGitProc(serviceLog_, nullptr, "/usr/bin/git", {"fetch"}, creds, "h:80:192.0.2.1", "",
                                   {"nobody", true, false, sandboxed_proc::SessionProfile::Standard},
                                   store::storetypes::JobKey("GITKEY0000000001"), dir_, dir_);
  ASSERT_TRUE(proc);
  ASSERT_TRUE((*proc)->FinalizeNoMounts());
  auto job = (*proc)->Maker().MakeScriptCmd(Context::Background(), **proc);
  ASSERT_TRUE(job) << job.error().Message();
  auto env = job->Environment.ToStringMap();
  EXPECT_EQ(env["GIT_ASKPASS"], root_ + "/scripts/git-askpass.sh");
  EXPECT_EQ(env["GIT_CONFIG_NOSYSTEM"], "1");
  // The environment names the askpass script but neither credential; the checks after it look for
  // the password in stdin and in the arguments too.
  EXPECT_FALSE(env.contains("GIT_USERNAME"));
  EXPECT_FALSE(env.contains("GIT_PASSWORD"));
  EXPECT_THAT(job->Stdin, Not(HasSubstr("s3cret-pw")));
  for (const auto& a : job->Args.value_or(std::vector<std::string>{})) EXPECT_THAT(a, Not(HasSubstr("s3cret-pw")));
  (*proc)->Close();

  // In the job, git's askpass program answers each prompt from them.
  auto r = runner();
  r->SetCredentials(creds);
  git::RunOutput out;
  // Plays git's part by calling the askpass program with three prompts. The first two get the user
  // name and the password; the third asks for neither, so the script fails and the shell prints
  // refused.
  Status st = r->RunSilent("/bin/sh",
                           {"-c", "\"$GIT_ASKPASS\" 'Username for x'; \"$GIT_ASKPASS\" 'Password for x'; "
                                  "\"$GIT_ASKPASS\" 'Other' || echo refused"},
                           out);
  ASSERT_TRUE(st) << st.error().Message() << out.Stderr;
  EXPECT_EQ(out.Stdout, "alice\ns3cret-pw\nrefused\n");

  // A user name alone is no credential at all.
  r->SetCredentials({"alice", ""});
  // The ${NAME-} form gives nothing for an unset variable, so bare brackets show that neither the
  // script nor the user name was handed to this run.
  ASSERT_TRUE(r->RunSilent("/bin/sh", {"-c", "echo \"[${GIT_ASKPASS-}${GIT_USERNAME-}]\""}, out));
  EXPECT_EQ(out.Stdout, "[]\n");
}

TEST_P(GitProc, ACommandPastTheTimeoutIsStoppedAndFails) {
  cfg_->Git.CommandTimeout = config::Duration(Duration(1s));
  auto r = runner();
  git::RunOutput out;
  auto start = std::chrono::steady_clock::now();
  Status st = r->RunSilent("/bin/sleep", {"30"}, out);
  ASSERT_FALSE(st);
  // The message puts the argument after the word git whatever program ran, so sleep with 30 reads
  // as git 30.
  EXPECT_EQ(st.error().Message(), "git 30 timed out after 1s");
  // The wide margin leaves room for a slow sandbox start and stop, yet stays well below the 30
  // seconds the sleep would take by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  // A zero limit waits as long as the command runs.
  cfg_->Git.CommandTimeout = config::Duration(Duration(0));
  // The same runner is used again, so the limit has to be read for each run and not kept from
  // construction; 1.5 seconds would exceed the earlier limit of 1.
  ASSERT_TRUE(r->RunSilent("/bin/sh", {"-c", "sleep 1.5; echo done"}, out));
  EXPECT_EQ(out.Stdout, "done\n");
}

TEST_P(GitProc, RealGitRunsInTheSandboxMountedOrNot) {
  // Called once before the loop because it creates the mount directories; the flag it clears is
  // set anew in each round.
  useBindMounts();
  for (bool unmounted : {true, false}) {
    SCOPED_TRACE(unmounted ? "unmounted" : "bind mounts");
    cfg_->Applications.UnmountedExecution = unmounted;  // mount points stay set up
    // Each mode gets its own repository, so the second round cannot pass on files left by the
    // first.
    const std::string repo = cfg_->Server.gitCacheDir + (unmounted ? "/u" : "/m");
    std::filesystem::create_directories(repo);
    // The command in the sandbox runs as user 65534, which must own the directory before git init
    // can write there. Giving a directory away needs privileges, so the test has to run with them.
    ASSERT_EQ(::chown(repo.c_str(), 65534, 65534), 0);
    auto r = runner();
    r->SetWorkingDirectory(repo);
    git::RunOutput out;
    Status init = r->RunSilent("/usr/bin/git", {"init", "--bare"}, out);
    ASSERT_TRUE(init) << init.error().Message() << out.Stderr;
    EXPECT_TRUE(std::filesystem::exists(repo + "/HEAD"));
    auto remotes = r->Run("/usr/bin/git", {"remote"});
    ASSERT_TRUE(remotes);
    // A new repository has no remotes, so git prints nothing and Run returns the lone newline of
    // empty output.
    EXPECT_EQ(*remotes, "\n");
  }
}

HALYARD_INSTANTIATE_SQLITE_ONLY(GitProc);

}  // namespace
}  // namespace halyard::job::gitproc
