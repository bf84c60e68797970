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

namespace halyard::cmd {

void occasionallyReapTempPasswords(store::Store& store,
                                   const std::shared_ptr<util::Channel<std::chrono::system_clock::time_point>>& ticks,
                                   zqlog::Logger& logger) {
  while (ticks->Receive()) {
    logger.Infof("Reaping expired temporary passwords...");
    if (Status st = store::DeleteExpiredTempPasswords(store); !st) {
      logger.Errorf("Error deleting expired passwords: %v", st.error());
    }
    logger.Infof("Reaping expired password reset tokens...");
    if (Status st = store::DeleteExpiredResetPasswordTokens(store); !st) {
      logger.Errorf("Error deleting expired password reset tokens: %v", st.error());
    }
    logger.Infof("Reaping expired OAuth login states...");
    if (auto n = store::DeleteExpiredOAuthLoginStates(store); !n) {
      logger.Errorf("Error deleting expired OAuth login states: %v", n.error());
    }
  }
}

void BackgroundLoops::Join() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  consumers_.clear();
  if (backups_) backups_->Wait();
  hostHeartbeat_.Join(Duration(std::chrono::seconds(5)));
}

void BackgroundLoops::startTicking(const Context& root, Duration every, Duration jitter,
                                   std::function<void(util::Channel<std::chrono::system_clock::time_point>&)> body) {
  auto ticks = util::NewJitterTicker(root, every, jitter);
  threads_.emplace_back([ticks, body = std::move(body)] { body(*ticks); });
}

namespace {

using namespace std::chrono_literals;

std::shared_ptr<zqlog::DebugLogger> regionLogger(zqlog::ProductRegion region) {
  return zqlog::NewDebugLogger(region);
}

// A pass at once, then one per tick.
template <class R>
std::function<void(util::Channel<std::chrono::system_clock::time_point>&)> passes(std::shared_ptr<R> reaper) {
  return [reaper](util::Channel<std::chrono::system_clock::time_point>& ticks) {
    do {
      reaper->Run();
    } while (ticks.Receive());
  };
}

// The scan's producer: the work queue, each item added under a background
// context.
class scanProducer final : public auth::authcontext::QueueProducer {
 public:
  explicit scanProducer(std::shared_ptr<queue::Producer> producer) : producer_(std::move(producer)) {}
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
  auto finder = std::make_shared<queue::WorkerFactoryFinder>(workers);
  finder->Register(queue::ItemType::JobFinalizer,
                   job::finalize::NewJobFinalizerWorkerFactory(logger, regionLogger(logger::debug::JobFinalizer),
                                                               store, std::move(stopper), std::move(cleaner)));
  struct consumerRow {
    queue::ItemType type;
    int64_t limit;
  };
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
    auto limiter = queue::NewWorkLimiter(*dlog, row.limit, row.type);
    consumers_.push_back(queue::NewQueueConsumer(logger, *dlog, q, limiter, finder, row.type));
    threads_.emplace_back([c = consumers_.back().get(), root] { c->Run(root); });
  }
  startTicking(root, Duration(60s), Duration(60s),
               [q](util::Channel<std::chrono::system_clock::time_point>& ticks) { q->Sweep(Duration(300s), ticks); });
  return q;
}

void BackgroundLoops::StartJobFinalizer(const Context& root, const config::Configuration& cfg,
                                        std::shared_ptr<store::Store> store, std::shared_ptr<zqlog::Logger> logger,
                                        std::shared_ptr<queue::Producer> producer) {
  auto finalizer = std::make_shared<job::finalize::HeartbeatFinalizer>(
      logger, regionLogger(logger::debug::JobFinalizer), cfg.Server.NodeName, cfg.Jobs.FinalizerOldestHeartbeat.Get(),
      std::move(store), std::move(producer));
  startTicking(root, cfg.Jobs.FinalizerFrequency.Get(), Duration(30s),
               [finalizer](util::Channel<std::chrono::system_clock::time_point>& ticks) { finalizer->Run(ticks); });
}

