// The server's entry point: runs the start-up sequence in its fixed order and
// timed phases, says which steps this build lacks (startup_table.h), runs
// the loops whose work exists, then waits for the root context to end and
// shuts down in order.

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/api_error.h"
#include "auth/oauth2/catalogue.h"
#include "auth/oauth2/oauth_client.h"
#include "auth/oauth2/renderers.h"
#include "auth/privileges.h"
#include "branding/branding.h"
#include "deploy/deploy_process.h"
#include "deploy/deployers.h"
#include "deploy/integration_associator.h"
#include "parameters/extractor.h"
#include "apps/runas/owners.h"
#include "apps/runas/permissions.h"
#include "gitbundles/bundler.h"
#include "job/gitproc/gitproc.h"
#include "job/pyproc/pyproc.h"
#include "builders/builders.h"
#include "builders/package_migration.h"
#include "builders/buildpacks/builder.h"
#include "builders/python/builder.h"
#include "builders/r/builder.h"
#include "builders/scrivel/builder.h"
#include "builders/tensorflow/builder.h"
#include "bundles/bundle_service.h"
#include "bundles/permission_fixer.h"
#include "apps/runas/run_as_fn.h"
#include "apps/runas/provisioner.h"
#include "cmd/halyard/access_policy.h"
#include "cmd/halyard/database.h"
#include "cmd/halyard/identity.h"
#include "cmd/halyard/app_specs.h"
#include "cmd/halyard/job_keys.h"
#include "cmd/halyard/loops.h"
#include "queue/worker/workers.h"
#include "cmd/halyard/startup_commands.h"
#include "cmd/halyard/startup_table.h"
#include "cmd/halyard/telemetry.h"
#include "cmd/halyard/validations.h"
#include "cmd/halyard/workspaces.h"
#include "config/accessors.h"
#include "config/addresses.h"
#include "config/configuration.h"
#include "config/git_settings.h"
#include "config/logging_settings.h"
#include "config/reload.h"
#include "config/resolve.h"
#include "config/task_runner.h"
#include "cruntime/environments.h"
#include "job/finalize/cleaner.h"
#include "instrumentation/server_instrument.h"
#include "job/runners/context.h"
#include "kubernetes/context.h"
#include "launcher/context.h"
#include "launcher_manager/manager.h"
#include "logger/debug/regions.h"
#include "logger/debug/signal_dumper.h"
#include "logger/line_logger.h"
#include "cmd/halyard/workers.h"
#include "mailsender/factory.h"
#include "mailsender/send_queue.h"
#include "metrics/events/multiplexer.h"
#include "metrics/events/stall.h"
#include "notifications/notifications.h"
#include "otel/api/metric.h"
#include "otel/rejection/rejection.h"
#include "otel/startup/startup.h"
#include "reports/abandoned_cleaner.h"
#include "reports/overrides.h"
#include "reports/recipients/recipients.h"
#include "reports/runner_factory.h"
#include "worker/pool_metrics.h"
#include "worker/rebuild_backoff.h"
#include "worker/render/preflight_factory.h"
#include "monitor/manager.h"
#include "project/project.h"
#include "prometheus/prometheus.h"
#include "server/graceful.h"
#include "server/process_flags.h"
#include "startup/validations.h"
#include "server/web.h"
#include "store/apikeys.h"
#include "store/apps.h"
#include "store/hosts.h"
#include "systemcheck/checker.h"
#include "tasks/manager.h"
#include "util/context.h"
#include "job/manager.h"
#include "util/crypt/ca.h"
#include "util/crypt/session_tls.h"
#include "util/detached.h"
#include "util/fmt.h"
#include "util/jitter_ticker.h"
#include "util/osutils/oom_score.h"
#include "util/resident.h"
#include "util/signals.h"
#include "util/thread_name.h"
#include "util/timer_service.h"
#include "util/sync.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"
#include "zqlog/output.h"

namespace halyard {
namespace {

using SystemClock = std::chrono::system_clock;
using otel::startup::PhaseRecord;

// A peer seen this recently may be receiving an upload while this server
// starts (its heartbeat comes every few seconds).
constexpr std::chrono::seconds kUploadPeerWindow{60};
using otel::startup::PhaseRecords;

// How long threads may take to end once they were given the stop signal,
// when less of the graceful limit is left.
constexpr Duration kStoppedThreadsLimit{std::chrono::seconds(10)};

// How long after start-up the pages only start-up used are let go.
constexpr std::chrono::seconds kStartupPagesDelay{3};

// The phase clock: each completed phase is logged and recorded, and the
// next one starts.
class Phases {
 public:
  Phases() : overall_(SystemClock::now()), start_(overall_) {}

  void Complete(zqlog::Logger& logger, const std::string& phase) {
    const auto now = SystemClock::now();
    const Duration d(now - start_);
    // Whole seconds plus the remaining nanoseconds divided by 1e9.
    const double seconds = static_cast<double>(d.ns / 1000000000) + static_cast<double>(d.ns % 1000000000) / 1e9;
    logger.WithFields({{"startup.phase", phase}, {"startup.duration_s", seconds}})->Infof("Startup phase complete");
    records_[phase] = PhaseRecord{start_, d};
    start_ = SystemClock::now();
  }
  void Restart() { start_ = SystemClock::now(); }
  // Stores "total" without logging it and returns every record.
  const PhaseRecords& Finish() {
    records_["total"] = PhaseRecord{overall_, Duration(SystemClock::now() - overall_)};
    return records_;
  }

