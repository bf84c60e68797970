/*
 * Renders documents and notebooks through their runners and checks what reaches the post-render
 * action; tests that pass a recording process runner check the job description instead. The
 * fixture's spec, environments and bundle are shared state that a test sets before it calls render
 * or builds a runner and calls Run. Two kinds of failure are kept apart: Run returns an error when
 * a job can't be set up or started, while a job that starts and then fails carries its own Error
 * and gives the action an exit status. A caller of Run waits for the job's CloseChannel before it
 * reads the outcome. The leftovers checks hold the runners to removing their directories after
 * success and failure alike.
 */
#include "reports/document_runner.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "cerrors/cerrors.h"
#include "reports/internal/render_test_fixture.h"
#include "reports/output.h"
#include "reports/overrides.h"
#include "util/file_info.h"
#include "util/nlohmann_json.h"

namespace halyard::reports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::failingStart;
using testing::recordingAction;

// The case table below reaches fixture members through a DocumentRunner reference from inside a
// test class derived from it, which C++ allows for public members but not for protected ones.
class DocumentRunner : public testing::RenderJobTest {};

TEST_P(DocumentRunner, DocumentRendersWithTheVariantsParametersIntoItsOwnOutput) {
  writeDocument(
      "---\ntitle: Sales\nparams:\n  region: north\n---\n\n"
      "```{r}\ncat(Sys.getenv('HLX_REPORT_NAME'), Sys.getenv('HLX_REPORT_URL'), '\\n')\n```\n\n"
      "Region `r params$region`.\n");
  const OverridesManager mgr = VariantOverridesManager();
  ASSERT_TRUE(mgr.Create("12"));
  // The front matter defaults region to north, so "Region south." in the page can come only from
  // this stored value. It applies because the render runs as variant 12.
  Overrides o{"12", "", "", 0, R"({"items":[{"identifier":"region","type":"string","value":"south"}]})"};
  ASSERT_TRUE(mgr.Set(o));

  auto job = render();
  ASSERT_TRUE(job) << job.error().Message();
  // The streamed message is evaluated only when the expectation fails, so Error is not
  // dereferenced while it is null.
  EXPECT_FALSE((*job)->Error) << (*job)->Error->Message() << "\n" << lines_->text();
  ASSERT_EQ(action_->published.size(), 1u);
  EXPECT_TRUE(fs::path(action_->outputDirs[0]).filename().string().starts_with("temp.output."));
  EXPECT_EQ(*GetOutputFileName(action_->published[0]), "index.html");
  const std::string page = *util::ReadFile(action_->published[0] + "/index.html");
  EXPECT_NE(page.find("Region south."), std::string::npos);
  // The chunk prints two environment variables. The name arrives as its real value, Quarterly, not
  // the title Sales, while the URL is still a placeholder in the published page.
  EXPECT_NE(page.find("Quarterly [[==HLX_REPORT_URL==]]"), std::string::npos);
  // The working copy went with the scope.
  EXPECT_TRUE(leftovers().empty());
}