void BackgroundLoops::StartGitPoller(const Context& root, const config::Configuration& cfg,
                                     std::shared_ptr<store::Store> store, std::shared_ptr<zqlog::Logger> logger,
                                     std::shared_ptr<queue::Producer> producer) {
  auto poller = std::make_shared<queue::worker::GitPoller>(std::move(logger), regionLogger(logger::debug::Queue),
                                                           std::move(store), std::move(producer));
  startTicking(root, cfg.Git.PollingFrequency.Get(), Duration(10s),
               [poller](util::Channel<std::chrono::system_clock::time_point>& ticks) { poller->Run(ticks); });
}

void BackgroundLoops::StartScheduleRunner(const Context& root, std::shared_ptr<store::Store> store,
                                          std::shared_ptr<zqlog::Logger> logger,
                                          std::shared_ptr<queue::Producer> producer) {
  auto runner = std::make_shared<schedule::Runner>(std::move(logger), std::move(store), std::move(producer));
  startTicking(root, Duration(30s), Duration(30s),
               [runner](util::Channel<std::chrono::system_clock::time_point>& ticks) { runner->Run(ticks); });
}

void BackgroundLoops::StartReapers(const Context& root, const config::Configuration& cfg,
                                   std::shared_ptr<store::Store> store, std::shared_ptr<zqlog::Logger> logger) {
  auto jobs = std::make_shared<job::reaper::Reaper>(logger, regionLogger(logger::debug::JobReaper),
                                                    util::JoinPath(cfg.Server.DataDir, "jobs"), cfg.Jobs.MaxCompleted,
                                                    cfg.Jobs.OldestCompleted.Get(), store);
  startTicking(root, cfg.Jobs.ReaperFrequency.Get(), Duration(5min),
               [jobs](util::Channel<std::chrono::system_clock::time_point>& ticks) { jobs->Run(ticks); });
  startTicking(root, Duration(10min), Duration(5min),
               passes(std::make_shared<job::reaper::KeyReaper>(logger, store, Duration(1h))));
  startTicking(root, Duration(1h), Duration(10min),
               passes(std::make_shared<job::reaper::SigningKeyReaper>(logger, store, Duration(24h))));
  startTicking(root, Duration(1h), Duration(10min),
               passes(std::make_shared<job::reaper::OAuthReaper>(logger, store, Duration(24h * 90))));
}

void BackgroundLoops::StartKillOrders(const Context& root, const config::Configuration& cfg,
                                      std::shared_ptr<store::Store> store, std::shared_ptr<zqlog::Logger> logger,
                                      std::shared_ptr<job::Stopper> stopper,
                                      std::shared_ptr<job::finalize::JobCleaner> cleaner) {
  std::shared_ptr<zqlog::DebugLogger> dlog = regionLogger(logger::debug::JobKillOrders);
  auto poller = std::make_shared<job::jobkill::KillOrdersPoller>(
      logger, dlog, store, job::jobkill::NewKillSignalHelper(std::move(stopper)), std::move(cleaner),
      cfg.Server.NodeName, job::jobkill::kDefaultMaxBatchPop);
  if (Status st = poller->CancelNodePendingOrders(); !st) {
    logger->Errorf("Unable to cancel existing job kill orders for node %s: %s", cfg.Server.NodeName, st.error());
    logger->Warnf("Job kill orders for node %s are pulled once their cancellation succeeds", cfg.Server.NodeName);
  }
  startTicking(root, Duration(5s), Duration(5s),
               [poller](util::Channel<std::chrono::system_clock::time_point>& ticks) { poller->Poll(ticks); });
  auto sweeper = std::make_shared<job::jobkill::KillOrdersSweeper>(dlog, std::move(store), Duration(24h));
  startTicking(root, Duration(12h), Duration(1h),
               [sweeper](util::Channel<std::chrono::system_clock::time_point>& ticks) { sweeper->Run(ticks); });
}

void BackgroundLoops::StartHostRegistry(const Context& root, const config::Configuration& cfg,
                                        std::shared_ptr<store::Store> store, std::shared_ptr<zqlog::Logger> logger) {
  auto ticks = util::NewJitterTicker(root, Duration(30s), Duration(0));
  auto registered = cluster::RegisterHost(root, logger, std::move(store), cfg.Server.NodeName, ticks, *cfg.Crypter());
  if (!registered) logger->Fatalf("Error: Could not record host activation: %s", registered.error());
  hostHeartbeat_ = std::move(*registered);
}

