/*
 * Two sweeps feed one path: each lists job records from the store and hands them to finalizeList,
 * which marks every row orphaned and queues its id as decimal text. A queue worker later turns
 * that text back into an id, reads the row afresh, stops the job if it has a remote id, and passes
 * it to the shared cleaner. Sweep errors are logged and the loop goes on, while worker errors are
 * returned to the queue. The store is the only state the two halves share besides the queue item.
 */
#include "job/finalize/finalizer.h"

#include <cerrno>
#include <cstdlib>

#include "store/jobs.h"
#include "util/fmt.h"

namespace halyard::job::finalize {

namespace {

// Builds one text per job for the debug lists. The status is cast to an integer so that %d prints
// its number.
std::vector<std::string> describe(const std::vector<store::JobRecord>& jobs) {
  std::vector<std::string> out;
  for (const store::JobRecord& j : jobs) {
    out.push_back(Sprintf("{Id:%d AppId:%d Key:%s HostName:%s Status:%d}", j.Id, j.AppId, j.Key.String(),
                          j.HostName.String, static_cast<int64_t>(j.Status)));
  }
  return out;
}

}  // namespace

HeartbeatFinalizer::HeartbeatFinalizer(std::shared_ptr<zqlog::Logger> logger,
                                       std::shared_ptr<zqlog::DebugLogger> debugLogger, std::string nodeName,
                                       Duration maxAge, std::shared_ptr<store::Store> store,
                                       std::shared_ptr<queue::Producer> workQueue)
    : logger_(std::move(logger)),
      dlog_(std::move(debugLogger)),
      nodeName_(std::move(nodeName)),
      maxAge_(maxAge),
      store_(std::move(store)),
      queue_(std::move(workQueue)) {}

// Blocks its caller until the channel is closed. The owned sweep runs before the first receive, so
// this node's jobs do not wait for a tick.
void HeartbeatFinalizer::Run(util::Channel<std::chrono::system_clock::time_point>& ticks) {
  FinalizeOwned();
  while (ticks.Receive()) FinalizeOrphaned();
}

void HeartbeatFinalizer::FinalizeOwned() {
  logger_->Infof("Finalizing jobs interrupted by Halyard shutdown on node named %s ...", nodeName_);
  // The result stays in scope in the else branch, where it is known to hold a list. A failed
  // listing is only logged, so Run still goes on to its ticks.
  if (auto owned = store::ListNonFinalizedJobsByHostname(*store_, nodeName_); !owned) {
    logger_->Errorf("Error getting list of owned jobs: %s", owned.error());
  } else {
    dlog_->Debugf("Got list of owned jobs: %+v", describe(*owned));
    finalizeList(*owned);
  }
}

void HeartbeatFinalizer::FinalizeOrphaned() {
  dlog_->Debugf("Finalizing jobs older than %s", DurationString(maxAge_));
  auto orphaned = store::ListOrphanedJobs(*store_, maxAge_);
  if (!orphaned) {
    logger_->Errorf("Error getting list of orphaned jobs: %s", orphaned.error());
    // Gives up this tick only. Nothing was marked or queued, and the next tick lists again.
    return;
  }
  dlog_->Debugf("Got list of orphaned jobs: %+v", describe(*orphaned));
  finalizeList(*orphaned);
}

// Handles each job on its own: a failure is logged with the app id and key, and the loop moves on
// to the next job.
void HeartbeatFinalizer::finalizeList(const std::vector<store::JobRecord>& jobs) {
  for (const store::JobRecord& job : jobs) {
    dlog_->Debugf("Finishing %d-%s", job.AppId, job.Key.String());
    // Marked before it is queued: a peer's worker may take the item at
    // once, and its finalized row must already carry the orphan's exit
    // code. A row whose queueing then fails stays pending with its old
    // heartbeat, so the next sweep queues it again.
    if (Result<bool> marked = store::MarkJobOrphaned(*store_, job.Id, kOrphanedError); !marked) {
      // No return or continue here: the job is queued even when its row could not be marked, so
      // the worker can still stop it and clean up.
      logger_->Errorf("Unable to finish job (%d-%s): %s", job.AppId, job.Key.String(), marked.error());
    }
    // Only the id travels, for example 42 as "42". The worker looks up the rest when it runs.
    store::Bytes payload{std::to_string(job.Id)};
    if (Status st = queue_->Add(Context::Background(), queue::ItemType::JobFinalizer, payload); !st) {
      logger_->Errorf("Unable to queue job %d-%s for finalization: %s", job.AppId, job.Key.String(), st.error());
    }
  }
}

namespace {

// Decimal digits with an optional sign, as a 64-bit number.
Result<int64_t> parseJobId(const std::string& text) {
  // strtoll alone would skip leading blanks and stop quietly at trailing text, so the form is
  // checked first: known characters only, at least one digit, and a sign only in first place. "-1"
  // passes; "12 ", "+" and "1-2" do not.
  if (text.empty() || text.find_first_not_of("+-0123456789") != std::string::npos ||
      text.find_first_of("0123456789") == std::string::npos || text.find_first_of("+-", 1) != std::string::npos) {
    return Unexpected(Errorf("parsing %q: invalid syntax", text));
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise reject a good number. "12345678901234567890" is above 9223372036854775807 and ends
  // in the range error.
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE) return Unexpected(Errorf("parsing %q: value out of range", text));
  if (end == nullptr || *end != '\0') return Unexpected(Errorf("parsing %q: invalid syntax", text));
  return static_cast<int64_t>(n);
}

class jobFinalizerWorker final : public queue::Worker {
 public:
  jobFinalizerWorker(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<zqlog::DebugLogger> debugLogger,
                     std::shared_ptr<store::Store> store, std::shared_ptr<Stopper> stopper,
                     std::shared_ptr<JobCleaner> cleaner)
      : logger_(std::move(logger)),
        dlog_(std::move(debugLogger)),
        store_(std::move(store)),
        stopper_(std::move(stopper)),
        cleaner_(std::move(cleaner)) {}