 private:
  SystemClock::time_point overall_;
  SystemClock::time_point start_;
  PhaseRecords records_;
};

// Replaces the default logger's output with the SERVER destination of
// options (the default service log file as the fall-back).
Status updateServiceLog(const zqlog::LoggerOptionsImpl& options) {
  auto builder = zqlog::NewOutputLogBuilder(zqlog::CategoryServer, std::string(zqlog::DefaultServerLogFile));
  return zqlog::UpdateDefaultLogger(options, *builder);
}

// The early service log from the HALYARD_LOGGING_* variables alone.
void applyPreConfiguration(zqlog::Logger& logger) {
  auto pre = config::NewPreConfiguration();
  if (!pre) logger.Fatalf("Error: Unable to initialize pre-configuration: %s", pre.error());
  const config::LoggingConfig& l = pre->Logging;
  if (!l.ServiceLogLevel.String().empty()) logger.SetLevel(l.ServiceLogLevel);
  if (!l.ServiceLogFormat.String().empty()) logger.SetFormatter(l.ServiceLogFormat);
  if (!l.ServiceLog.empty()) {
    if (Status st = updateServiceLog(config::ServiceLogOptions(l)); !st) {
      logger.Fatalf("Error: Unable to initialize system logging: %s", st.error());
    }
  }
}

// After a reload: the regions of the new Debug.Log, and the service level,
// raised as at start-up. The level is worked out on a copy of the section so
// that the published record is never written.
void reloadDebugRegions(const std::shared_ptr<const config::Configuration>& cfg) {
  std::vector<zqlog::ProductRegion> regions = cfg->Debug.Log.DebugRegions();
  config::LoggingConfig logging = cfg->Logging;
  config::ResolveDebug(logging, regions);
  logger::debug::SyncDebugLoggers(regions);
  zqlog::DefaultLogger()->SetLevel(logging.ServiceLogLevel);
}

// Lowers the chance that the kernel picks the server in an out-of-memory
// event; only where content runs on this host.
void adjustOOMScore(zqlog::Logger& logger, const config::Configuration& cfg) {
  if (cfg.Launcher.Enabled || cfg.Kubernetes.Enabled || cfg.Applications.UnmountedExecution) return;
  if (Status st = util::osutils::WriteOOMScoreAdj(cfg.Server.OOMScoreAdj.Get()); !st) {
    logger.Warnf(
        "Warning: Failed to write to oom_score_adj. The Halyard process is at risk of being killed during an "
        "out-of-memory event: %s",
        st.error());
    return;
  }
  auto score = util::osutils::ReadOOMScoreAdj();
  if (!score) {
    logger.Warnf("Warning: Unable to verify oom_score_adj value: %s", score.error());
    return;
  }
  logger.Infof("Successfully set oom_score_adj to %d", *score);
}

// Each named notification section, checked against the store; errors of
// all of them end start-up together.
void validateNotifications(zqlog::Logger& logger, const config::Configuration& cfg,
                           std::shared_ptr<store::Store> store) {
  notifications::Validator validator = notifications::NewValidator(std::move(store));
  std::string joined;
  for (const auto& [type, notification] : cfg.Notifications) {
    notifications::Validation v = validator.Validate(notification, type);
    for (const std::string& w : v.warnings) logger.Warnf("%s", w);
    for (const Error& e : v.errors) joined += (joined.empty() ? "" : "\n") + e.Message();
  }
  if (!joined.empty()) logger.Fatalf("%s", joined);
}

// The OAuth client creator over the stored integrations, rendered with the
// server key; its callback is Server.Address followed by the callback path.
std::shared_ptr<const auth::oauth2::OAuthClientCreator> startOAuthHelpers(const config::Configuration& cfg,
                                                                          std::shared_ptr<store::Store> store) {
  std::shared_ptr<const keysmith::crypt::Decrypter> decrypter = cfg.Crypter();
  auto renderer =
      auth::oauth2::NewIntegrationRenderer(std::move(store), auth::oauth2::BuiltInOAuthTemplateStore(), decrypter);
  std::string address = cfg.Server.Address;
  if (address.empty() || address.back() != '/') address += '/';
  return auth::oauth2::NewDefaultOAuthClientCreator(renderer, address, decrypter);
}

// The mail sender factory, and the warning when no sender address is set.
// A plain-text SMTP.Password is reported here, once, rather than at the
// first mail; the password stays sealed in the record and is opened per mail.
std::shared_ptr<const mailsender::MailSenderFactory> startMail(
    const config::Configuration& cfg, std::shared_ptr<store::Store> store,
    std::shared_ptr<const auth::oauth2::OAuthClientCreator> oauth2Creator,
    const std::shared_ptr<zqlog::Logger>& logger) {
  auto factory = mailsender::NewMailSenderFactory(std::move(store), std::move(oauth2Creator), logger,
                                                  zqlog::NewDebugLogger(logger::debug::MailSender));
  if (cfg.Server.SenderEmail.empty()) {
    logger->Warnf(
        "Server.SenderEmail is not configured. The system cannot send administrative emails without this setting.");
  }
  if (cfg.Server.EmailProvider.String() == "SMTP") {
    (void)cfg.SMTP.Password.TryDecrypt(*logger, cfg.Crypter().get());
  }
  return factory;
}

int run(const std::vector<std::string>& args) {
  // Phase "configuration".
  project::SetEditionOnPremises();
  Phases phases;
  std::shared_ptr<zqlog::Logger> logger = zqlog::DefaultLogger();

  logger::lineLogger versionOut;
  if (server::CheckForVersion(versionOut, args)) return 0;
  const std::vector<std::string> flagArgs(args.begin() + (args.empty() ? 0 : 1), args.end());
  auto defaults = config::NewDefaultConfiguration();
  if (!defaults) logger->Fatalf("Error: Unable to initialize default configuration: %s", defaults.error());
  // Help is answered before anything starts, logs or needs a file.
  if (std::optional<std::string> usage = (*defaults)->HelpRequested(flagArgs)) {
    std::fwrite(usage->data(), 1, usage->size(), stdout);
    return 0;
  }

  if (auto st = util::signals::StartSignalThread(); !st) {
    logger->Fatalf("Error: Unable to start the signal thread: %s", st.error());
  }
  server::StartGracefulSubscriber();
  // The timers' thread starts now, after the signals are blocked, rather
  // than on the first request that arms one.
  (void)util::Timers();

  if (Status st = config::LogCurrentUser(*logger); !st) {
    logger->Fatalf("Error: Cannot determine the current user: %s", st.error());
  }
  applyPreConfiguration(*logger);

  auto [rootCtx, cancelRoot] = WithCancel(Context::Background());
  server::Subscribe("shutdown", [cancel = cancelRoot](int) -> Status {
    cancel();
    return Ok();
  });
  ::umask(077);

  const std::set<std::string> utilities = server::CheckForUtilityFlags(args);
  if (utilities.size() > 1) logger->Fatalf("Utility commands must be used alone");
  const bool generateConfig = utilities.contains("generate-config");

  std::shared_ptr<config::Configuration> cfg = *defaults;
  // The server runs programs through the system's runner.
  if (!cfg->Execer()) cfg->SetExecer(config::NewSysExecer());
  config::SetConfig(cfg);
  cfg->SetLogger(logger);
  config::SetProcessArguments(args);
  if (Status st = cfg->Load(!generateConfig, flagArgs); !st) {
    logger->Fatalf("Error: Unable to load configuration: %s", st.error());
  }
  if (generateConfig) {
    // The sample describes the loaded record; nothing else is started.
    return cfg->Write() ? 0 : 1;
  }

  adjustOOMScore(*logger, *cfg);
  // The registry exists even without a listener; nothing is registered then.
  auto prometheusMade = prometheus::New(cfg->Metrics);
  if (!prometheusMade) logger->Fatalf("Prometheus configuration error: %s", prometheusMade.error());
  std::shared_ptr<prometheus::Prometheus> prometheusRegistry = *prometheusMade;

  cfg->ParseLoggingAliases();
  const bool raised = config::ResolveDebug(cfg->Logging, cfg->Debug.Log.DebugRegions());
  if (Status st = updateServiceLog(config::ServiceLogOptions(cfg->Logging)); !st) {
    logger->Fatalf("Error: Unable to update system logging: %s", st.error());
  }
  if (raised) {
    logger->Warnf(
        "Orvane Halyard Logging.ServiceLogLevel upgraded to DEBUG since logging is enabled for at least one debug "
        "region.");
  }
  logger->Infof("Writing Orvane Halyard Service log in %s format to %s.", cfg->Logging.ServiceLogFormat.String(),
                config::ServiceLogOutputType(cfg->Logging));
  config::RegisterReloadCallback(reloadDebugRegions);

  logger->Infof("Starting %s", project::ServerFullDisplayName());
  // The notice is informational: a version it cannot read changes nothing.
  (void)startup::ReportProductSupport(*logger, project::Version(), SystemClock::now());
  server::PrintPid(*logger);

  // Jobs would go to the launcher while their endpoints were looked for as
  // cluster services that never appear.
  if (cfg->Launcher.Enabled && cfg->Kubernetes.Enabled) {
    logger->Fatalf("Error: Launcher.Enabled and Kubernetes.Enabled cannot both be set");
  }
  auto resolved = cfg->Resolve();
  if (!resolved) logger->Fatalf("Error: Unable to apply the configuration: %s", resolved.error());
  // Resolution made the last grants; from here the table is only read.
  auth::SealRolePrivileges();
  if (Status st = config::ValidateLogFormats(cfg->Logging); !st) logger->Fatalf("Error: %s", st.error());
  if (Status st = cfg->InitContentLogger(); !st) logger->Fatalf("Error: %s", st.error());

  util::WaitGroup startupTasks;
  std::shared_ptr<config::ResolveTaskRunner> runner = *resolved;
  std::thread configTasks;
  if (cfg->Server.Haste) {
    logger->Infof("Configuration tasks will run asynchronously ...");
    startupTasks.Add(1);
    configTasks = std::thread([runner, ctx = rootCtx, &startupTasks] {
      (void)runner->Run(ctx);
      startupTasks.Done();
    });
  } else {
    (void)runner->Run(rootCtx);
  }
  phases.Complete(*logger, "configuration");

  // Phase "otel.init": without OpenTelemetry.Enabled there is no service and
  // the facade records nothing.
  std::unique_ptr<otel::Service> telemetry = cmd::StartTelemetry(rootCtx, logger, cfg, prometheusRegistry->Registry());
  phases.Complete(*logger, "otel.init");

  if (const char* dd = std::getenv("DD_SERVICE"); dd != nullptr && *dd != '\0') {
    cmd::LogNotSupported(*logger, cmd::kDatadog);
  }
  server::RaiseOpenFileLimit(*logger);
  if (Status st = server::PrintRLimits(*logger); !st) {
    logger->Fatalf("Error: Unable to print resource limits: %s", st.error());
  }
  config::ReloadOnHUP();
  // There is no runtime profiler whose rates these settings would set.
  if (cfg->Debug.BlockProfileRate != 0 || cfg->Debug.MutexProfileFraction != 0) {
    logger->Infof("Debug.BlockProfileRate and Debug.MutexProfileFraction have no effect in this build.");
  }
  // The build script takes the entries and does nothing with them.
  if (!cfg->Python.Flags.empty()) {
    logger->Warnf("Warning: Python.Flag has no effect in this build; ignored: %v", cfg->Python.Flags);
  }
  config::RegisterReloadCallback([](std::shared_ptr<const config::Configuration>) {});
  if (cfg->Authentication.InsecureDefaultUserAPIKey) {
    logger->Warnf("Warning: Authentication.InsecureDefaultUserAPIKey is set.");
  }
  if (Status st = server::ConfigureLeakChecker(); !st) {
    logger->Fatalf("Error: Unable to configure leak checking: %s", st.error());
  }
  config::ConfigurePortAuthority(*cfg);
  config::RegisterReloadCallback([](std::shared_ptr<const config::Configuration> c) {
    config::ConfigurePortAuthority(*c);
  });
  // Before any job of this process can make a workspace.
  cmd::WorkspacesLock workspaces = cmd::CleanupDataDirectory(config::WorkspacesDir(cfg->Server), *logger);
  // Handed to the provider, the report runner and the web layer.
  std::shared_ptr<branding::Service> brandingService = branding::NewService();
  if (config::HasCustomDashboardPath(*cfg) && config::NormalizeDashboardPath(*cfg)) {
    logger->Infof("Using the normalized Server.DashboardPath: %s", cfg->Server.DashboardPath);
  }
  phases.Restart();

  // Phase "database".
  const store::StoreOptions storeOptions = cmd::StoreOptionsFrom(*cfg);
  auto core = cmd::OpenCoreDatabase(storeOptions);
  if (!core) logger->Fatalf("%s", core.error());
  std::shared_ptr<store::Store> store = *core;
  if (telemetry) cmd::ConnectTelemetry(*telemetry, *logger, store);
  if (cfg->InitializeSchema()) {
    logger->Infof("Orvane Halyard can be restarted now.");
    cmd::StopTelemetry(telemetry.get(), *logger);
    util::signals::StopSignalThread();
    return 0;
  }
  if (!cfg->Server.MailAll) {
    if (auto cleared = startup::ClearEmailAllForVariants(*logger, *store); !cleared) {
      logger->Fatalf("Error: Unable to update content to not email all users: %s", cleared.error());
    }
  }
  if (Status st = cmd::WatchCoreSchema(rootCtx, storeOptions); !st) logger->Fatalf("%s", st.error());
  std::shared_ptr<store::InstrumentationStore> instrumentation;
  // Joined at the end, so that the run's exit is recorded.
  std::unique_ptr<halyard::instrumentation::ServerInstrument> serverRun;
  if (cfg->Metrics.Instrumentation) {
    auto opened = cmd::OpenInstrumentation(rootCtx, storeOptions);
    if (!opened) logger->Fatalf("%s", opened.error());
    instrumentation = *opened;
    logger->Infof("Brisca app usage recording enabled.");
    const Duration beat = cfg->Metrics.InstrumentationServerHeartbeat.Get();
    halyard::instrumentation::TickChannel heartbeat =
        beat.ns > 0 ? util::NewJitterTicker(rootCtx, beat, Duration(0)) : nullptr;
    serverRun = std::make_unique<halyard::instrumentation::ServerInstrument>(rootCtx, logger, instrumentation, heartbeat,
                                                                    cfg->Server.NodeName);
    if (Status st = serverRun->Startup(); !st) {
      logger->Fatalf("Error: Unable to initialize node session metrics: %s", st.error());
    }
  }
  // Builds a stopped server left at "building" would refuse new builds.
  if (Status st = store::ClearActiveAppBundleBuilds(*store); !st) {
    logger->Fatalf("Error: Unable to reset bundle build state: %s", st.error());
  }
  // What a killed server was still receiving is neither listed nor served.
  bool othersActive = false;
  if (auto active = store::ListActiveHosts(*store, Duration(kUploadPeerWindow)); active) {
    for (const store::HostRecord& h : *active) othersActive = othersActive || h.Hostname != cfg->Server.NodeName;
  }
  if (auto removed = bundles::RemoveUnfinishedBundles(store, *logger, othersActive); !removed) {
    logger->Errorf("Error: Unable to remove the bundles of unfinished uploads: %s", removed.error());
  }
  if (cfg->Applications.PackageAuditingEnabled) {
    // Runs while the server serves; it only fills in lists of old bundles.
    util::Detach([store, dir = cfg->Mount.pyEnvironmentCacheDir, settings = cfg->Applications, logger] {
      builders::MigratePackagesToStore(store, dir, settings, logger);
    });
  }
  phases.Complete(*logger, "database");

  // Phase "launcher": the access policy (kept until the process ends; its
  // reload loop stops with it), then the runner steps. The cluster's caches
  // are filled before any job can start.
  std::shared_ptr<auth::rbac::Enforcer> accessPolicy = cmd::StartAccessPolicy(*cfg, store, *logger);
  std::shared_ptr<kubernetes::Context> kubernetesContext;
  if (cfg->Kubernetes.Enabled) {
    auto made = kubernetes::NewContext(zqlog::NewDebugLogger(logger::debug::Kubernetes), cfg->Kubernetes.Kubeconfig,
                                       cfg->Kubernetes.Namespace, cfg->Kubernetes.DefaultResourceJobBase,
                                       cfg->Kubernetes.InformerResyncDuration.Get(), cfg->Kubernetes.DefaultResourceServiceBase);
    if (!made) logger->Fatalf("Failed to create a new Kubernetes context: %s", made.error());
    // The caches stay until the stop signal: the shutdown stops the content
    // pods after the root context has ended, and their waits read them.
    if (Status st = (*made)->Run(rootCtx, util::StopSignal()); !st) {
      logger->Fatalf("Failed to initialize Kubernetes context: %s", st.error());
    }
    kubernetesContext = *made;
  }
  std::unique_ptr<launcher_manager::LauncherManager> launcherManager;
  std::shared_ptr<launcher::Context> launcherContext;
  std::thread launcherProcess, launcherMonitor;
  if (cfg->Launcher.Enabled) {
    launcherManager = launcher_manager::NewLauncherManager(logger, *cfg);
    const std::string signingKeyFile = launcher::DefaultSigningKeyFile(*cfg);
    auto info = launcherManager->Setup(*cfg, signingKeyFile);
    if (!info) logger->Fatalf("Error: failed to initialize launcher configuration: %s", info.error());
    launcherProcess = std::thread([&launcherManager, ctx = rootCtx, cancel = cancelRoot, logger, cfg] {
      launcherManager->Start(ctx, cancel, logger, cfg->Launcher.UnexpectedExitIsFatal, cfg->SessionPayloadKey());
    });
    auto made = launcher::NewContext(*cfg, info->LauncherServerURL, info->LauncherCAFile, info->SecureCookieKeyFile,
                                     signingKeyFile, logger);
    if (!made) logger->Fatalf("Error: Cannot set up the launcher: %s", made.error());
    launcherContext = *made;
    logger->Infof("Waiting until launcher is started...");
    if (Status st = launcher_manager::WaitUntilStarted(rootCtx, launcherContext->Config, *launcherContext->Client,
                                                       cfg->Launcher.StartupTimeout.Get(),
                                                       Duration(std::chrono::seconds(1)));
        !st) {
      logger->Fatalf("Error: Unable to wait for launcher to come up: %s", st.error());
    }
    logger->Infof("Launcher started.");
    if (cfg->IsLauncherKubernetesExecution()) {
      if (Status st = launcher::InitServiceAccounts(*logger, *launcherContext, cfg->Launcher.KubernetesNamespace); !st) {
        logger->Fatalf("Error: Cannot setup launcher service accounts: %s", st.error());
      }
    }
    if (cfg->Launcher.MonitorInterval.Get().ns != 0) {
      logger->Infof("Starting health monitor for launcher...");
      launcherMonitor = std::thread([lc = launcherContext, ctx = rootCtx, cancel = cancelRoot, cfg] {
        (void)launcher_manager::Monitor(ctx, cancel, lc->Config, *lc->Client, cfg->Launcher.MonitorInterval.Get());
      });
    } else {
      logger->Infof("Launcher.MonitorInterval=0. Launcher health checks are disabled.");
    }
  }
  // Handed to the job builders, the finalizer and the kill orders as they land.
  std::shared_ptr<job::runners::Context> runnerContext;
  {
    auto made = job::runners::NewContext(*cfg, launcherContext, kubernetesContext);
    if (!made) logger->Fatalf("Error: Unable to set up the job back end: %s", made.error());
    runnerContext = *made;
  }
  std::unique_ptr<commands::CommandRunner> startupRunner =
      cmd::NewStartupCommandRunner(*cfg, *logger, launcherContext.get());
  if (!cfg->IsLauncherKubernetesExecution() && !cfg->IsKubernetesExecution()) {
    cmd::VerifyRunAs(*cfg, *startupRunner, *logger);
    cmd::WarnSharedRunAs(*cfg, *logger);
    cmd::WarnFrameworkNetwork(*cfg, *logger);
    if (Status st = startup::VerifyExecutableDir(*logger, *startupRunner, "Server.DataDir", cfg->Server.DataDir); !st) {
      logger->Fatalf("Error: %s", st.error());
    }
    if (Status st = startup::VerifyExecutableDir(*logger, *startupRunner, "Server.TempDir", cfg->Server.TempDir); !st) {
      logger->Fatalf("Error: %s", st.error());
    }
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    cmd::noticeHostTmpPaths(*logger, *cfg, environment, project::ProjectRoot());
  }
  phases.Complete(*logger, "launcher");

  // Phase "application.services".
  // The environments: the host's interpreters probed through the start-up
  // runner, or the database for off-host execution.
  std::unique_ptr<cruntime::EnvironmentLoader> environmentLoader = cruntime::NewDefaultEnvironmentLoader(*startupRunner);
  auto configured = cruntime::ConfigureEnvironments(*logger, store, *cfg, *environmentLoader);
  if (!configured) logger->Fatalf("Error: Unable to configure execution environments: %s", configured.error());
  // Handed to the builders, the job capabilities and the web layer as they land.
  std::shared_ptr<cruntime::Environments> environments = configured->environments;
  startupTasks.Add(1);
  std::thread environmentWatch([reconciler = configured->reconciler, ctx = rootCtx, &startupTasks] {
    reconciler->Watch(ctx);
    startupTasks.Done();
  });
  {
    std::unique_ptr<cmd::supervisorValidator> validator = cmd::NewSupervisorValidator(*logger, *startupRunner);
    if (Status st = cmd::validateSupervisor(*logger, *cfg, *environments, *validator); !st) {
      logger->Fatalf("Error: Unable to validate supervisor: %s", st.error());
    }
    if (!cfg->Applications.Supervisor.empty()) logger->Infof("Applications.Supervisor has been verified.");
  }
  if (Status st = cmd::validateRPackages(*logger, *cfg, *environments, *startupRunner); !st) {
    logger->Fatalf("Error: Unable to validate R packages: %s", st.error());
  }
  cmd::checkRListenLibrary(*logger, *cfg);
  if (Status st = cmd::validatePythonPackages(*logger, *cfg, *environments, *startupRunner); !st) {
    logger->Fatalf("Error: Unable to validate Python packages: %s", st.error());
  }
  // The owners service; the job and bundle services take it as they land.
  std::shared_ptr<apps::runas::OwnersService> owners;
  {
    apps::runas::ConfigGetter current = [cfg] { return std::shared_ptr<const config::Configuration>(cfg); };
    if (cfg->Applications.UnmountedExecution) {
      owners = apps::runas::NewUnmountedOwnersService(current, apps::runas::NewContentUserProvisioner(store));
    } else {
      owners = apps::runas::NewOwnersService(current);
    }
  }
  // The permission fix-up: in line, or beside the rest of the start-up
  // with Server.Haste. Its failures are its own log lines.
  std::thread permissionFixup;
  if (cfg->Applications.FixupPermissions) {
    std::shared_ptr<bundles::PermissionFixer> fixer = bundles::NewPermissionFixer(
        logger, zqlog::NewDebugLogger(logger::debug::Permissions), bundles::NewPermissionFixerStore(store), owners,
        bundles::NewPermissionFixingArchivistFactory());
    const std::string runAs = cfg->Applications.RunAs;
    const std::string sharedGroup = cfg->Applications.SharedRunAsUnixGroup;
    if (cfg->Server.Haste) {
      logger->Infof("Application permissions check will run asynchronously ...");
      startupTasks.Add(1);
      permissionFixup = std::thread([fixer, runAs, sharedGroup, ctx = rootCtx, &startupTasks] {
        (void)fixer->FixupPermissions(ctx, runAs, sharedGroup);
        startupTasks.Done();
      });
    } else {
      (void)fixer->FixupPermissions(rootCtx, runAs, sharedGroup);
    }
  }
  std::shared_ptr<const auth::oauth2::OAuthClientCreator> oauth2Creator = startOAuthHelpers(*cfg, store);
  // Handed to every component that mails once they exist; each mail asks it
  // for the sender the configuration names at that moment.
  std::shared_ptr<const mailsender::MailSenderFactory> mailSenderFactory =
      startMail(*cfg, store, oauth2Creator, logger);
  logger->Infof(cfg->CORS.Enabled ? "CORS support enabled." : "CORS support disabled.");
  cmd::IdentityServices identity = cmd::StartIdentityServices(*cfg, store, *logger);
  if (Status st = startup::CheckHybridGroupsForLDAP(*logger, *cfg, *store); !st) {
    logger->Fatalf("Unable to check hybrid groups for LDAP: %s", st.error());
  }
  cmd::StartPasswordCache(rootCtx, *cfg, identity, *logger);
  Status timing = store::InitAPIKeyCache(static_cast<int>(cfg->Authentication.APIKeyBcryptCost), *logger);
  if (!timing) logger->Errorf("Error testing API key timing: %s", timing.error());
  cmd::SeedUsers(*cfg, identity, *logger);

  // The metrics bus and its stall detector. The bus lives as long as the
  // process and is never stopped, so a frozen bus cannot hold up the exit.
  monitor::StartMonitor(rootCtx, logger, zqlog::NewDebugLogger(logger::debug::Monitor));
  metrics::events::ProgramBus programBus = metrics::events::StartProgramBus(
      logger, cancelRoot,
      {cfg->Debug.DetectStalls, cfg->Debug.ShutdownOnStall, cfg->Debug.StallCheckFrequency.Get(),
       cfg->Debug.StallThreshold.Get(), cfg->Debug.Staller});
  std::shared_ptr<metrics::events::Multiplexer> bus = programBus.bus;
  auto stallEmitter = programBus.emitterf;
  // Handed to the web layer with the bus.
  std::shared_ptr<metrics::events::EmitCloser> miscEmitter = programBus.miscEmitter;

  // With content session TLS every session gets a leaf of this run's own
  // authority, which the server trusts when it reaches the session.
  std::shared_ptr<const util::crypt::CA> ca = util::crypt::NewNoOpCA();
  auto sessionTLS = util::crypt::NewNoOpSessionTLSProvider();
  if (cfg->Applications.ContentSessionTLS) {
    auto authority = util::crypt::NewCA();
    if (!authority) logger->Fatalf("Error: Unable to create the session certificate authority: %s", authority.error());
    ca = *authority;
    sessionTLS = util::crypt::NewSessionTLSProvider(ca);
  }
  // Handed to the job API; the process factories take it once they exist.
  std::shared_ptr<job::Manager> jobManager =
      job::NewManager(store, ca, config::JobsDir(cfg->Server),
                      job::NewManagerSettings(cfg->Server, cfg->Applications, cfg->SessionPayloadKey()), logger);

  cmd::BackgroundLoops loops;
  loops.StartReapers(rootCtx, *cfg, store, logger);
  loops.StartJanitors(rootCtx, *cfg, store, logger);
  loops.StartCookieSweeper(rootCtx, *cfg, store, logger);
  loops.StartSQLiteBackups(rootCtx, *cfg, storeOptions);
  // Sandboxed Python scripts of content: the parameter extraction.
  auto pyProcesses = std::make_shared<job::pyproc::PyProcFactory>(job::sandboxed_proc::ProcServices{
      owners, apps::runas::NewPermissionsManager(*cfg), jobManager, identity.passCache,
      job::sandboxed_proc::NewDefaultScriptCommandMaker()});
  // Git commands run as sandboxed jobs; the API and the deployments cut
  // bundles through the bundler while git is available.
  std::shared_ptr<job::gitproc::GitProcFactory> gitProcesses = job::gitproc::NewGitProcFactory(job::sandboxed_proc::ProcServices{
      owners, apps::runas::NewPermissionsManager(*cfg), jobManager, identity.passCache,
      job::sandboxed_proc::NewDefaultScriptCommandMaker()});
  std::shared_ptr<const gitbundles::GitBundler> gitBundler;
  if (cfg->Git.Available) {
    gitBundler = std::make_shared<gitbundles::GitBundler>(gitbundles::GitBundler{
        cfg->Git.Executable, gitProcesses, store, owners,
        zqlog::NewDebugLogger(logger::debug::GitProc)->WithSubRegion("GitBundler"), logger});
  }
  // The worker registry asks it for rebuilds; the deployers and report
  // runners take it as they land.
  std::shared_ptr<builders::BuildManager> buildManager;
  // The system checks build throw-away environments with the same builders.
  std::shared_ptr<builders::Builder> pyBuilder;
  std::shared_ptr<builders::Builder> rBuilder;
  {
    // The builders take the same service, store and job plumbing; each logs
    // in its own debug region.
    auto depsFor = [&]<class Deps>(Deps deps, zqlog::ProductRegion region) {
      deps.serviceLgr = logger;
      deps.debugLgr = zqlog::NewDebugLogger(region);
      deps.store = store;
      // Content session TLS is refused, so the runners get no authority.
      deps.sessionTLSProvider = sessionTLS;
      deps.ownersService = owners;
      deps.runnerCtx = runnerContext;
      return deps;
    };
    pyBuilder = builders::python::NewBuilder(depsFor(builders::python::BuilderDeps{}, logger::debug::PyProc));
    rBuilder = builders::r::NewBuilder(depsFor(builders::r::BuilderDeps{}, logger::debug::RProc));
    std::shared_ptr<builders::Builder> buildpackBuilder;
    if (cfg->EarlyAccess.Containerization) {
      buildpackBuilder =
          builders::buildpacks::NewBuilder(depsFor(builders::buildpacks::BuilderDeps{}, logger::debug::Buildpacks));
    }
    auto rows = builders::DefaultBuilderRows(builders::python::NewNoOpBuilder(), pyBuilder,
                                             cfg->EarlyAccess.Containerization, builders::r::NewNoOpBuilder(),
                                             rBuilder, builders::scrivel::NewBuilder(),
                                             builders::tensorflow::NewBuilder(), buildpackBuilder);
    builders::BuildManagerDeps deps;
    deps.environments = environments;
    deps.cstore = store;
    deps.istore = instrumentation;
    deps.runnerCtx = runnerContext->ConfigValue;
    deps.builders = builders::BuilderList(rows, *logger);
    deps.serviceLog = logger;
    buildManager = builders::NewBuildManager(std::move(deps));
  }
  // Renders export each variant's overrides and the configuration process
  // imports them, through this one manager.
  reports::SetVariantOverridesManager(reports::OverridesManager(config::VariantOverridesDir(cfg->Applications), logger));
  // The report runner factory mails through it once renders are built.
  std::shared_ptr<reports::recipients::Service> recipients =
      reports::recipients::NewService(zqlog::NewDebugLogger(logger::debug::Recipients), store, identity.provider);
  std::shared_ptr<apps::apikey::Provisioner> keyProvisioner = cmd::NewKeyProvisioner(*cfg, store);
  std::shared_ptr<worker::appspec::Factory> appSpecs =
      cmd::NewAppSpecFactory(*cfg, *runnerContext->ServiceAccountManager, logger,
                             apps::runas::GetRunAsFactory(store, cfg->Authentication.Provider.Name()));
  // Requests and workers asking for a rebuild share one back-off per item.
  auto rebuildBackoff = std::make_shared<worker::RebuildBackoff>();
  cmd::Workers workers = cmd::NewWorkers(
      appSpecs, stallEmitter, worker::NewBackedOffBuilds(cmd::RegistryBuilds(buildManager), rebuildBackoff));
  // One pre-flight factory pre-renders interactive documents for the R
  // creators and the deployers alike.
  auto metadataProvider = worker::appspec::NewAppMetadataProvider();
  std::shared_ptr<worker::PreflightFactory> preflight = worker::render::NewPreflightFactory(
      {environments, store, ca, owners, keyProvisioner, zqlog::NewDebugLogger(logger::debug::LauncherJobs),
       runnerContext, metadataProvider});
  cmd::AssembleWorkerProcessCreators(*cfg, *workers.creators,
                                     {store, ca, owners, identity.passCache, keyProvisioner, environments,
                                      runnerContext, sessionTLS, preflight, metadataProvider},
                                     *logger);
  workers.registry->GetMetrics()->Feed(bus);
  if (telemetry) {
    if (Status st = worker::InitWorkerPoolMetrics(otel::api::GetMeter("halyard/worker/pool"), workers.registry); !st) {
      logger->Warnf("Failed to initialize worker pool metrics: %v", st.error());
    }
  }
  // One factory renders every report.
  reports::RunnerFactoryDeps renderDeps;
  renderDeps.environments = environments;
  renderDeps.branding = brandingService;
  renderDeps.store = store;
  renderDeps.ca = ca;
  renderDeps.ownersService = owners;
  renderDeps.msf = mailSenderFactory;
  renderDeps.recipientsService = recipients;
  renderDeps.buildman = buildManager;
  renderDeps.asFactory = appSpecs;
  renderDeps.keyProvisioner = keyProvisioner;
  renderDeps.launcherJobsDebugLgr = zqlog::NewDebugLogger(logger::debug::LauncherJobs);
  renderDeps.runnerCtx = runnerContext;
  renderDeps.sessionTLSProvider = sessionTLS;
  renderDeps.rprocDebugLogger = zqlog::NewDebugLogger(logger::debug::RProc);
  std::shared_ptr<reports::RunnerFactory> runnerFactory = reports::NewRunnerFactory(std::move(renderDeps));
  std::shared_ptr<deploy::Deployers> deployers =
      deploy::NewDeployers(store, buildManager, appSpecs, deploy::RegistryScheduleUpdater(workers.registry),
                           preflight, runnerFactory, workers.preloader, *logger);
  std::shared_ptr<tasks::Manager> taskManager = tasks::NewManager();
  // Every deployment, through the API or the git fetch, extracts notebook
  // parameters through this one manager.
  std::shared_ptr<deploy::ParameterExtractor> paramsExtractor =
      parameters::NewExtractorManager(parameters::NewCompositeExtractor(
          {{worker::apptypes::AppMode::JupyterStatic.Number(),
            parameters::NewJupyterExtractor({owners, environments, pyProcesses, appSpecs})}}));
  // The finalizer's worker and the kill-order poller put jobs to rest alike.
  std::shared_ptr<job::finalize::JobCleaner> jobCleaner =
      job::finalize::NewJobCleaner(logger, zqlog::NewDebugLogger(logger::debug::JobFinalizer), store,
                                   config::JobsDir(cfg->Server), reports::DefaultAbandonedReportCleaner());
  queue::WorkerFactoryFinder queueWorkers;
  queueWorkers.Register(queue::ItemType::ScheduledRender,
                        queue::worker::NewScheduledRenderWorkerFactory(
                            logger, zqlog::NewDebugLogger(logger::debug::Queue), store, identity.provider, runnerFactory));
  if (gitBundler) {
    queue::worker::GitFetchDeps git;
    git.store = store;
    git.deployers = deployers;
    git.bundler = gitBundler;
    git.logger = logger;
    git.debugLogger = zqlog::NewDebugLogger(logger::debug::Queue);
    git.extractor = paramsExtractor;
    git.packageMigrator = builders::NewPackageMigrator(store, cfg->Mount.pyEnvironmentCacheDir, logger);
    git.integrationAssociator = deploy::NewServerIntegrationAssociator(store, logger);
    queueWorkers.Register(queue::ItemType::GitFetch, queue::worker::NewGitFetchWorkerFactory(std::move(git)));
  }
  std::shared_ptr<auth::authcontext::MembershipUpdater> membershipUpdater = identity.provider->GetMembershipUpdater();
  if (membershipUpdater) {
    queueWorkers.Register(queue::ItemType::MembershipUpdater,
                          queue::worker::NewMembershipUpdaterWorkerFactory(
                              [membershipUpdater](int64_t id) { return membershipUpdater->UpdateMemberships(id); },
                              zqlog::NewDebugLogger(logger::debug::Queue)));
  }
  std::shared_ptr<queue::StoreQueue> workQueue =
      loops.StartQueue(rootCtx, *cfg, store, logger, runnerContext, jobCleaner, queueWorkers);
  if (membershipUpdater) loops.StartMembershipScan(rootCtx, membershipUpdater, workQueue);
  loops.StartJobFinalizer(rootCtx, *cfg, store, logger, workQueue);
  loops.StartKillOrders(rootCtx, *cfg, store, logger, runnerContext, jobCleaner);
  loops.StartScheduleRunner(rootCtx, store, logger, workQueue);
  if (cfg->Git.Available) loops.StartGitPoller(rootCtx, *cfg, store, logger, workQueue);
  loops.StartTempPasswordReaper(rootCtx, store, logger);
  std::thread preloadTask;
  if (cfg->Server.PreloadApps) {
    preloadTask = cmd::StartPreload(workers.registry, cmd::PreloadList(*store, *appSpecs, *logger), logger);
  }
  systemcheck::CheckerDeps checks;
  checks.environments = environments;
  checks.pyBuilder = pyBuilder;
  checks.rBuilder = rBuilder;
  checks.runnerCtx = runnerContext;
  checks.store = store;
  checks.ca = ca;
  checks.ownersService = owners;
  checks.sessionTLSProvider = sessionTLS;
  std::shared_ptr<systemcheck::SystemChecker> systemChecker = systemcheck::NewSystemChecker(std::move(checks));
  validateNotifications(*logger, *cfg, store);
  // The API counts refused logins through the telemetry facade.
  api::SetRejectedRequestHook(otel::rejection::IncrementRequestRejected);

  loops.StartHostRegistry(rootCtx, *cfg, store, logger);

  // The web layer, in a task of its own; it returns once the root context
  // is done and its listeners drain in tasks of the wait group.
  server::WebInputs web;
  web.cstore = store;
  web.istore = instrumentation;
  web.megabus = bus;
  web.miscEmitter = miscEmitter;
  web.emitterf = stallEmitter;
  web.prometheus = prometheusRegistry;
  web.msf = mailSenderFactory;
  web.ownersService = owners;
  web.provider = identity.provider;
  web.postLoginEnforcer = identity.postLoginEnforcer;
  web.sessionEnforcer = identity.sessionEnforcer;
  web.taskManager = taskManager;
  web.jobManager = jobManager;
  web.registry = workers.registry;
  web.preloader = workers.preloader;
  web.environments = environments;
  web.ca = ca;
  web.appSpecs = appSpecs;
  web.deployers = deployers;
  web.gitBundler = gitBundler;
  web.paramsExtractor = paramsExtractor;
  if (cfg->IsOffHostExecution()) web.serviceAccounts = runnerContext->ServiceAccountManager;
  web.buildManager = buildManager;
  web.reportRunnerFactory = runnerFactory;
  web.rebuildBackoff = rebuildBackoff;
  web.systemChecker = systemChecker;
  std::thread webTask([&, web = std::move(web)]() mutable {
    util::NameThisThread("halyard-web");
    server::StartWeb(rootCtx, logger, startupTasks, brandingService, std::move(web));
  });

  phases.Complete(*logger, "application.services");
  otel::startup::RecordStartupSpans(rootCtx, phases.Finish());

  // The final wait. Once the listeners have had a moment to open, the pages
  // only start-up used leave the process: an idle server keeps little
  // resident.
  if (!rootCtx.Wait(Duration(kStartupPagesDelay))) {
    const size_t released = util::ReleaseStartupPages();
    logger->Debugf("Released %d kB of start-up pages", static_cast<int64_t>(released / 1024));
    rootCtx.Wait();
  }
  const auto shutdownStart = std::chrono::steady_clock::now();
  const auto graceLeft = [&] {
    const auto left = std::chrono::nanoseconds(server::kGracefulShutdownTimeout) -
                      (std::chrono::steady_clock::now() - shutdownStart);
    return Duration(std::max(left, std::chrono::nanoseconds(0)));
  };
  // A job that ignores its stop, or a mail server that never answers, must
  // not hold the exit for ever: at the end of the graceful limit whatever
  // still waits is given the stop signal.
  auto [graceLimit, endGraceLimit] = WithTimeout(Context::Background(), Duration(server::kGracefulShutdownTimeout));
  graceLimit.OnDone(util::StopDetached);
  // Once the web start-up has returned, every listener task is in the wait
  // group the shutdown waits for.
  webTask.join();
  // Closing the registry stops every worker, which also ends a preload
  // still waiting for one. Their jobs' waits still read the cluster's caches.
  workers.registry->Close();
  if (preloadTask.joinable()) preloadTask.join();
  std::optional<Error> shutdownErr = server::GracefulShutdown(rootCtx, startupTasks, graceLeft());
  if (shutdownErr && !errors::Is(*shutdownErr, ErrCanceled)) {
    logger->Errorf("Graceful shutdown failed, exiting: %s", *shutdownErr);
    std::_Exit(1);
  }
  // Queued mail gets what is left of the graceful limit; the queue logs
  // what it drops and ends the sends still under way.
  mailsender::DefaultSendQueue().Drain(*logger, graceLeft());

  // What is left is told to stop and joined before the store closes: a
  // thread still at work under the exit's teardown crashes the server. A
  // worker's stop through a dead launcher, which retries for seconds and
  // hears no signal, gets what is left of the graceful limit.
  util::StopDetached();
  endGraceLimit();
  const Duration joinLimit = std::max(graceLeft(), kStoppedThreadsLimit);
  loops.Join();
  // The run's exit goes in before the instrumentation database closes, or
  // the next start would take this clean stop for a crash.
  if (serverRun) serverRun->Join();
  // The launcher was killed with the root context; its monitor's last check
  // ends within a second.
  for (std::thread* t : {&launcherProcess, &launcherMonitor}) {
    if (t->joinable()) t->join();
  }
  // A start-up task past the wait (a long permission fix-up) is joined with
  // the rest.
  const bool startupTasksDone = startupTasks.WaitFor(Duration(0));
  for (std::thread* t : {&configTasks, &environmentWatch, &permissionFixup}) {
    if (!t->joinable()) continue;
    if (startupTasksDone) {
      t->join();
    } else {
      util::JoinLater(std::move(*t));
    }
  }
  // Whatever can still start a thread (a hang-up's reload, a timer's
  // action) stops before the final wait, and the wait refuses any later
  // one: a thread started after it would run under the teardown.
  if (kubernetesContext) kubernetesContext->Stop();
  if (accessPolicy) accessPolicy->StopAutoLoadPolicy();
  config::StopReloadOnHUP();
  logger::debug::StopSignalDumper();
  util::StopTimers();
  util::RefuseDetached();
  const bool joined = util::WaitDetached(joinLimit.chrono());
  cmd::StopTelemetry(telemetry.get(), *logger);
  util::signals::StopSignalThread();
  if (!joined) {
    // The teardown would run under them: the process ends here instead.
    logger->Errorf("Error: Background work was still running %v after the stop signal; exiting without cleanup",
                   joinLimit);
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return 0;
}

}  // namespace
}  // namespace halyard

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask.
  halyard::util::signals::BlockProcessSignals();
  // A listing's rows and answer take a few MB that each request frees
  // again. Under glibc's adaptive limits, set by whatever large block was
  // freed first, those pages went back to the kernel after every request
  // and were faulted in anew by the next; fixed limits keep them.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  std::vector<std::string> args(argv, argv + argc);
  return halyard::run(args);
}