void BackgroundLoops::StartSQLiteBackups(const Context& root, const config::Configuration& cfg,
                                         const store::StoreOptions& options) {
  store::SQLiteBackupSettings settings;
  settings.Backup = cfg.SQLite.Backup;
  settings.BackupFrequency = cfg.SQLite.BackupFrequency.Get();
  settings.BackupRetentionLimit = static_cast<int>(cfg.SQLite.BackupRetentionLimit);
  backups_ = store::StartSQLiteBackups(root, options, settings);
}

void BackgroundLoops::StartCookieSweeper(const Context& root, const config::Configuration& cfg,
                                         std::shared_ptr<store::Store> store, std::shared_ptr<zqlog::Logger> logger) {
  auto ticks = util::NewJitterTicker(root, cfg.Authentication.CookieSweepDuration.Get(), std::chrono::minutes(5));
  threads_.emplace_back([store = std::move(store), ticks, logger = std::move(logger)] {
    auth::cookie_sweeper::Sweeper(store, logger).Run(*ticks);
  });
}

void BackgroundLoops::StartJanitors(const Context& root, const config::Configuration& cfg,
                                    std::shared_ptr<store::Store> store, std::shared_ptr<zqlog::Logger> logger) {
  const auto& a = cfg.Applications;
  std::shared_ptr<bundles::BundleService> remover = bundles::NewBundleRemover(store);
  startTicking(root, a.BundleReapFrequency.Get(), Duration(10min),
               [store, remover, limit = a.BundleRetentionLimit](util::Channel<std::chrono::system_clock::time_point>& t) {
                 apps::BundleJanitor(*store, *remover, limit, t);
               });
  if (a.RenderingSweepFrequency.Get().ns > 0) {
    startTicking(root, a.RenderingSweepFrequency.Get(), Duration(5min),
                 [store, logger, limit = a.RenderingSweepLimit,
                  age = a.RenderingSweepAge.Get()](util::Channel<std::chrono::system_clock::time_point>& t) {
                   reports::RunRenderingJanitor(*store, *logger, t, limit, age);
                 });
  }
  const std::string environments = config::PythonEnvironmentCacheDir(cfg.Server);
  if (a.PythonEnvironmentReaping) {
    auto cleanup = python::NewCleanupStore(store);
    startTicking(root, a.PythonEnvironmentReapFrequency.Get(), Duration(10min),
                 [logger, cleanup, appsDir = config::AppsDir(a),
                  environments](util::Channel<std::chrono::system_clock::time_point>& t) {
                   python::EnvironmentJanitor(*logger, *regionLogger(logger::debug::Cleanup), *cleanup, appsDir, t,
                                              environments);
                 });
  }
  if (a.PythonPackageCacheReaping) {
    std::shared_ptr<python::UvRunner> uv = python::NewSandboxedUvRunner(
        a.RunAs, a.SharedRunAsUnixGroup, a.SandboxUserNamespace, Duration(python::kUvPruneTimeLimit));
    startTicking(root, a.PythonPackageCacheReapFrequency.Get(), Duration(10min),
                 [logger, uv, environments,
                  maxAge = a.PythonPackageCacheMaxAge.Get()](util::Channel<std::chrono::system_clock::time_point>& t) {
                   python::PackageCacheJanitor(*logger, *regionLogger(logger::debug::Cleanup), environments, "",
                                               maxAge, t, *uv);
                 });
  }
}

void BackgroundLoops::StartTempPasswordReaper(const Context& root, std::shared_ptr<store::Store> store,
                                              std::shared_ptr<zqlog::Logger> logger) {
  auto ticks = util::NewJitterTicker(root, std::chrono::hours(6), std::chrono::minutes(10));
  threads_.emplace_back([store = std::move(store), ticks, logger = std::move(logger)] {
    occasionallyReapTempPasswords(*store, ticks, *logger);
  });
}

}  // namespace halyard::cmd
