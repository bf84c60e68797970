/*
 * Starts the server's recurring work and waits for it at shutdown. Most starters build a worker
 * object, then hand periodic_ a lambda that shares its ownership, with an interval, a random extra
 * wait and a flag that says whether the first pass runs at once. The queue consumers and the
 * membership scan run for as long as the server does, so they get threads of their own in
 * threads_. Pollers and runners put work in through a queue::Producer, and the consumers launched
 * by StartQueue carry it out. The root context must end before Join, which otherwise blocks on
 * loops that are still running.
 */
#include "cmd/halyard/loops.h"

#include "apps/bundle_janitor.h"
#include "auth/authcontext/provider.h"
#include "auth/cookie_sweeper/cookie_sweeper.h"
#include "bundles/bundle_service.h"
#include "config/accessors.h"
#include "config/configuration.h"
#include "job/finalize/finalizer.h"
#include "job/jobkill/poller.h"
#include "job/reaper/reaper.h"
#include "logger/debug/regions.h"
#include "python/cache_janitor.h"
#include "python/env_janitor.h"
#include "queue/worker/git_poller.h"
#include "reports/janitors.h"
#include "schedule/runner.h"
#include "store/oauth_sessions.h"
#include "store/temp_passwords.h"
#include "util/filepath.h"
#include "util/jitter_ticker.h"
#include "util/thread_name.h"

namespace halyard::cmd {

// Failures are logged and not returned, so a caller cannot tell a failed pass; whatever was left
// is tried again by the next one.
void reapTempPasswords(store::Store& store, zqlog::Logger& logger) {
  logger.Infof("Reaping expired temporary passwords...");
  if (Status st = store::DeleteExpiredTempPasswords(store); !st) {
    logger.Errorf("Error deleting expired passwords: %v", st.error());
  }
  logger.Infof("Reaping expired password reset tokens...");
  if (Status st = store::DeleteExpiredResetPasswordTokens(store); !st) {
    logger.Errorf("Error deleting expired password reset tokens: %v", st.error());
  }
  logger.Infof("Reaping expired OAuth login states...");
  // This call gives a count or an error, not a Status. The count is not used.
  if (auto n = store::DeleteExpiredOAuthLoginStates(store); !n) {
    logger.Errorf("Error deleting expired OAuth login states: %v", n.error());
  }
}

// The destructor calls this again after an explicit Join; by then threads_ and consumers_ are
// empty, so those steps do nothing.
void BackgroundLoops::Join() {
  periodic_.Join();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  // The consumer threads hold raw pointers into consumers_, so the consumers may be destroyed only
  // after every thread has been joined.
  consumers_.clear();
  // The pointer is null when no backups were started.
  if (backups_) backups_->Wait();
  // This wait is bounded, unlike those above, so an unregistration that hangs delays shutdown by
  // 5s at most.
  hostHeartbeat_.Join(Duration(std::chrono::seconds(5)));
}

namespace {

using namespace std::chrono_literals;

std::shared_ptr<zqlog::DebugLogger> regionLogger(zqlog::ProductRegion region) {
  return zqlog::NewDebugLogger(region);
}

// The scan's producer: the work queue, each item added under a background
// context.
class scanProducer final : public auth::authcontext::QueueProducer {
 public:
  explicit scanProducer(std::shared_ptr<queue::Producer> producer) : producer_(std::move(producer)) {}
  // The item type arrives as a plain int and is cast unchecked, so callers must pass the value of
  // a queue::ItemType. The background context lets an add that has begun finish even if the root
  // context ends meanwhile.
  Status Add(int itemType, const std::string& payload) override {
    return producer_->Add(Context::Background(), static_cast<queue::ItemType>(itemType), store::Bytes{payload});
  }

