#include "job/reaper/reaper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "store/jobs.h"
#include "store/testing/job_test_fixture.h"
#include "zqlog/test_support.h"

namespace halyard::job::reaper {
namespace {

using namespace std::chrono_literals;
using store::JobRecord;
using store::JobStatus;
using store::testing::ValueOf;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

class ReaperTest : public store::testing::JobStoreTest {
 protected:
  void SetUp() override {
    JobStoreTest::SetUp();
    out_ = std::make_shared<zqlog::testing::MemoryWriter>();
    logger_ = zqlog::testing::NewTestLogger(out_);
    jobsDir_ = TempDir() + "/jobs";
  }
  Reaper NewReaper(int64_t maxJobs) {
    return Reaper(logger_, std::make_shared<zqlog::DebugLogger>(logger_, 0), jobsDir_, maxJobs, Duration(24h * 30),
                  store_);
  }
  // The content item numbered app (made at first use).
  int64_t App(int64_t app) {
    if (!apps_.contains(app)) apps_[app] = MakeApp(Sprintf("item-%d", app));
    return apps_[app];
  }
  JobRecord Job(int64_t app, JobStatus status, int ageDays, const std::string& key = "") {
    JobRecord j;
    j.AppId = App(app);
    j.Status = status;
    if (!key.empty()) j.Key = store::storetypes::JobKey(key);
    EXPECT_TRUE(store::CreateJobRecord(*store_, j));
    SetDbTime("jobs", "start_time", j.Id, -ageDays * 86400.0 - 60);
    store::JobSecretRecord secret;
    secret.AppId = j.AppId;
    secret.JobKey = j.Key;
    secret.Secret = store::storetypes::JobSecret("s");
    Status st = store::CreateJobSecret(*store_, secret);
    EXPECT_TRUE(st) << st.error().Message();
    return j;
  }
  bool RowExists(const JobRecord& j) { return store::GetJob(*store_, j.Id).has_value(); }
  bool SecretExists(const JobRecord& j) { return store::GetJobSecret(*store_, j.AppId, j.Key).has_value(); }
  std::string Dir(const JobRecord& j) { return jobsDir_ + "/" + std::to_string(j.AppId) + "/" + j.Key.String(); }

