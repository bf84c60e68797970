// The site and project runners render for real under the sandbox and
// in-session helpers: a site with R/build_site.R, a project through the
// publishing-system driver and our scrivel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "otel/api/testing/recording.h"
#include "project/project.h"
#include "reports/document_runner.h"
#include "reports/internal/render_test_fixture.h"
#include "reports/output.h"
#include "util/file_info.h"
#include "util/testing/fs.h"
#include "util/tree_modes.h"

namespace halyard::reports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The provider is shared by the tests of this program and its list of ended spans keeps growing,
// so a test notes the size first and looks only at what comes after.
const std::shared_ptr<otel::api::testing::RecordingTracerProvider>& recordedSpans() {
  return otel::api::testing::InstalledRecordingTracerProvider();
}

// Kept as a constant because a test compares the bundle's file with it after the render, to show
// that only the working copy was rewritten.
const std::string kProjectConfig = "title: Quarterly\n";
const std::string kDoc = "---\ntitle: Sales\n---\n\n# Sales\n\nNorth and south.\n";

class SiteProjectRunner : public testing::RenderJobTest {
 protected:
  void SetUp() override {
    // Called ahead of the base SetUp, with the result dropped, so that the recording provider is
    // there before anything starts a span.
    recordedSpans();
    RenderJobTest::SetUp();
    if (IsSkipped()) return;
    // Comes after the base SetUp and its skip check, since the versions used here belong to the
    // fixture.
    environments_ = environmentsWith(rVersion_, pyVersion_, scrivelCommand());
  }

  // Turns the fixture's document into a project: mode, runner and bundle change together, as the
  // manifest has to agree with the spec.
  void project() {
    spec_.Mode = worker::apptypes::AppMode::ScrivelStatic;
    spec_.ScrivelVersion = "1.4.557";
    // A project starts with no R; a test that wants R sets the version again after this call.
    spec_.RVersion = "";
    makeRunner_ = newScrivelProjectRunner;
    writeBundle({{"metadata", {{"appmode", "scrivel-static"}}}, {"scrivel", {{"version", "1.4.557"}}}},
                {{"_scrivel.yml", kProjectConfig}, {"sales.kvd", kDoc}});
    // Has to follow writeBundle, so that the change of owner reaches the files just written.
    ownBundle();
  }

  // A deployed bundle belongs to its run-as account, and so does its
  // working copy, where a site or project renders.
  void ownBundle() {
    ASSERT_TRUE(util::ChownR(bundleDir_, util::testing::Nobody().uid, util::testing::Nobody().gid));
  }

  // The words after the driver's path in a recorded job's arguments.
  std::vector<std::string> driverWords(const launcher::Job& j) const {
    std::vector<std::string> args = j.Args.value_or(std::vector<std::string>{});
    const std::string driver = installRoot_ + "/ext/halyard-scrivel";
    // The driver's path itself is the first word returned. A job without the driver gives an empty
    // list, which then fails the comparison.
    auto at = std::find(args.begin(), args.end(), driver);
    if (at == args.end()) return {};
    return std::vector<std::string>(at, args.end());
  }
};