 private:
  std::shared_ptr<queue::Producer> producer_;
};

}  // namespace

void BackgroundLoops::StartMembershipScan(const Context& root,
                                          std::shared_ptr<auth::authcontext::MembershipUpdater> updater,
                                          std::shared_ptr<queue::Producer> producer) {
  auto adapter = std::make_shared<scanProducer>(std::move(producer));
  // The thread owns copies of the context, the updater and the adapter, so nothing depends on the
  // caller's objects. The whole loop is inside the scan call, and the thread ends when that
  // returns.
  threads_.emplace_back([root, updater = std::move(updater), adapter] {
    updater->ScanForMembershipUpdates(root, *adapter);
  });
}

std::shared_ptr<queue::StoreQueue> BackgroundLoops::StartQueue(const Context& root, const config::Configuration& cfg,
                                                               std::shared_ptr<store::Store> store,
                                                               std::shared_ptr<zqlog::Logger> logger,
                                                               std::shared_ptr<job::Stopper> stopper,
                                                               std::shared_ptr<job::finalize::JobCleaner> cleaner,
                                                               const queue::WorkerFactoryFinder& workers) {
  std::shared_ptr<zqlog::DebugLogger> dlog = regionLogger(logger::debug::Queue);
  auto q = queue::NewStoreQueue(logger, *dlog, store, Duration(5s), Duration(60s));
  // The finder is copied so that adding the finalizer leaves the caller's one unchanged; the
  // consumers share the copy.
  auto finder = std::make_shared<queue::WorkerFactoryFinder>(workers);
  // This has to come before the loop over the rows, which skips a type that has no factory yet.
  finder->Register(queue::ItemType::JobFinalizer,
                   job::finalize::NewJobFinalizerWorkerFactory(logger, regionLogger(logger::debug::JobFinalizer),
                                                               store, std::move(stopper), std::move(cleaner)));
  // One consumer to start: the type it takes and the limit given to its work limiter.
  struct consumerRow {
    queue::ItemType type;
    int64_t limit;
  };
  // The table decides which types can get a consumer; a factory for a type not listed here gets
  // none. An unset ScheduleConcurrency gives 10, while a set value, such as 4, is used as it is.
  const consumerRow rows[] = {
      {queue::ItemType::ScheduledRender, cfg.Applications.ScheduleConcurrency.value_or(10)},
      {queue::ItemType::GitFetch, cfg.Git.Concurrency},
      {queue::ItemType::MembershipUpdater, 1},
      {queue::ItemType::JobFinalizer, 1},
  };
  for (const consumerRow& row : rows) {
    if (!finder->Has(row.type)) {
      // A consumer without the worker would discard work a peer can do
      // (the membership updater exists only under a provider that has one).
      logger->Infof("No %s worker on this server; its queue items stay for servers that have one",
                    queue::String(row.type));
      continue;
    }
    // Each type has a limiter of its own, so long renders do not use up the slots of git fetches.
    auto limiter = queue::NewWorkLimiter(*dlog, row.limit, row.type);
    consumers_.push_back(queue::NewQueueConsumer(logger, *dlog, q, limiter, finder, row.type));
    // The raw pointer stays valid when consumers_ grows, since the vector moves only the
    // unique_ptrs and not the consumers themselves.
    threads_.emplace_back([c = consumers_.back().get(), root] {
      util::NameThisThread("halyard-queue");
      c->Run(root);
    });
  }
  // Sweeps come 60s to 120s apart and free a lease 300s after it expired, so one that expired at
  // 0s is freed by about 420s.
  periodic_.Start(root, Duration(60s), Duration(60s), true, [q] { q->SweepOnce(Duration(300s)); });
  return q;
}

void BackgroundLoops::StartJobFinalizer(const Context& root, const config::Configuration& cfg,
                                        std::shared_ptr<store::Store> store, std::shared_ptr<zqlog::Logger> logger,
                                        std::shared_ptr<queue::Producer> producer) {
  // The finalizer gets the node name to tell this node's jobs from others, and a heartbeat age
  // from the settings. The store and the producer are moved in because nothing later needs them
  // here.
  auto finalizer = std::make_shared<job::finalize::HeartbeatFinalizer>(
      logger, regionLogger(logger::debug::JobFinalizer), cfg.Server.NodeName, cfg.Jobs.FinalizerOldestHeartbeat.Get(),
      std::move(store), std::move(producer));
  // The passes of one loop never overlap, so the flag needs no lock.
  periodic_.Start(root, cfg.Jobs.FinalizerFrequency.Get(), Duration(30s), true, [finalizer, first = true]() mutable {
    // The flag lives in the lambda and persists between passes. FinalizeOwned therefore runs once
    // per server start, in the pass made at once, and every later pass calls FinalizeOrphaned.
    if (first) {
      first = false;
      finalizer->FinalizeOwned();
    } else {
      finalizer->FinalizeOrphaned();
    }
  });
}

void BackgroundLoops::StartGitPoller(const Context& root, const config::Configuration& cfg,
                                     std::shared_ptr<store::Store> store, std::shared_ptr<zqlog::Logger> logger,
                                     std::shared_ptr<queue::Producer> producer) {
  auto poller = std::make_shared<queue::worker::GitPoller>(std::move(logger), regionLogger(logger::debug::Queue),
                                                           std::move(store), std::move(producer));
  const Duration interval = poller->Interval();
  // An interval of zero or less turns polling off: no loop is registered and the poller is dropped
  // on return.
  if (interval.ns <= 0) return;
  // The time between passes comes from the setting, while each pass is given the poller's own
  // interval, read once here.
  periodic_.Start(root, cfg.Git.PollingFrequency.Get(), Duration(10s), true,
                  [poller, interval] { poller->RunOnce(interval); });
}

void BackgroundLoops::StartScheduleRunner(const Context& root, std::shared_ptr<store::Store> store,
                                          std::shared_ptr<zqlog::Logger> logger,
                                          std::shared_ptr<queue::Producer> producer) {
  auto runner = std::make_shared<schedule::Runner>(std::move(logger), std::move(store), std::move(producer));
  // Passes start 30s to 60s apart, so a schedule that falls due just after one can wait about a
  // minute before it is queued.
  periodic_.Start(root, Duration(30s), Duration(30s), true, [runner] { runner->Pass(); });
}

void BackgroundLoops::StartReapers(const Context& root, const config::Configuration& cfg,
                                   std::shared_ptr<store::Store> store, std::shared_ptr<zqlog::Logger> logger) {
  // The store and logger are copied, not moved, because the reapers below need them too. Each
  // lambda then keeps its own reaper alive for as long as the loop exists.
  auto jobs = std::make_shared<job::reaper::Reaper>(logger, regionLogger(logger::debug::JobReaper),
                                                    util::JoinPath(cfg.Server.DataDir, "jobs"), cfg.Jobs.MaxCompleted,
                                                    cfg.Jobs.OldestCompleted.Get(), store);
  periodic_.Start(root, cfg.Jobs.ReaperFrequency.Get(), Duration(5min), true, [jobs] { jobs->Pass(); });
  auto keys = std::make_shared<job::reaper::KeyReaper>(logger, store, Duration(1h));
  periodic_.Start(root, Duration(10min), Duration(5min), true, [keys] { keys->Run(); });
  auto signingKeys = std::make_shared<job::reaper::SigningKeyReaper>(logger, store, Duration(24h));
  periodic_.Start(root, Duration(1h), Duration(10min), true, [signingKeys] { signingKeys->Run(); });
  // 24h times 90 is 2160 hours, or 90 days.
  auto oauth = std::make_shared<job::reaper::OAuthReaper>(logger, store, Duration(24h * 90));
  periodic_.Start(root, Duration(1h), Duration(10min), true, [oauth] { oauth->Run(); });
}

void BackgroundLoops::StartKillOrders(const Context& root, const config::Configuration& cfg,
                                      std::shared_ptr<store::Store> store, std::shared_ptr<zqlog::Logger> logger,
                                      std::shared_ptr<job::Stopper> stopper,
                                      std::shared_ptr<job::finalize::JobCleaner> cleaner) {
  std::shared_ptr<zqlog::DebugLogger> dlog = regionLogger(logger::debug::JobKillOrders);
  auto poller = std::make_shared<job::jobkill::KillOrdersPoller>(
      logger, dlog, store, job::jobkill::NewKillSignalHelper(std::move(stopper)), std::move(cleaner),
      cfg.Server.NodeName, job::jobkill::kDefaultMaxBatchPop);
  // The cancellation runs here, before the poll loop is registered, so orders left from before the
  // start are not picked up by the first poll. A failure is only logged and the loop starts all
  // the same.
  if (Status st = poller->CancelNodePendingOrders(); !st) {
    logger->Errorf("Unable to cancel existing job kill orders for node %s: %s", cfg.Server.NodeName, st.error());
    logger->Warnf("Job kill orders for node %s are pulled once their cancellation succeeds", cfg.Server.NodeName);
  }
  // The false makes the loop wait first, so the first poll comes 5s to 10s after the start.
  periodic_.Start(root, Duration(5s), Duration(5s), false, [poller] { poller->PollOnce(); });
  // Sweeps come 12h to 13h apart and take orders older than 24h, so an order can reach about 37h
  // before it is expired.
  auto sweeper = std::make_shared<job::jobkill::KillOrdersSweeper>(dlog, std::move(store), Duration(24h));
  periodic_.Start(root, Duration(12h), Duration(1h), false, [sweeper] { sweeper->Pass(); });
}

void BackgroundLoops::StartHostRegistry(const Context& root, const config::Configuration& cfg,
                                        std::shared_ptr<store::Store> store, std::shared_ptr<zqlog::Logger> logger) {
  // The second duration is zero, so the beats come at an even 30s without the random extra the
  // other loops have.
  auto ticks = util::NewJitterTicker(root, Duration(30s), Duration(0));
  // The crypter is dereferenced unchecked, so the configuration must already have one when this is
  // called.
  auto registered = cluster::RegisterHost(root, logger, std::move(store), cfg.Server.NodeName, ticks, *cfg.Crypter());
  // Fatalf must not return: the line after it dereferences the result, which holds no heartbeat on
  // failure.
  if (!registered) logger->Fatalf("Error: Could not record host activation: %s", registered.error());
  // The heartbeat is kept as a member so that Join can wait for its end.
  hostHeartbeat_ = std::move(*registered);
}

void BackgroundLoops::StartSQLiteBackups(const Context& root, const config::Configuration& cfg,
                                         const store::StoreOptions& options) {
  store::SQLiteBackupSettings settings;
  settings.Backup = cfg.SQLite.Backup;
  settings.BackupFrequency = cfg.SQLite.BackupFrequency.Get();
  // The limit is narrowed to int, so the configured value has to fit one.
  settings.BackupRetentionLimit = static_cast<int>(cfg.SQLite.BackupRetentionLimit);
  backups_ = store::StartSQLiteBackups(root, options, settings);
}

void BackgroundLoops::StartCookieSweeper(const Context& root, const config::Configuration& cfg,
                                         std::shared_ptr<store::Store> store, std::shared_ptr<zqlog::Logger> logger) {
  auto sweeper = std::make_shared<auth::cookie_sweeper::Sweeper>(std::move(store), std::move(logger));
  periodic_.Start(root, cfg.Authentication.CookieSweepDuration.Get(), Duration(5min), true,
                  [sweeper] { sweeper->sweepOldCookies(); });
}

void BackgroundLoops::StartJanitors(const Context& root, const config::Configuration& cfg,
                                    std::shared_ptr<store::Store> store, std::shared_ptr<zqlog::Logger> logger) {
  // This reference is used only during the call. The lambdas copy the values they need, so they do
  // not depend on cfg afterwards, and a later change to it does not reach them.
  const auto& a = cfg.Applications;
  std::shared_ptr<bundles::BundleService> remover = bundles::NewBundleRemover(store);
  periodic_.Start(root, a.BundleReapFrequency.Get(), Duration(10min), true,
                  [store, remover, limit = a.BundleRetentionLimit] { apps::BundleJanitorPass(*store, *remover, limit); });
  // A frequency of zero or less means no rendering sweep at all, and the check keeps such an
  // interval from reaching periodic_.
  if (a.RenderingSweepFrequency.Get().ns > 0) {
    periodic_.Start(root, a.RenderingSweepFrequency.Get(), Duration(5min), true,
                    [store, logger, limit = a.RenderingSweepLimit, age = a.RenderingSweepAge.Get()] {
                      reports::RenderingJanitorPass(*store, *logger, limit, age);
                    });
  }
  // Both Python janitors below work on this one directory, and each lambda holds its own copy of
  // the path.
  const std::string environments = config::PythonEnvironmentCacheDir(cfg.Server);
  if (a.PythonEnvironmentReaping) {
    auto cleanup = python::NewCleanupStore(store);
    periodic_.Start(root, a.PythonEnvironmentReapFrequency.Get(), Duration(10min), true,
                    [logger, cleanup, appsDir = config::AppsDir(a), environments] {
                      // The debug logger is made anew for each pass and lives only until the call
                      // returns, so the pass must not keep a reference to it.
                      python::EnvironmentJanitorPass(*logger, *regionLogger(logger::debug::Cleanup), *cleanup,
                                                     appsDir, environments);
                    });
  }
  if (a.PythonPackageCacheReaping) {
    // The runner is built once from the run-as and sandbox settings, with a time limit on its
    // work, and is shared by all passes.
    std::shared_ptr<python::UvRunner> uv = python::NewSandboxedUvRunner(
        a.RunAs, a.SharedRunAsUnixGroup, a.SandboxUserNamespace, Duration(python::kUvPruneTimeLimit));
    periodic_.Start(root, a.PythonPackageCacheReapFrequency.Get(), Duration(10min), true,
                    [logger, uv, environments, maxAge = a.PythonPackageCacheMaxAge.Get()] {
                      python::PackageCacheJanitorPass(*logger, *regionLogger(logger::debug::Cleanup), environments,
                                                      "", maxAge, *uv);
                    });
  }
}

void BackgroundLoops::StartTempPasswordReaper(const Context& root, std::shared_ptr<store::Store> store,
                                              std::shared_ptr<zqlog::Logger> logger) {
  // With false the first pass comes only after 6h to 6h10m. The lambda takes over both pointers,
  // so the loop itself keeps the store and logger alive.
  periodic_.Start(root, Duration(6h), Duration(10min), false,
                  [store = std::move(store), logger = std::move(logger)] { reapTempPasswords(*store, *logger); });
}

}  // namespace halyard::cmd
