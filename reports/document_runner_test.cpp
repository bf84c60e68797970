#include "reports/document_runner.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cerrors/cerrors.h"
#include "reports/internal/render_test_fixture.h"
#include "reports/output.h"
#include "reports/overrides.h"
#include "util/file_info.h"

namespace halyard::reports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::failingStart;
using testing::recordingAction;

class DocumentRunner : public testing::RenderJobTest {};

TEST_P(DocumentRunner, DocumentRendersWithTheVariantsParametersIntoItsOwnOutput) {
  writeDocument(
      "---\ntitle: Sales\nparams:\n  region: north\n---\n\n"
      "```{r}\ncat(Sys.getenv('HLX_REPORT_NAME'), Sys.getenv('HLX_REPORT_URL'), '\\n')\n```\n\n"
      "Region `r params$region`.\n");
  const OverridesManager mgr = VariantOverridesManager();
  ASSERT_TRUE(mgr.Create("12"));
  Overrides o{"12", "", "", 0, "{\"region\":\"south\"}"};
  ASSERT_TRUE(mgr.Set(o));

  auto job = render();
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_FALSE((*job)->Error) << (*job)->Error->Message() << "\n" << lines_->text();
  ASSERT_EQ(action_->published.size(), 1u);
  EXPECT_TRUE(fs::path(action_->outputDirs[0]).filename().string().starts_with("temp.output."));
  EXPECT_EQ(*GetOutputFileName(action_->published[0]), "index.html");
  const std::string page = *util::ReadFile(action_->published[0] + "/index.html");
  EXPECT_NE(page.find("Region south."), std::string::npos);
  EXPECT_NE(page.find("Quarterly [[==HLX_REPORT_URL==]]"), std::string::npos);
  // The working copy went with the scope.
  EXPECT_TRUE(leftovers().empty());
}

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
         t.writeBundle({{"metadata", {{"appmode", "xdm-static"}, {"primary_xdm", "gone.Xdm"}}}}, {});
       },
       1, ""},
      {"missing library", false,
       [](DocumentRunner& t) {
         t.spec_.REnvironmentManagement = {true, true};
         t.writeBundle({{"metadata", {{"appmode", "xdm-static"}}}},
                       {{"index.Xdm", "# x\n"}, {"stowaway/stowaway.lock", "Package: none\n"}});
       },
       13, ""},
      {"other R version", false,
       [](DocumentRunner& t) {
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
         t.spec_.PyVersion = "3.12.9";
         t.environments_ = environmentsWith(t.rVersion_, "3.12.9");
         t.writeBundle({{"metadata", {{"appmode", "jupyter-static"}, {"entrypoint", "nb.ipynb"}}}},
                       {{"nb.ipynb", "{\"cells\": []}"}});
       },
       16, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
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
  EXPECT_EQ(page.find("print("), std::string::npos);
  EXPECT_NE(page.find("hidden source"), std::string::npos);
}

TEST_P(DocumentRunner, AFailedStartOrSetupLeavesNoDirectories) {
  writeDocument("# x\n");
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
  auto rebuild = runner(false)->Run(Context::Background(), {}, {});
  ASSERT_FALSE(rebuild);
  EXPECT_TRUE(cerrors::IsRebuildError(rebuild.error()));
  EXPECT_TRUE(leftovers().empty());
}

TEST_P(DocumentRunner, TwoRendersOfOneVariantAtOnceKeepTheirOwnOutput) {
  writeDocument("```{r}\nSys.sleep(0.5); cat(Sys.getenv('TMPDIR'))\n```\n");
  auto a = runner(false)->Run(Context::Background(), {}, {});
  auto b = runner(false)->Run(Context::Background(), {}, {});
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  for (auto* j : {&a, &b}) {
    EXPECT_EQ((**j)->CloseChannel->ReceiveFor(Duration(60s)).status, util::RecvStatus::kClosed);
    EXPECT_FALSE((**j)->Error);
  }
  ASSERT_EQ(action_->outputDirs.size(), 2u);
  EXPECT_NE(action_->outputDirs[0], action_->outputDirs[1]);
  EXPECT_TRUE(leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(, DocumentRunner,
                         ::testing::Values(store::testing::Backend::SQLite, store::testing::Backend::Postgres),
                         store::testing::BackendName);

}  // namespace
}  // namespace halyard::reports