TEST_P(SiteProjectRunner, AProjectRendersThroughTheDriverAndOnlyItsOutputIsPublished) {
  project();
  // Marks where this test's spans begin in the shared list.
  const size_t spansBefore = recordedSpans()->Ended().size();
  auto job = render();
  ASSERT_TRUE(job) << job.error().Message();
  // The streamed message is evaluated only if the check fails, so Error is not dereferenced when
  // it is empty.
  EXPECT_FALSE((*job)->Error) << (*job)->Error->Message() << "\n" << lines_->text();
  ASSERT_EQ(action_->published.size(), 1u) << lines_->text();
  const std::string published = action_->published[0];
  // A project publishes a separate output directory. A site's directory starts with "temp.source."
  // instead, because it is the working copy.
  EXPECT_TRUE(fs::path(action_->outputDirs[0]).filename().string().starts_with("temp.output."));
  EXPECT_EQ(*GetOutputFileName(published), "sales.html");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(published)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // The sources sales.kvd and _scrivel.yml must not be among the published files.
  EXPECT_EQ(names, (std::vector<std::string>{".index", "sales.html"}));
  EXPECT_THAT(*util::ReadFile(published + "/sales.html"), HasSubstr("North and south."));
  EXPECT_THAT(lines_->text(), HasSubstr("[halyard-scrivel] Copying results from _output to "));
  // The working copy with its rewritten configuration went with the scope.
  EXPECT_TRUE(leftovers().empty());
  // The deployed bundle keeps its own configuration, byte for byte.
  EXPECT_EQ(*util::ReadFile(bundleDir_ + "/_scrivel.yml"), kProjectConfig);

  // The job's spans hang under the execute span.
  const std::vector<otel::api::testing::RecordedSpan> ended = recordedSpans()->Ended();
  std::map<std::string, otel::api::testing::RecordedSpan> byName;
  std::string spanNames;
  for (size_t i = spansBefore; i < ended.size(); ++i) {
    // A name that occurs twice keeps its last span, so the comparison below is between the latest
    // of each.
    byName[ended[i].name] = ended[i];
    spanNames += ended[i].name + " ";
  }
  ASSERT_TRUE(byName.count("report.execute") && byName.count("report.job.define")) << spanNames;
  EXPECT_EQ(byName["report.job.define"].parent.GetSpanID(), byName["report.execute"].context.GetSpanID());
}

// The driver and its fixed options make 7 words, and each language adds 6: 7 + 6 = 13 for one and
// 7 + 6 + 6 = 19 for both.
TEST_P(SiteProjectRunner, TheProjectCommandHasRBeforePythonInSevenThirteenOrNineteenWords) {
  struct Case {
    std::string name;
    bool r, py;
    size_t words;
  } cases[] = {{"neither", false, false, 7}, {"R", true, false, 13}, {"Python", false, true, 13},
               {"both", true, true, 19}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called in each round to reset the spec and the bundle; the versions are set after it because
    // it clears R's.
    project();
    spec_.RVersion = c.r ? rVersion_ : "";
    spec_.PyVersion = c.py ? pyVersion_ : "";
    // R's management is off and Python's is on, which the command shows as "none" and "venv".
    spec_.REnvironmentManagement = {false, true};
    spec_.PyEnvironmentManagement = {true, true};
    // Stands in for the process runner: it keeps the job it is given and reports exit code 0, so
    // no render takes place.
    auto recording = std::make_shared<worker::testing::RecordingRunner>();
    recording->exitWith = 0;
    auto job = runner(false, recording)->Run(Context::Background(), {}, {});
    ASSERT_TRUE(job) << job.error().Message();
    // The channel has to be closed, within 10 seconds, before the recorded job is looked at.
    ASSERT_EQ((*job)->CloseChannel->ReceiveFor(Duration(10s)).status, util::RecvStatus::kClosed);
    ASSERT_TRUE(recording->job);
    const launcher::Job& j = *recording->job;
    EXPECT_EQ(j.Name, "render-scrivel-project");
    EXPECT_EQ(recording->id.Tag.String(), "build_report");
    std::vector<std::string> want{installRoot_ + "/ext/halyard-scrivel", "-cv", project::Version(), "-o",
                                  cfg_->Mount.outputDir, "-q", scrivelCommand()};
    if (c.r) {
      for (const std::string& w : {std::string("-r"), std::string("/usr/bin/R"), std::string("-rv"), rVersion_,
                                   std::string("--r-package-manager"), std::string("none")}) {
        want.push_back(w);
      }
    }
    if (c.py) {
      for (const std::string& w : {std::string("-p"), std::string("/usr/bin/python3"), std::string("-pv"), pyVersion_,
                                   std::string("--py-env-manager"), std::string("venv")}) {
        want.push_back(w);
      }
    }
    // Checks the expected list itself against the count in the table, so a word added to both the
    // list and the driver still shows up.
    EXPECT_EQ(want.size(), c.words);
    EXPECT_THAT(driverWords(j), ElementsAreArray(want));
    // Working copy, output and job directory first, in that order.
    ASSERT_TRUE(j.Mounts && j.Mounts->size() >= 3);
    EXPECT_EQ((*j.Mounts)[0].Dst(), cfg_->Mount.appDir);
    EXPECT_EQ((*j.Mounts)[1].Dst(), cfg_->Mount.outputDir);
    EXPECT_EQ((*j.Mounts)[2].Dst(), cfg_->Mount.jobDir);
  }
}

