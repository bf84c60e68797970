/*
 * Carries out the kill orders of one node and expires old ones. Each tick goes from Poll to
 * PollOnce, which first makes sure that orders from the node's earlier run are cancelled, and then
 * to OnePoll, which pops a batch, looks up each job, has the helper stop it and the cleaner tidy
 * up. Popping uses an order up, so a later failure is logged and not retried here. The sweeper
 * runs on its own ticks and works on the store alone.
 */
#include "job/jobkill/poller.h"

#include "store/jobs.h"
#include "util/fmt.h"

namespace halyard::job::jobkill {

namespace {

class killSignalHelper final : public KillSignalHelper {
 public:
  explicit killSignalHelper(std::shared_ptr<Stopper> runnerCtx) : runnerCtx_(std::move(runnerCtx)) {}
  Status Kill(const zqlog::DebugLogger& jobLogger, const store::JobRecord& job) override {
    return runnerCtx_->Stop(jobLogger, job);
  }

 private:
  std::shared_ptr<Stopper> runnerCtx_;
};

std::shared_ptr<zqlog::DebugLogger> killOrderLogger(const zqlog::DebugLogger& dlog, const store::JobRecord& job) {
  // The fields tie each line to its job; a job without a remote identifier gets an empty text
  // there.
  return dlog.WithFields({{"job_id", job.Id},
                          {"job_key", job.Key.String()},
                          {"job_pid", job.Pid},
                          {"remote_id", job.RemoteId.Valid ? job.RemoteId.String : std::string()},
                          {"app_id", job.AppId}});
}

}  // namespace

std::shared_ptr<KillSignalHelper> NewKillSignalHelper(std::shared_ptr<Stopper> runnerCtx) {
  return std::make_shared<killSignalHelper>(std::move(runnerCtx));
}

KillOrdersPoller::KillOrdersPoller(std::shared_ptr<zqlog::Logger> logger,
                                   std::shared_ptr<zqlog::DebugLogger> debugLogger,
                                   std::shared_ptr<store::Store> store, std::shared_ptr<KillSignalHelper> killHelper,
                                   std::shared_ptr<finalize::JobCleaner> cleaner, std::string hostname,
                                   int maxBatchSize)
    : logger_(std::move(logger)),
      dlog_(std::move(debugLogger)),
      store_(std::move(store)),
      killHelper_(std::move(killHelper)),
      cleaner_(std::move(cleaner)),
      hostname_(std::move(hostname)),
      maxBatchSize_(maxBatchSize) {}

Status KillOrdersPoller::CancelNodePendingOrders() {
  // A store error returns from here, so cancelled_ turns true only after a cancellation that
  // worked.
  HY_TRY(store::CancelNodeJobKillOrders(*store_, hostname_));
  cancelled_ = true;
  return Ok();
}

void KillOrdersPoller::Poll(util::Channel<std::chrono::system_clock::time_point>& ticks) {
  while (ticks.Receive()) PollOnce();
}

void KillOrdersPoller::PollOnce() {
  // Once set, the flag keeps later ticks from cancelling orders filed since then. It is already
  // set here if CancelNodePendingOrders was called and succeeded beforehand.
  if (!cancelled_) {
    if (Status st = CancelNodePendingOrders(); !st) {
      logger_->Errorf("Unable to cancel existing job kill orders for node %s: %s", hostname_, st.error());
      // Popping now could carry out orders meant for jobs of the earlier run, so the tick ends and
      // the next one starts with the cancellation again.
      return;
    }
    logger_->Infof("Cancelled the job kill orders of an earlier run of node %s; kill orders are pulled now",
                   hostname_);
  }
  OnePoll();
}

void KillOrdersPoller::OnePoll() {
  // The limit holds per tick: with a batch size of 10 and 25 waiting orders, three ticks are
  // needed to pop them all.
  Result<std::vector<store::JobKillOrderRecord>> orders =
      store::JobKillOrderBatchPop(*store_, hostname_, maxBatchSize_);
  if (!orders) {
    dlog_->Debugf("Error checking for job kill orders: %s", orders.error());
    return;
  }
  for (const store::JobKillOrderRecord& order : *orders) {
    dlog_->Debugf("Job kill order to be processed, id %d", order.Id);
    Result<store::JobRecord> job = store::GetJob(*store_, order.JobId);
    if (!job) {
      dlog_->Debugf("Could not get job %d to be killed: %s", order.JobId, job.error());
      // Moves on instead of returning, because the rest of the batch is already popped and would
      // be lost if the loop ended.
      continue;
    }
    std::shared_ptr<zqlog::DebugLogger> jobLogger = killOrderLogger(*dlog_, *job);
    // The job may have ended since the order was filed, and its process id may by now belong to
    // another process, so it is neither killed nor cleaned up.
    if (job->Status != store::JobStatus::JobStatusActive) {
      jobLogger->Debugf("Job %d was already marked as finalized", job->Id);
      continue;
    }
    // Cleanup may only follow a kill that worked; otherwise the job could still be running while
    // its things are removed.
    if (!Execute(*jobLogger, *job, order)) continue;
    if (Status st = cleaner_->CleanupJob(*job); !st) {
      jobLogger->Debugf("Error cleaning up job %s after being killed on demand: %s", job->Key.String(), st.error());
    }
  }
}

bool KillOrdersPoller::Execute(const zqlog::DebugLogger& jobLogger, const store::JobRecord& job,
                               const store::JobKillOrderRecord& order) {
  if (Status st = killHelper_->Kill(jobLogger, job); !st) {
    // The order already reads "executed", so this line is all that says the
    // job still runs.
    logger_->Errorf("Error executing kill order %s for job %s: %s", order.Guid.String(), job.Key.String(),
                    st.error());
    return false;
  }
  jobLogger.Debugf("Signal to kill job %s sent", job.Key.String());
  return true;
}

KillOrdersSweeper::KillOrdersSweeper(std::shared_ptr<zqlog::DebugLogger> debugLogger,
                                     std::shared_ptr<store::Store> store, Duration lifeLimit)
    : dlog_(std::move(debugLogger)), store_(std::move(store)), lifeLimit_(lifeLimit) {}

void KillOrdersSweeper::Run(util::Channel<std::chrono::system_clock::time_point>& ticks) {
  while (ticks.Receive()) Pass();
}

void KillOrdersSweeper::Pass() {
  // The error is only logged, as the next pass asks for the same expiry again and so covers what
  // this one missed.
  if (Status st = store::ExpireJobKillOrders(*store_, lifeLimit_); !st) {
    dlog_->Debugf("Error expiring old job kill orders: %s", st.error());
  }
}

}  // namespace halyard::job::jobkill
