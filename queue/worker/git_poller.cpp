/*
 * Turns git sources that are due for a fetch into work queue items. Run reads the interval once,
 * calls RunOnce straight away and then again per tick. RunOnce lists the due records from the
 * store and adds the first usable one of a repository and branch to the queue as JSON. A failure
 * is logged and ends at most the current pass, so the loop goes on to the next tick.
 */
#include "queue/worker/git_poller.h"

#include <set>
#include <string>
#include <utility>

#include "config/configuration.h"
#include "store/git_records.h"
#include "store/store.h"
#include "util/fmt.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::queue::worker {

GitPoller::GitPoller(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<zqlog::DebugLogger> debugLogger,
                     std::shared_ptr<store::Store> store, std::shared_ptr<Producer> workQueue)
    : logger_(std::move(logger)),
      dlog_(debugLogger->WithSubRegion("GitWorker")),
      store_(std::move(store)),
      workQueue_(std::move(workQueue)) {}

Duration GitPoller::Interval() {
  auto cfg = config::Config();
  Duration interval = cfg ? cfg->Git.PollingFrequency.Get() : Duration(std::chrono::minutes(15));
  logger_->Infof("Starting git poller with interval %v", interval);
  return interval;
}

void GitPoller::Run(util::Channel<std::chrono::system_clock::time_point>& ticks) {
  const Duration interval = Interval();
  if (interval.ns <= 0) return;
  do {
    RunOnce(interval);
  } while (ticks.Receive());
}

void GitPoller::RunOnce(Duration interval) {
  dlog_->Debugf("Polling for git repos that need updating");
  auto due = store::ListGitRecordsOlderThan(*store_, interval);
  if (!due) {
    logger_->Errorf("Error obtaining list of git repositories: %s", due.error());
    return;
  }
  std::set<std::string> handled;
  for (const store::GitRecord& record : *due) {
    if (!record.Enabled) continue;
    // Git branch names hold no space, so the last space ends the URL and two different pairs can't
    // share a key.
    std::string key = record.RepositoryURL + " " + record.Branch;
    if (handled.contains(key)) continue;
    const zqlog::Fields fields{{"repository_url", record.RepositoryURL}, {"branch", record.Branch}};
    auto payload = record.MarshalJSON();
    if (!payload) {
      logger_->WithFields(fields)->Errorf("Error marshaling git repo spec: %s\n", payload.error());
      // The key is not recorded on this path, so a later source of the same repository and branch
      // can still supply the payload.
      continue;
    }
    dlog_->WithFields(fields)->Debugf("Queueing update for git repo, branch: %s", record.Branch);
    if (Status st = workQueue_->Add(Context::Background(), ItemType::GitFetch, store::Bytes{*payload}); !st) {
      logger_->WithFields(fields)->Errorf("Error queueing git fetch: %s", st.error());
    }
    handled.insert(std::move(key));
  }
}

}  // namespace halyard::queue::worker
