#include "job/details.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/api_error.h"
#include "store/jobs.h"
#include "store/testing/backend.h"
#include "util/fmt.h"
#include "util/timefmt.h"
#include "zqlog/capturing_logger.h"

namespace halyard::job {
namespace {

namespace fs = std::filesystem;

// "2024/01/01 hh:mm:ss.000000000" for t seconds after midnight.
std::string stamp(int t, int month = 1) {
  return Sprintf("2024/%02d/01 %02d:%02d:%02d.000000000", month, t / 3600, t / 60 % 60, t % 60);
}
std::string line(int t, std::string_view what, int n) { return stamp(t) + " " + std::string(what) + Sprintf(" %04d\n", n); }
// Stamped lines t = from .. to-1.
std::string lines(int from, int to, std::string_view what) {
  std::string s;
  for (int t = from; t < to; ++t) s += line(t, what, t);
  return s;
}

class JobDetailsTest : public store::testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    store_ = OpenStore();
    ASSERT_NE(store_, nullptr);
    dir_ = fs::path(TempDir()) / "jobs" / "7" / "k";
    fs::create_directories(dir_);
  }
  store::JobRecord makeJob(const std::string& tag) {
    store::JobRecord job;
    job.AppId = 7;
    job.Pid = 4242;
    job.Tag = store::JobTag{tag};
    job.HostName = store::NullString{"node-a", true};
    job.StartTime = store::NullTime{TimePoint(std::chrono::seconds(1'800'000'000)), true};
    EXPECT_TRUE(store::CreateJobRecord(*store_, job));
    return job;
  }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name, std::ios::binary) << text; }
  Result<JobDetails> details(const store::JobRecord& job) {
    return NewJobDetails(*logger_, *store_, job.AppId, job.Key, dir_.string());
  }

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<zqlog::CapturingLogger> logger_ = zqlog::NewCapturingLogger({zqlog::LogLevel("DEBUG"), false});
  fs::path dir_;
};

TEST_P(JobDetailsTest, MissingRowIsNotFound) {
  auto d = NewJobDetails(*logger_, *store_, 7, store::storetypes::JobKey("nope"), dir_.string());
  ASSERT_FALSE(d);
  EXPECT_TRUE(api::IsApiErrorCode(d.error(), 4)) << d.error().Message();
}

TEST_P(JobDetailsTest, RunningJobWithoutOutput) {
  const auto job = makeJob("git");
  auto d = details(job);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->MarshalJSON(),
            Sprintf(R"({"ppid":0,"pid":4242,"key":"%s","app_id":7,"variant_id":0,"bundle_id":0,"tag":"git",)"
                    R"("finalized":false,"hostname":"node-a","origin":"0001-01-01T00:00:00Z","stdout":"","stderr":"",)"
                    R"("logged_error":null,"exit_code":0,"start_time":1800000000,"end_time":null})",
                    job.Key.String()));
}

TEST_P(JobDetailsTest, TailsAlignToTheLatestCutStart) {
  // 500 lines of 39 bytes: the last 10240 bytes begin inside line 237, so
  // the kept tail starts at line 238.
  const std::string cutOut = lines(0, 500, "out");
  const std::string cutErr = lines(0, 500, "err");
  const struct {
    std::string name, out, err, wantOut, wantErr;
    std::optional<std::string> wantOrigin;  // RFC 3339
  } cases[] = {
      {"both whole", "untimed\n" + line(5, "out", 1), line(3, "err", 1), "untimed\n" + line(5, "out", 1),
       line(3, "err", 1), std::nullopt},
      {"no stamps", "plain\n", "plain\n", "", "", std::nullopt},
      {"only stdout cut", cutOut, line(10, "err", 1) + line(300, "err", 2) + line(450, "err", 3), lines(238, 500, "out"),
       line(300, "err", 2) + line(450, "err", 3), "2024-01-01T00:03:58Z"},
      {"only stderr cut", line(100, "out", 1) + line(240, "out", 2) + line(260, "out", 3), cutErr,
       line(240, "out", 2) + line(260, "out", 3), lines(238, 500, "err"), "2024-01-01T00:03:58Z"},
      {"both cut, stdout later", lines(100, 600, "out"), cutErr, lines(338, 600, "out"), lines(338, 500, "err"),
       "2024-01-01T00:05:38Z"},
      {"both cut, stderr later", cutOut, lines(100, 600, "err"), lines(338, 500, "out"), lines(338, 600, "err"),
       "2024-01-01T00:05:38Z"},
      // Content printing a date-like text that is no time does not break the view.
      {"month 13 is text", stamp(1, 13) + " not a time\n" + line(7, "out", 1), "", stamp(1, 13) + " not a time\n" + line(7, "out", 1),
       "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("job.stdout", c.out);
    write("job.stderr", c.err);
    auto d = details(makeJob("git"));
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->Stdout, c.wantOut);
    EXPECT_EQ(d->Stderr, c.wantErr);
    if (c.wantOrigin) {
      ASSERT_TRUE(d->Origin);
      EXPECT_EQ(util::FormatTime(*d->Origin, util::kRFC3339Nano, true), *c.wantOrigin);
    } else {
      EXPECT_FALSE(d->Origin);
    }
  }
}

TEST_P(JobDetailsTest, ParserByTagReadsBothFiles) {
  // Standard error is parsed first: its start marker opens the render.
  write("job.stderr", line(1, "processing file: report.Xdm", 1) + stamp(2) + " Error in f(x) : object 'y' not found\n");
  write("job.stdout", line(3, "Traceback (most recent call last)", 1));
  auto d = details(makeJob("build_report"));
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->LoggedError);
  EXPECT_EQ(d->LoggedError->Code, "render-r-code-error");
  EXPECT_NE(d->MarshalJSON().find(R"("logged_error":{"code":"render-r-code-error","summary":)"), std::string::npos);

  auto none = details(makeJob("run_python_api"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->LoggedError);
}

TEST_P(JobDetailsTest, PlantedLinksAreRefusedAndLogged) {
  const fs::path secret = fs::path(TempDir()) / "root-only";
  std::ofstream(secret) << stamp(1) << " secret text\n";
  fs::create_symlink(secret, dir_ / "job.stdout");
  fs::create_symlink(secret, dir_ / "job.stderr");
  auto d = details(makeJob("build_report"));
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Stdout, "");
  EXPECT_EQ(d->Stderr, "");
  const auto msgs = logger_->Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "Error reading stdout log for job " + dir_.string() + ": refusing to open " +
                         (dir_ / "job.stdout").string() + ": it is a symbolic link");
  EXPECT_EQ(msgs[1].rfind("Error reading stderr log for job ", 0), 0u);
}

TEST(TrimLogTest, StartsAtTheFirstStampNotBeforeTheMoment) {
  const auto at = [](int t) { return util::ParseTime("2006/01/02 15:04:05.000000000", stamp(t)).value(); };
  const std::string text = "pre\n" + stamp(1) + " a\nmore a\n" + stamp(5) + " b\n" + stamp(9) + " c\n";
  EXPECT_EQ(trimLog(text, at(0)), text);  // nothing dropped: the text before the first stamp stays
  EXPECT_EQ(trimLog(text, at(5)), stamp(5) + " b\n" + stamp(9) + " c\n");
  EXPECT_EQ(trimLog(text, at(6)), stamp(9) + " c\n");
  EXPECT_EQ(trimLog(text, at(10)), "");
  EXPECT_EQ(trimLog("no stamps", at(0)), "");
}

HALYARD_INSTANTIATE_BACKENDS(JobDetailsTest);

}  // namespace
}  // namespace halyard::job
