// The server's background loops that this build runs: the cookie sweeper,
// the bundle and rendering janitors and the Python environment and
// package-cache janitors, the SQLite backups, the reaper of temporary
// passwords, reset tokens and OAuth login states, the work queue's consumers
// and sweeper, the job finalizer, the directory membership scan, the job,
// key, signing-key and OAuth reapers, the kill-order poller and sweeper, and
// the host heartbeat. Each loop ends with the root context and is joined by
// Join. The periodic ones share the threads of one PeriodicLoops instead of
// a thread each.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "cluster/registry.h"
#include "job/finalize/cleaner.h"
#include "job/stopper.h"
#include "queue/consumer.h"
#include "queue/store_queue.h"
#include "store/backup.h"
#include "store/store.h"
#include "util/channel.h"
#include "util/context.h"
#include "util/periodic.h"
#include "zqlog/logger.h"

namespace halyard::config {
class Configuration;
}
namespace halyard::auth::authcontext {
class MembershipUpdater;
}

namespace halyard::cmd {

// One pass of the temporary-password reaper; each step runs whether or not
// the one before it failed.
void reapTempPasswords(store::Store& store, zqlog::Logger& logger);

class BackgroundLoops {
 public:
  ~BackgroundLoops() { Join(); }
  // Waits for every loop; call after the root context has ended.
  void Join();

  // The SQLite backups (at once, then every SQLite.BackupFrequency; only the
  // first when that is 0 or less); nothing on PostgreSQL or with backups off.
  void StartSQLiteBackups(const Context& root, const config::Configuration& cfg, const store::StoreOptions& options);
  // The cookie sweeper: at once, then every
  // Authentication.CookieSweepDuration plus up to 5m.
  void StartCookieSweeper(const Context& root, const config::Configuration& cfg, std::shared_ptr<store::Store> store,
                          std::shared_ptr<zqlog::Logger> logger);
  // The bundle janitor (every Applications.BundleReapFrequency plus up to
  // 10m), the rendering janitor when Applications.RenderingSweepFrequency
  // is above 0 (every that plus up to 5m), and when their settings are on
  // the Python environment janitor and the package-cache janitor (each
  // every its frequency plus up to 10m); each sweeps at once.
  void StartJanitors(const Context& root, const config::Configuration& cfg, std::shared_ptr<store::Store> store,
                     std::shared_ptr<zqlog::Logger> logger);
  // The temporary-password reaper: after the first wait, every 6h plus up
  // to 10m.
  void StartTempPasswordReaper(const Context& root, std::shared_ptr<store::Store> store,
                               std::shared_ptr<zqlog::Logger> logger);

  // The store queue (5s idle poll, 60s between backlog warnings), a
  // consumer for each type workers holds a factory for and for the job
  // finalizer (limit 1; every other type is logged as not built and its
  // items stay queued for peers), and the sweeper (at once, then every 60s plus up to
  // 60s, freeing leases 300s past their expiry).
  std::shared_ptr<queue::StoreQueue> StartQueue(const Context& root, const config::Configuration& cfg,
                                                std::shared_ptr<store::Store> store,
                                                std::shared_ptr<zqlog::Logger> logger,
                                                std::shared_ptr<job::Stopper> stopper,
                                                std::shared_ptr<job::finalize::JobCleaner> cleaner,
                                                const queue::WorkerFactoryFinder& workers);
  // The git poller: a pass at once, then every Git.PollingFrequency plus up
  // to 10s, each fetch queued into producer.
  void StartGitPoller(const Context& root, const config::Configuration& cfg, std::shared_ptr<store::Store> store,
                      std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<queue::Producer> producer);
  // The directory provider's membership scan, at once and then 60s after
  // each scan, its refreshes queued into producer; it ends with the root
  // context, also during its pause.
  void StartMembershipScan(const Context& root, std::shared_ptr<auth::authcontext::MembershipUpdater> updater,
                           std::shared_ptr<queue::Producer> producer);
  // The heartbeat finalizer: this node's jobs at once, then every
  // Jobs.FinalizerFrequency plus up to 30s.
  void StartJobFinalizer(const Context& root, const config::Configuration& cfg, std::shared_ptr<store::Store> store,
                         std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<queue::Producer> producer);
  // The schedule runner: due schedules at once, then every 30s plus up to
  // 30s, each enqueued into producer.
  void StartScheduleRunner(const Context& root, std::shared_ptr<store::Store> store,
                           std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<queue::Producer> producer);
  // The job reaper (every Jobs.ReaperFrequency plus up to 5m), the key
  // reaper (10m plus up to 5m), the signing-key and OAuth reapers (1h plus
  // up to 10m); each makes its first pass at once.
  void StartReapers(const Context& root, const config::Configuration& cfg, std::shared_ptr<store::Store> store,
                    std::shared_ptr<zqlog::Logger> logger);
  // Cancels this node's requested kill orders, then polls every 5s plus up
  // to 5s; the sweeper expires orders older than 24h every 12h plus up to
  // 1h.
  void StartKillOrders(const Context& root, const config::Configuration& cfg, std::shared_ptr<store::Store> store,
                       std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<job::Stopper> stopper,
                       std::shared_ptr<job::finalize::JobCleaner> cleaner);
  // Registers this host (fatal on failure) and beats every 30s; Join waits
  // up to 5s for the unregistration.
  void StartHostRegistry(const Context& root, const config::Configuration& cfg, std::shared_ptr<store::Store> store,
                         std::shared_ptr<zqlog::Logger> logger);

 private:
  std::vector<std::unique_ptr<queue::QueueConsumer>> consumers_;
  cluster::HostHeartbeat hostHeartbeat_;
  std::unique_ptr<store::SQLiteBackupWorkers> backups_;
  std::vector<std::thread> threads_;
  // One thread kept: the passes of its many loops come every few seconds.
  util::PeriodicLoops periodic_{"halyard-loops", std::chrono::seconds(5), 1};
};

}  // namespace halyard::cmd
