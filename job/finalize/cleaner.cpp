#include "job/finalize/cleaner.h"

#include <optional>

#include "job/jobutil/jobutil.h"
#include "store/apikeys.h"
#include "store/jobs.h"
#include "util/dirtree.h"
#include "util/fmt.h"

namespace halyard::job::finalize {

namespace {

class jobCleaner final : public JobCleaner {
 public:
  jobCleaner(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<zqlog::DebugLogger> debugLogger,
             std::shared_ptr<store::Store> store, std::string jobsDirectory,
             std::shared_ptr<ReportsCleaner> reportsCleaner)
      : logger_(std::move(logger)),
        dlog_(std::move(debugLogger)),
        store_(std::move(store)),
        jobsDirectory_(std::move(jobsDirectory)),
        reports_(std::move(reportsCleaner)) {}

  Status CleanupJob(const store::JobRecord& job) override {
    std::optional<Error> first;
    if (Status st = store::RemoveEphemeralKeysByJobKey(*store_, job.Key.String()); !st) {
      logger_->Errorf("Unable to remove ephemeral API keys for job %d-%s: %s", job.AppId, job.Key.String(),
                      st.error());
      first = st.error();
    }
    if (job.Tag.Text == "build_report" || job.Tag.Text == "build_site") {
      if (std::optional<Error> e = cleanOutput(job); e && !first) first = e;
    }
    dlog_->Debugf("Marking job %d-%s finalized", job.AppId, job.Key.String());
    Result<bool> marked = store::MarkJobFinalized(*store_, job.Id);
    if (!marked) {
      logger_->Errorf("Error marking job %d-%s finalized: %s", job.AppId, job.Key.String(), marked.error());
    }
    if (first) return Unexpected(*first);
    if (!marked) return Unexpected(marked.error());
    return Ok();
  }

 private:
  std::optional<Error> cleanOutput(const store::JobRecord& job) {
    const std::string dir = jobutil::GetJobDir(jobsDirectory_, job.AppId, job.Key.String());
    Result<bool> exists = util::FileExists(dir);
    if (!exists) {
      logger_->Errorf("Error checking for job directory %s: %s", dir, exists.error());
      return exists.error();
    }
    if (!*exists) return std::nullopt;
    dlog_->Debugf("Cleaning up job directory %s", dir);
    if (Status st = reports_->CleanupAbandonedReport(UnfinishedJob{job, dir}); !st) {
      logger_->Errorf("Error cleaning up job directory %s: %s", dir, st.error());
      return st.error();
    }
    return std::nullopt;
  }

  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<zqlog::DebugLogger> dlog_;
  std::shared_ptr<store::Store> store_;
  std::string jobsDirectory_;
  std::shared_ptr<ReportsCleaner> reports_;
};

}  // namespace

std::shared_ptr<JobCleaner> NewJobCleaner(std::shared_ptr<zqlog::Logger> logger,
                                          std::shared_ptr<zqlog::DebugLogger> debugLogger,
                                          std::shared_ptr<store::Store> store, std::string jobsDirectory,
                                          std::shared_ptr<ReportsCleaner> reportsCleaner) {
  return std::make_shared<jobCleaner>(std::move(logger), std::move(debugLogger), std::move(store),
                                      std::move(jobsDirectory), std::move(reportsCleaner));
}

}  // namespace halyard::job::finalize