  // The steps run in a fixed order: parse, read the row, stop, clean up. The first failure ends
  // the run with an error that wraps its cause.
  Status Run(const Context&, const store::Bytes& payload, const std::vector<jobopt::Option>&) override {
    dlog_->Debugf("Received work: %s", payload.data);
    Result<int64_t> id = parseJobId(payload.data);
    if (!id) return Unexpected(Errorf("Unable to parse queued job finalization work item: %w", id.error()));
    // The row is read now, not taken from the sweep, so a remote id or an ending written since
    // then is seen.
    Result<store::JobRecord> job = store::GetJob(*store_, *id);
    if (!job) {
      dlog_->Debugf("Unable to get job %d: %s", *id, job.error());
      return Unexpected(Errorf("Unable to get job %d for finalization: %w", *id, job.error()));
    }
    // A remote id that is set but empty counts as none, and the job takes the native branch.
    if (job->RemoteId.Valid && !job->RemoteId.String.empty()) {
      if (Status st = stopper_->Stop(*dlog_, *job); !st) {
        // Returning here keeps the cleaner away from a job that may still be running: its keys,
        // output and row stay as they are.
        return Unexpected(Errorf("error while stopping job %d-%s: %w", job->AppId, job->Key.String(), st.error()));
      }
    } else {
      dlog_->Debugf("Skipping kill for native job: %s", job->Key.String());
    }
    // An error here does not mean that the row is still pending, because the cleaner marks it even
    // when keys or output could not be removed.
    if (Status st = cleaner_->CleanupJob(*job); !st) {
      return Unexpected(Errorf("error while finalizing job %d-%s: %w", job->AppId, job->Key.String(), st.error()));
    }
    return Ok();
  }

 private:
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<zqlog::DebugLogger> dlog_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<Stopper> stopper_;
  std::shared_ptr<JobCleaner> cleaner_;
};

}  // namespace

queue::WorkerFactory NewJobFinalizerWorkerFactory(std::shared_ptr<zqlog::Logger> logger,
                                                  std::shared_ptr<zqlog::DebugLogger> debugLogger,
                                                  std::shared_ptr<store::Store> store,
                                                  std::shared_ptr<Stopper> stopper,
                                                  std::shared_ptr<JobCleaner> cleaner) {
  // Captures the shared pointers by copy, so the factory keeps the services alive after this
  // function returns. Each call makes a new worker over the same services.
  return [=]() -> std::unique_ptr<queue::Worker> {
    return std::make_unique<jobFinalizerWorker>(logger, debugLogger, store, stopper, cleaner);
  };
}

}  // namespace halyard::job::finalize