// These failures happen inside a started job, so render still returns a job, and the cause is told
// by the exit status and logged code the action receives. Exit 1 covers both an R error and a
// missing document; only the R error comes with a logged code.
TEST_P(DocumentRunner, FailuresReachTheActionWithTheirExitStatusAndLoggedError) {
  struct Case {
    const char* name;
    bool notebook;
    std::function<void(DocumentRunner&)> prepare;
    int wantExit;
    std::string wantLogged;
  };
  const std::vector<Case> cases = {
      {"r error", false, [](DocumentRunner& t) { t.writeDocument("```{r}\nstop('boom')\n```\n"); }, 1,
       "render-r-code-error"},
      {"missing document", false,
       [](DocumentRunner& t) {
         // The manifest names a document while the bundle gets no files at all.
         t.writeBundle({{"metadata", {{"appmode", "xdm-static"}, {"primary_xdm", "gone.Xdm"}}}}, {});
       },
       1, ""},
      {"missing library", false,
       [](DocumentRunner& t) {
         // The first flag turns management on and the second marks the setting as recorded. The
         // bundle brings a lock file but no library, which ends in exit 13.
         t.spec_.REnvironmentManagement = {true, true};
         t.writeBundle({{"metadata", {{"appmode", "xdm-static"}}}},
                       {{"index.Xdm", "# x\n"}, {"stowaway/stowaway.lock", "Package: none\n"}});
       },
       13, ""},
      {"other R version", false,
       [](DocumentRunner& t) {
         // The spec and the environments agree on 3.6.3, so a job does start; the mismatch shows
         // only against the R that actually runs, as exit 14.
         t.spec_.RVersion = "3.6.3";
         t.environments_ = environmentsWith("3.6.3", t.pyVersion_);
         t.writeDocument("# x\n");
       },
       14, ""},
      {"missing environment", true,
       [](DocumentRunner& t) {
         t.spec_.PyEnvironmentManagement = {true, true};
         t.writeBundle({{"metadata", {{"appmode", "jupyter-static"}, {"entrypoint", "nb.ipynb"}}}},
                       {{"nb.ipynb", "{\"cells\": []}"}});
       },
       15, ""},
      {"other Python version", true,
       [](DocumentRunner& t) {
         // Same arrangement as the R version case: the spec and environments agree with each other
         // but not with the interpreter on the host, giving exit 16.
         t.spec_.PyVersion = "3.12.9";
         t.environments_ = environmentsWith(t.rVersion_, "3.12.9");
         t.writeBundle({{"metadata", {{"appmode", "jupyter-static"}, {"entrypoint", "nb.ipynb"}}}},
                       {{"nb.ipynb", "{\"cells\": []}"}});
       },
       16, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh action for each case keeps its records at one entry, so index 0 below is this case's
    // result.
    action_ = std::make_shared<recordingAction>(keep_);
    spec_.PyVersion = tc.notebook ? pyVersion_ : "";
    spec_.Mode = tc.notebook ? worker::apptypes::AppMode::JupyterStatic : worker::apptypes::AppMode::XdmStatic;
    tc.prepare(*this);
    auto job = render(tc.notebook);
    ASSERT_TRUE(job) << job.error().Message();
    ASSERT_EQ(action_->exitCodes.size(), 1u);
    EXPECT_EQ(action_->exitCodes[0], tc.wantExit) << lines_->text();
    EXPECT_EQ(action_->loggedCodes[0], tc.wantLogged);
    ASSERT_TRUE((*job)->Error);
    EXPECT_TRUE(leftovers().empty());
    // The prepare steps change the shared fixture, so versions, management flags, environments and
    // bundle are put back here. Without emptying the bundle, the lock file of one case would still
    // be there for the next. Mode and PyVersion are set at the top of each pass instead.
    spec_.RVersion = rVersion_;
    spec_.REnvironmentManagement = spec_.PyEnvironmentManagement = {false, true};
    environments_ = environmentsWith(rVersion_, pyVersion_);
    fs::remove_all(bundleDir_);
    fs::create_directories(bundleDir_);
  }
}

TEST_P(DocumentRunner, NotebookRendersWithTaggedInputsHidden) {
  if (pyVersion_.empty()) GTEST_SKIP() << "python3 is required";
  spec_.Mode = worker::apptypes::AppMode::JupyterStatic;
  spec_.PyVersion = pyVersion_;
  // Two code cells, of which only the second is tagged hide_input; the manifest below switches on
  // hiding for tagged cells. The first cell's metadata is spelled out as an object because
  // nlohmann reads empty braces as null.
  const nlohmann::json notebook = {
      {"cells",
       {{{"cell_type", "code"}, {"source", "shown = 6 * 7\nshown"}, {"metadata", nlohmann::json::object()}},
        {{"cell_type", "code"},
         {"source", "print('hidden source')"},
         {"metadata", {{"tags", {"hide_input"}}}}}}}};
  writeBundle({{"metadata", {{"appmode", "jupyter-static"}, {"entrypoint", "nb.ipynb"}}},
               {"jupyter", {{"hide_tagged_input", true}}}},
              {{"nb.ipynb", notebook.dump()}});
  auto job = render(true);
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_FALSE((*job)->Error) << (*job)->Error->Message() << "\n" << lines_->text();
  ASSERT_EQ(action_->published.size(), 1u);
  EXPECT_EQ(*GetOutputFileName(action_->published[0]), "nb.html");
  const std::string page = *util::ReadFile(action_->published[0] + "/nb.html");
  EXPECT_NE(page.find("shown = 6 * 7"), std::string::npos);
  EXPECT_NE(page.find(">42<"), std::string::npos);
  // Only the tagged cell's source contains "print(". Its absence, with "hidden source" still
  // present, shows that the input was dropped and the output kept.
  EXPECT_EQ(page.find("print("), std::string::npos);
  EXPECT_NE(page.find("hidden source"), std::string::npos);
}

TEST_P(DocumentRunner, AFailedStartOrSetupLeavesNoDirectories) {
  writeDocument("# x\n");
  // The process runner refuses to start, so its message comes back from Run itself and there is no
  // job to wait for.
  auto failed = runner(false, std::make_shared<failingStart>())->Run(Context::Background(), {}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no launcher");
  EXPECT_TRUE(leftovers().empty());

  // A document name that would add a line to the render input.
  writeBundle({{"metadata", {{"appmode", "xdm-static"}, {"primary_xdm", "a.Xdm\nOutputDir: /etc"}}}},
              {{"index.Xdm", "# x\n"}});
  auto refused = runner(false)->Run(Context::Background(), {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "can't encode field XdmFile");
  EXPECT_TRUE(leftovers().empty());

  // Never recorded: a rebuild, before anything is made.
  spec_.REnvironmentManagement = {};
  // The bundle still holds the two-line document name. Getting a rebuild error instead of the
  // XdmFile one shows that the management setting is checked before the render input is encoded.
  // Empty braces mean unrecorded, unlike {false, true}, which is recorded as off.
  auto rebuild = runner(false)->Run(Context::Background(), {}, {});
  ASSERT_FALSE(rebuild);
  EXPECT_TRUE(cerrors::IsRebuildError(rebuild.error()));
  EXPECT_TRUE(leftovers().empty());
}

TEST_P(DocumentRunner, TwoRendersOfOneVariantAtOnceKeepTheirOwnOutput) {
  // The half-second sleep keeps the first render busy while the second starts, so the two overlap.
  writeDocument("```{r}\nSys.sleep(0.5); cat(Sys.getenv('TMPDIR'))\n```\n");
  auto a = runner(false)->Run(Context::Background(), {}, {});
  auto b = runner(false)->Run(Context::Background(), {}, {});
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  // Each j points to the result that holds the job, hence the double dereference. kClosed means
  // the job ended within the minute, and Error is read only after that.
  for (auto* j : {&a, &b}) {
    EXPECT_EQ((**j)->CloseChannel->ReceiveFor(Duration(60s)).status, util::RecvStatus::kClosed);
    EXPECT_FALSE((**j)->Error);
  }
  ASSERT_EQ(action_->outputDirs.size(), 2u);
  // Both jobs report to the same action and may finish in either order, so the directories are
  // compared only with each other.
  EXPECT_NE(action_->outputDirs[0], action_->outputDirs[1]);
  EXPECT_TRUE(leftovers().empty());
}

TEST_P(DocumentRunner, TheJobDescriptionFollowsTheRenderSequence) {
  struct Case {
    bool notebook;
    std::string name, script, tag;
  };
  for (const Case& c : std::vector<Case>{{false, "render-prose-down-content", "R/build_report.R", "build_report"},
                                         {true, "render-jupyter-notebook", "python/build_report.py", "build_jupyter"}}) {
    SCOPED_TRACE(c.name);
    spec_.Mode = c.notebook ? worker::apptypes::AppMode::JupyterStatic : worker::apptypes::AppMode::XdmStatic;
    spec_.PyVersion = c.notebook ? pyVersion_ : "";
    // The limit is 2^31 bytes and the request 1.5 million bytes; both stay in the spec for the
    // cluster render after the loop.
    spec_.SchedOpts.MemoryLimit = config::ByteSize(2147483648);
    spec_.SchedOpts.MemoryRequest = config::ByteSize(1500000);
    writeBundle({{"metadata", {{"appmode", c.notebook ? "jupyter-static" : "xdm-static"}, {"entrypoint", "nb.ipynb"}}}},
                {{"index.Xdm", "# x\n"}, {"nb.ipynb", "{\"cells\": []}"}});
    auto recording = std::make_shared<worker::testing::RecordingRunner>();
    // Nothing is executed: the recorder keeps the job description, and the preset exit status lets
    // the job close without further help.
    recording->exitWith = 0;
    auto job = runner(c.notebook, recording)->Run(Context::Background(), {}, {});
    ASSERT_TRUE(job) << job.error().Message();
    ASSERT_EQ((*job)->CloseChannel->ReceiveFor(Duration(10s)).status, util::RecvStatus::kClosed);
    ASSERT_TRUE(recording->job);
    const launcher::Job& j = *recording->job;
    EXPECT_EQ(j.Name, c.name);
    EXPECT_EQ(recording->id.Tag.String(), c.tag);
    EXPECT_EQ(j.WorkingDirectory, cfg_->Mount.appDir);
    // The arguments are flattened into one string, so the script is looked for anywhere among them
    // and its position is not checked.
    const std::string args = Sprintf("%v", j.Args.value_or(std::vector<std::string>{}));
    EXPECT_NE(args.find(installRoot_ + "/" + c.script), std::string::npos) << args;
    // Working copy, output and job directory first, in that order.
    ASSERT_TRUE(j.Mounts && j.Mounts->size() >= 3);
    EXPECT_EQ((*j.Mounts)[0].Dst(), cfg_->Mount.appDir);
    EXPECT_EQ((*j.Mounts)[1].Dst(), cfg_->Mount.outputDir);
    EXPECT_EQ((*j.Mounts)[2].Dst(), cfg_->Mount.jobDir);
    std::vector<std::string> names;
    for (const auto& v : j.Environment.values.value_or(std::vector<launcher::EnvironmentValue>{})) {
      names.push_back(v.Name);
    }
    // Guards the begin() + 5 below, which would run past the end of a shorter list.
    ASSERT_GE(names.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5),
              (std::vector<std::string>{"USER", "USERNAME", "LOGNAME", "HOME", "TMPDIR"}));
    // On this host only the memory limit, in bytes.
    ASSERT_TRUE(j.ResourceLimits);
    std::map<std::string, std::string> limits;
    for (const auto& l : *j.ResourceLimits) limits[l.Type] = l.Value;
    // Comparing whole maps also proves that the memory request is not passed on this host.
    EXPECT_EQ(limits, (std::map<std::string, std::string>{{"memory", "2147483648"}}));
  }

  // In a cluster the two memory settings go in megabytes of 10^6, and
  // nothing of this host is masked.
  auto recording = std::make_shared<worker::testing::RecordingRunner>();
  // Uses the notebook mode, bundle and memory settings left by the last pass of the loop; the
  // final argument selects the cluster.
  auto job = runner(true, recording, true)->Run(Context::Background(), {}, {});
  ASSERT_TRUE(job) << job.error().Message();
  ASSERT_TRUE(recording->job && recording->job->ResourceLimits);
  std::map<std::string, std::string> limits;
  for (const auto& l : *recording->job->ResourceLimits) limits[l.Type] = l.Value;
  // Fractions are dropped, not rounded: 2147483648 / 10^6 = 2147.48 gives 2147, and 1500000 / 10^6
  // = 1.5 gives 1.
  EXPECT_EQ(limits, (std::map<std::string, std::string>{{"Memory Request", "1"}, {"memory", "2147"}}));
  for (const auto& m : recording->job->Mounts.value_or(std::vector<launcher::Mount>{})) {
    EXPECT_NE(m.Dst(), cfg_->Server.DataDir) << m.Src();
  }
  // This recorder has no preset exit status, so the job stays open until it is finished by hand;
  // the wait below would otherwise time out.
  recording->last->finish(std::nullopt, 0, std::chrono::system_clock::now());
  ASSERT_EQ((*job)->CloseChannel->ReceiveFor(Duration(10s)).status, util::RecvStatus::kClosed);
}

// Runs every test above once on SQLite and once on Postgres. The leading :: is needed because
// plain testing in this namespace finds the project's own test helpers instead of Google Test.
INSTANTIATE_TEST_SUITE_P(, DocumentRunner,
                         ::testing::Values(store::testing::Backend::SQLite, store::testing::Backend::Postgres),
                         store::testing::BackendName);

}  // namespace
}  // namespace halyard::reports
