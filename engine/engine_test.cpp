/*
 * Exercises the engine by starting real child processes through a shell and checking what comes
 * back. The raw job tests cover the life of a child from launch through Wait, then what it
 * receives and how a failed start is reported. The manager test adds the null mounts and
 * termination. The script command test builds a description from a command line builder and runs
 * the result, joining the two halves. The last test covers the preflight runner.
 */
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/configuration.h"
#include "config/editions.h"
#include "engine/manager.h"
#include "engine/null_mounts.h"
#include "engine/preflight.h"
#include "engine/raw_job.h"
#include "engine/script_cmd.h"
#include "util/io_adaptors.h"
#include "util/nlohmann_json.h"
#include "util/testing/fs.h"
#include "zqlog/capturing_logger.h"

namespace halyard::engine {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

// The script is passed as a single argument after -c, so the shell alone splits and expands it.
launcher::Job shellJob(std::string script) {
  launcher::Job j = launcher::NewJob("engine-job", "Local", "", "");
  j.Command = "sh";
  j.Args = std::vector<std::string>{"-c", std::move(script)};
  return j;
}

// The buffers are shared with the launch call and can be read after the job ends. The job pointer
// is null if the launch failed, so tests assert it before use.
struct Launched {
  std::shared_ptr<RawJob> job;
  std::shared_ptr<util::WriteStringer> out = util::NewBufferSync();
  std::shared_ptr<util::WriteStringer> err = util::NewBufferSync();
};

// The fixed ids 7, 3 and 5 are what the identity checks below expect to read back. A failed launch
// is recorded as a test failure here, but the function still returns.
Launched launch(const launcher::Job& description, std::optional<nlohmann::json> attachment = std::nullopt) {
  Launched l;
  auto j = launchRawJob(store::storetypes::JobKey("ENGINEKEY0000001"), 7, store::storetypes::VariantId(3),
                        store::storetypes::BundleId(5), job::jobtag::Tag("run_app"), attachment, description, l.out,
                        l.err);
  if (!j) ADD_FAILURE() << j.error().Message();
  if (j) l.job = *j;
  return l;
}

TEST(RawJob, ReportsHowTheChildEnded) {
  struct Case {
    std::string name, script;
    bool kill;
    int exitCode;
    bool exited, failed;
  } cases[] = {
      {"clean exit", "exit 0", false, 0, true, false},
      {"exit status 3", "exit 3", false, 3, true, true},
      {"killed", "exec sleep 30", true, -1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Launched l = launch(shellJob(c.script));
    ASSERT_TRUE(l.job);
    // The child is started directly, so one process fills both roles and the two ids agree.
    EXPECT_EQ(l.job->Pid(), l.job->PPid());
    EXPECT_GT(l.job->Pid(), 0);
    // Until Wait has returned, the job reports -1 for duration and exit code and says it has not
    // exited. These checks must hold even if a short script has already finished.
    EXPECT_EQ(l.job->Duration(), -1s);
    EXPECT_EQ(l.job->ExitCode(), -1);
    EXPECT_FALSE(l.job->Exited());
    if (c.kill) {
      ASSERT_TRUE(l.job->Kill());
    }
    const auto before = std::chrono::steady_clock::now();
    // Wait succeeds only for status 0. Status 3 is a failure of a child that did exit, while the
    // killed child counts as not exited and keeps -1 as its code.
    EXPECT_EQ(l.job->Wait().has_value(), !c.failed);
    // Far below the 30 seconds of the sleep, so passing shows that the kill ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_EQ(l.job->ExitCode(), c.exitCode);
    EXPECT_EQ(l.job->Exited(), c.exited);
    EXPECT_EQ(l.job->Error().has_value(), c.failed);
    EXPECT_GE(l.job->Duration(), 0s);
    EXPECT_EQ(l.job->EndTime() - l.job->StartTime(), l.job->Duration());
    EXPECT_TRUE(l.job->Close());
  }
}

TEST(RawJob, RunsTheDescriptionAsGivenAndKeepsItsIds) {
  util::testing::TempDir dir;
  // Each command reveals one part of the description: working directory, input, environment and
  // the separation of the two output streams. The fallback prints "none" when HOME is unset.
  launcher::Job d = shellJob("pwd; read line; echo \"in=$line\"; echo \"env=$ONLY_VAR home=${HOME:-none}\"; echo oops >&2");
  d.WorkingDirectory = dir.path();
  d.Stdin = "typed\n";
  // A given list is the whole environment and is not added to the engine's own, which is why HOME
  // is missing in the expected output.
  d.Environment.values = std::vector<launcher::EnvironmentValue>{{"ONLY_VAR", "x"}, {"PATH", "/usr/bin:/bin"}};
  Launched l = launch(d, nlohmann::json{{"worker", "w1"}});
  ASSERT_TRUE(l.job);
  ASSERT_TRUE(l.job->Wait());
  EXPECT_EQ(l.out->String(), dir.path() + "\nin=typed\nenv=x home=none\n");
  EXPECT_EQ(l.err->String(), "oops\n");
  EXPECT_EQ(l.job->AppId(), 7);
  EXPECT_EQ(l.job->VariantId().Int64(), 3);
  EXPECT_EQ(l.job->BundleId().Int64(), 5);
  EXPECT_EQ(l.job->Key().String(), "ENGINEKEY0000001");
  EXPECT_EQ(l.job->Tag().String(), "run_app");
  // launchRawJob takes no secret, so there is none to report.
  EXPECT_EQ(l.job->Secret(), "");
  nlohmann::json got;
  ASSERT_TRUE(l.job->GetAttachment(got));
  EXPECT_EQ(got, (nlohmann::json{{"worker", "w1"}}));

  // Without variables the child gets the engine's own environment.
  ::setenv("ENGINE_TEST_INHERITED", "yes", 1);
  // No environment values are set on this description, in contrast to the one above.
  Launched inherit = launch(shellJob("echo $ENGINE_TEST_INHERITED"));
  ASSERT_TRUE(inherit.job);
  ASSERT_TRUE(inherit.job->Wait());
  EXPECT_EQ(inherit.out->String(), "yes\n");
  ::unsetenv("ENGINE_TEST_INHERITED");

  // An attachment that is no valid text cannot be encoded.
  Launched bad = launch(shellJob("exit 0"), nlohmann::json("\xff\xfe"));
  // The bytes 0xff and 0xfe do not occur in valid UTF-8. The launch still succeeds; the failure
  // appears only when the attachment is asked for.
  ASSERT_TRUE(bad.job);
  EXPECT_FALSE(bad.job->GetAttachment(got));
  ASSERT_TRUE(bad.job->Wait());
  // The child has already been waited for, so there is no process left to signal.
  EXPECT_FALSE(bad.job->Signal(SIGTERM));
}

TEST(RawJob, AMissingProgramStartsNothing) {
  launcher::Job d = shellJob("");
  d.Command = "halyard-engine-no-such-program";
  // The error comes from the launch call itself, so there is no job to wait for, and its text must
  // name the program.
  auto j = launchRawJob(store::storetypes::JobKey("ENGINEKEY0000002"), 1, {}, {}, job::jobtag::Tag("run_app"),
                        std::nullopt, d, nullptr, nullptr);
  ASSERT_FALSE(j.has_value());
  EXPECT_THAT(j.error().Message(), HasSubstr("halyard-engine-no-such-program"));
}

TEST(EngineManager, LaunchesDirectlyAndKnowsNoStoredJobs) {
  auto log = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  auto m = NewEngineManager(log);
  EXPECT_EQ(m->GetAppJob(1, "ENGINEKEY0000001").error().Message(), "app jobs are unsupported");
  EXPECT_EQ(m->GetAppJobFiles(1, "ENGINEKEY0000001").error().Message(), "app job files are unsupported");

  auto mounts = m->GetMounts();
  EXPECT_FALSE(mounts->MountSupported());
  // Add hands back the target path but records nothing: Get stays empty, and Resolve returns host
  // paths unchanged.
  auto added = mounts->Add("/srv/content", "/app", false);
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(*added, "/app");
  EXPECT_TRUE(mounts->Get().empty());
  EXPECT_EQ(mounts->Resolve("/srv/content/app.py"), "/srv/content/app.py");

  auto out = util::NewBufferSync();
  // The two directories do not exist and the launch must succeed all the same.
  auto j = m->Launch("guid", 4, {}, {}, store::storetypes::JobKey("ENGINEKEY0000003"),
                     store::storetypes::JobSecret("secret"), "/nonexistent", "/nonexistent",
                     job::jobtag::Tag("run_app"), std::nullopt, shellJob("exec sleep 30"), out, nullptr, {});
  ASSERT_TRUE(j.has_value()) << j.error().Message();
  // Termination does not replace waiting: Wait is still called to collect the child, and it
  // reports the failure with exit code -1.
  m->Terminate((*j)->PPid(), (*j)->Pid(), 4, {}, {});
  EXPECT_FALSE((*j)->Wait());
  EXPECT_EQ((*j)->ExitCode(), -1);
  EXPECT_THAT(log->Messages(), Contains("Killing job"));
  EXPECT_TRUE((*j)->Close());
}

// The program's own command line, environment and input, as the engine's
// user, with nothing in front of it.
class echoBuilder final : public job::sandboxed_proc::CmdLineBuilder {
 public:
  // An empty path means the execution parameters have not been set yet, and it becomes an error of
  // its own. A failure to resolve the path is passed on as it is.
  Result<job::sandboxed_proc::CmdLine> BuildCmdLine(const job::sandboxed_proc::CmdLineBuilderData& data) const override {
    auto script = data.MountedScriptPath();
    if (!script) return Unexpected(script.error());
    if (script->empty()) return Unexpected(errors::New("no script"));
    return job::sandboxed_proc::CmdLine{"/bin/sh", {*script}};
  }
  std::vector<launcher::EnvironmentValue> BuildEnvironment() const override { return {{"BUILDER_VAR", "b"}}; }
};

TEST(ScriptCmdDirect, DescribesTheContentsOwnCommandLine) {
  auto cfg = config::NewDefaultEngineConfiguration();
  ASSERT_TRUE(cfg.has_value());
  config::SetConfig(*cfg);
  util::testing::TempDir dir;
  // The temporary stream is destroyed at the end of this statement, which closes the file, so its
  // content is complete before the shell reads it.
  std::ofstream(dir / "s.sh") << "echo \"$BUILDER_VAR $EXTRA_VAR\"\n";
  auto proc = job::sandboxed_proc::NewSandboxedProc(
      zqlog::DefaultLogger(), nullptr, {"guid-e", 9, store::storetypes::BundleId(2), store::storetypes::VariantId(0)},
      "", {"", false, false, job::sandboxed_proc::SessionProfile::Standard}, 0, {}, {{"EXTRA_VAR", "e"}}, nullptr,
      nullptr, NewEngineManager(zqlog::DefaultLogger()), store::storetypes::JobKey("ENGINEKEY0000004"),
      store::storetypes::JobSecret("s"), "", "", nullptr, std::make_shared<echoBuilder>(),
      NewEngineScriptCommandMaker());
  // Called before SetExecutionParameters on purpose: the error of the builder must come through
  // the command maker unchanged.
  auto unset = proc->Maker().MakeScriptCmd(Context::Background(), *proc);
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error().Message(), "no script");

  ASSERT_TRUE(proc->SetExecutionParameters(dir / "s.sh", dir.path(), "input"));
  auto d = proc->Maker().MakeScriptCmd(Context::Background(), *proc);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->Command, "/bin/sh");
  // The script keeps its host path, as the engine's mounts do not translate paths.
  EXPECT_EQ(*d->Args, std::vector<std::string>{dir / "s.sh"});
  EXPECT_EQ(d->WorkingDirectory, dir.path());
  EXPECT_EQ(d->Stdin, "input");
  const auto pairs = d->Environment.ToStringPairs();
  // The base environment, then the builder's variables, then the extra ones.
  auto builderVar = std::find(pairs.begin(), pairs.end(), "BUILDER_VAR=b");
  auto extraVar = std::find(pairs.begin(), pairs.end(), "EXTRA_VAR=e");
  // Both iterators must be valid before their order is compared; otherwise a missing variable
  // could pass as the later one.
  ASSERT_NE(builderVar, pairs.end());
  ASSERT_NE(extraVar, pairs.end());
  EXPECT_LT(builderVar, extraVar);

  // Runs the description just built, so the output "b e" shows that both variables reach the child
  // and that the script is the one executed.
  Launched l = launch(*d);
  ASSERT_TRUE(l.job);
  ASSERT_TRUE(l.job->Wait());
  EXPECT_EQ(l.out->String(), "b e\n");
  proc->Close();
}

// Passes a null first argument and an empty spec, which the runner must accept with success for
// each of the three modes.
TEST(EnginePreflight, NeverPreRenders) {
  auto f = NewEnginePreflightFactory();
  for (auto mode : {worker::apptypes::AppMode::XdmBrisca, worker::apptypes::AppMode::ScrivelBrisca,
                    worker::apptypes::AppMode::PythonAPI}) {
    SCOPED_TRACE(mode.String());
    EXPECT_TRUE(f->NewRunner(mode)->Run(nullptr, worker::AppSpec{}));
  }
}

}  // namespace
}  // namespace halyard::engine