TEST_P(SiteProjectRunner, ASiteRendersInItsWorkingCopyWhichBecomesTheRendering) {
  // The mode stays as the fixture set it; the flag and the runner below are what make this a site.
  spec_.IsSite = true;
  makeRunner_ = newProsedownSiteRunner;
  writeBundle({{"metadata", {{"appmode", "xdm-static"}}}, {"platform", rVersion_}},
              {{"index.Xdm", "---\ntitle: Home\n---\n\nWelcome `r 6 * 7`.\n"},
               {"about/team.Xdm", "# Team\n\n```{r}\ncat('we are', 3)\n```\n"}});
  // A site is written to while it renders, so its files need the same owner as a project's.
  ownBundle();
  auto job = render();
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_FALSE((*job)->Error) << (*job)->Error->Message() << "\n" << lines_->text();
  ASSERT_EQ(action_->published.size(), 1u) << lines_->text();
  const std::string site = action_->published[0];
  EXPECT_TRUE(fs::path(action_->outputDirs[0]).filename().string().starts_with("temp.source."))
      << action_->outputDirs[0];
  EXPECT_EQ(*GetOutputFileName(site), "index.html");
  // Shows that R really ran: the inline 6 * 7 has become 42 in the page.
  EXPECT_THAT(*util::ReadFile(site + "/index.html"), HasSubstr("Welcome 42."));
  // The page in a subdirectory is rendered too, and at the same relative path. cat puts a space
  // between its arguments, hence "we are 3".
  EXPECT_THAT(*util::ReadFile(site + "/about/team.html"), HasSubstr("we are 3"));
  EXPECT_TRUE(fs::exists(site + "/index.Xdm"));  // the bundle's files come along
  EXPECT_TRUE(leftovers().empty());

  // Runs the same site again with the recorder, this time to look at the job rather than at its
  // output.
  auto recording = std::make_shared<worker::testing::RecordingRunner>();
  recording->exitWith = 0;
  auto recorded = runner(false, recording)->Run(Context::Background(), {}, {});
  ASSERT_TRUE(recorded) << recorded.error().Message();
  ASSERT_EQ((*recorded)->CloseChannel->ReceiveFor(Duration(10s)).status, util::RecvStatus::kClosed);
  ASSERT_TRUE(recording->job);
  EXPECT_EQ(recording->job->Name, "render-prose-down-site");
  // The tag differs from the "build_report" of a project.
  EXPECT_EQ(recording->id.Tag.String(), "build_site");
  // No output mount: the working copy, then the job directory.
  ASSERT_TRUE(recording->job->Mounts && recording->job->Mounts->size() >= 2);
  EXPECT_EQ((*recording->job->Mounts)[0].Dst(), cfg_->Mount.appDir);
  EXPECT_EQ((*recording->job->Mounts)[1].Dst(), cfg_->Mount.jobDir);
}

// Each test runs against both databases.
INSTANTIATE_TEST_SUITE_P(, SiteProjectRunner,
                         ::testing::Values(store::testing::Backend::SQLite, store::testing::Backend::Postgres),
                         store::testing::BackendName);

}  // namespace
}  // namespace halyard::reports