  std::shared_ptr<zqlog::testing::MemoryWriter> out_;
  std::shared_ptr<zqlog::Logger> logger_;
  std::string jobsDir_;
  std::map<int64_t, int64_t> apps_;
};

TEST_P(ReaperTest, PassReapsOldAndSurplusCompletedJobsOnly) {
  enum DirState { kNone, kPresent, kUnremovable };
  struct Case {
    const char* name;
    int64_t app;
    JobStatus status;
    int ageDays;
    DirState dir;
    bool reaped;
  };
  const Case cases[] = {
      {"old finalized, dir present", 1, JobStatus::JobStatusFinalized, 31, kPresent, true},
      {"old skipped, dir already gone", 1, JobStatus::JobStatusSkipped, 31, kNone, true},
      {"young finalized", 1, JobStatus::JobStatusFinalized, 29, kPresent, false},
      {"old but running", 1, JobStatus::JobStatusActive, 40, kPresent, false},
      {"old but pending", 1, JobStatus::JobStatusFinished, 40, kPresent, false},
      // Its path would name the whole jobs directory.
      {"old, key names no directory", 2, JobStatus::JobStatusFinalized, 31, kUnremovable, false},
      // Item 3 keeps its newest two completed jobs; running ones do not count.
      {"surplus oldest", 3, JobStatus::JobStatusFinalized, 5, kPresent, true},
      {"surplus second", 3, JobStatus::JobStatusFinalized, 4, kNone, true},
      {"surplus third", 3, JobStatus::JobStatusSkipped, 3, kNone, true},
      {"kept second newest", 3, JobStatus::JobStatusFinalized, 2, kPresent, false},
      {"kept newest", 3, JobStatus::JobStatusFinalized, 1, kPresent, false},
      {"running among them", 3, JobStatus::JobStatusActive, 6, kPresent, false},
  };
  std::vector<JobRecord> jobs;
  for (const Case& c : cases) {
    jobs.push_back(Job(c.app, c.status, c.ageDays, c.dir == kUnremovable ? ".." : ""));
    if (c.dir == kPresent) fs::create_directories(Dir(jobs.back()) + "/output");
    if (c.dir == kUnremovable) fs::create_directories(jobsDir_ + "/" + std::to_string(App(2)));
  }
  NewReaper(2).Pass();
  for (size_t i = 0; i < jobs.size(); i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RowExists(jobs[i]), !c.reaped);
    EXPECT_EQ(SecretExists(jobs[i]), !c.reaped);
    if (c.dir == kPresent) {
      EXPECT_EQ(fs::exists(Dir(jobs[i])), !c.reaped);
    }
  }
  EXPECT_TRUE(fs::exists(jobsDir_ + "/" + std::to_string(App(2))));
  EXPECT_THAT(out_->Text(), HasSubstr(Sprintf("Unable to delete job (%d-..): job key ", App(2))));
  EXPECT_THAT(out_->Text(), HasSubstr("does not name a job directory"));
}

// Another server reaped the job first: its row and secret are gone, which
// is no failure.
TEST_P(ReaperTest, JobReapedElsewhereIsNoFailure) {
  JobRecord j = Job(1, JobStatus::JobStatusFinalized, 31);
  Reaper r = NewReaper(1000);
  ASSERT_TRUE(r.ReapJob(j));
  EXPECT_TRUE(r.ReapJob(j));
  EXPECT_THAT(out_->Text(), Not(HasSubstr("level=error")));
}

TEST_P(ReaperTest, KeyReaperTakesKeysOfEndedAndVanishedJobs) {
  JobRecord running = MakeJob(1, JobStatus::JobStatusActive);
  JobRecord finalized = MakeJob(1, JobStatus::JobStatusFinalized);
  auto key = [&](const std::string& name, const std::string& job, int ageMinutes) {
    ASSERT_TRUE(store_->Exec(
        store_->Rebind(Sprintf("INSERT INTO api_keys (name, key, created_time, last_used_time, job_key, type) VALUES "
                               "(?, 'x', %s, %s, ?, 'ephemeral')",
                               store::internal::DbNowPlus(store_->DriverName()),
                               store::internal::DbNowPlus(store_->DriverName()))),
        name, store::internal::DbOffset(store_->DriverName(), Duration(std::chrono::minutes(-ageMinutes))),
        store::internal::DbOffset(store_->DriverName(), Duration(std::chrono::minutes(-ageMinutes))), job));
  };
  key("running old", running.Key.String(), 120);
  key("finalized young", finalized.Key.String(), 1);
  key("vanished old", "gone", 61);
  key("vanished young", "gone", 30);
  KeyReaper(logger_, store_, Duration(1h)).Run();
  std::vector<std::string> names;
  ASSERT_TRUE(store_->Select(names, "SELECT name FROM api_keys ORDER BY name"));
  EXPECT_EQ(names, (std::vector<std::string>{"running old", "vanished young"}));
}

TEST_P(ReaperTest, OAuthReaperRunsEveryStep) {
  for (const char* table : {"oauth_refresh_tokens", "oauth_authorization_codes", "oauth_clients"}) {
    ASSERT_TRUE(store_->Exec(Sprintf(IsPostgres() ? "DROP TABLE %s CASCADE" : "DROP TABLE %s", table)));
  }
  OAuthReaper(logger_, store_, Duration(24h * 90)).Run();
  for (const char* line : {"Error removing expired OAuth refresh tokens: ",
                           "Error removing expired OAuth authorization codes: ", "Error removing unused OAuth clients: "}) {
    EXPECT_THAT(out_->Text(), HasSubstr(line));
  }
}

HALYARD_INSTANTIATE_BACKENDS(ReaperTest);

}  // namespace
}  // namespace halyard::job::reaper
