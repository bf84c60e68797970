/*
 * Ends what runs for an app: it calls the workerStop hook, then lists the app's non-finalized jobs
 * in the store and creates a kill order for each.
 */
#include "worker/terminator.h"

#include "job/jobkill/jobkill.h"
#include "otel/metrics/job.h"
#include "store/jobs.h"

namespace halyard::worker {
namespace {

class appJobsTerminator final : public AppJobsTerminator {
 public:
  appJobsTerminator(std::shared_ptr<zqlog::Logger> lgr, std::shared_ptr<store::Store> store,
                    std::function<void(int64_t)> workerStop)
      : lgr_(std::move(lgr)), store_(std::move(store)), workerStop_(std::move(workerStop)) {}

  Status TerminateJobs(int64_t appId) override {
    // The hook may be empty. The jobs are listed after it returns, so a job already finalized by
    // then gets no kill order.
    if (workerStop_) workerStop_(appId);
    HY_TRY_ASSIGN(auto jobs, store::ListNonFinalizedJobsByAppId(*store_, appId));
    for (const auto& job : jobs) {
      if (Status st = job::jobkill::CreateSafeJobKillOrder(lgr_, *store_, job); !st) {
        lgr_->Errorf("Error creating the order to kill job %s: %s", job.Key.String(), st.error().Message());
        continue;
      }
      // Reached only when the order was created, so a job whose order failed is not counted as
      // cancelled.
      otel::metrics::IncrementJobCancelled(Context::Background(), "app_deleted");
    }
    return Ok();
  }

 private:
  std::shared_ptr<zqlog::Logger> lgr_;
  std::shared_ptr<store::Store> store_;
  std::function<void(int64_t)> workerStop_;
};

}  // namespace

std::shared_ptr<AppJobsTerminator> NewAppJobsTerminator(std::shared_ptr<zqlog::Logger> lgr,
                                                        std::shared_ptr<store::Store> store,
                                                        std::function<void(int64_t)> workerStop) {
  return std::make_shared<appJobsTerminator>(std::move(lgr), std::move(store), std::move(workerStop));
}

}  // namespace halyard::worker
