// The server's entry point: runs the start-up sequence in its fixed order,
// says which later steps are not built yet, then waits for a signal.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auditing/audit_logger.h"
#include "auth/privileges.h"
#include "branding/branding.h"
#include "cmd/halyard/database.h"
#include "config/accessors.h"
#include "config/addresses.h"
#include "config/configuration.h"
#include "config/git_settings.h"
#include "config/logging_settings.h"
#include "config/reload.h"
#include "config/resolve.h"
#include "config/task_runner.h"
#include "logger/debug/regions.h"
#include "logger/debug/signal_dumper.h"
#include "logger/line_logger.h"
#include "mailsender/factory.h"
#include "project/project.h"
#include "store/apikeys.h"
#include "store/apps.h"
#include "util/channel.h"
#include "util/context.h"
#include "util/fmt.h"
#include "util/signals.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"
#include "zqlog/output.h"

namespace halyard {
namespace {

using Clock = std::chrono::steady_clock;

void notBuilt(zqlog::Logger& logger, std::string_view step) { logger.Infof("Not built yet: %s", step); }

void completePhase(zqlog::Logger& logger, std::string_view phase, Clock::time_point& start) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  logger.WithFields({{"startup.phase", std::string(phase)}, {"startup.duration_s", seconds}})
      ->Infof("Startup phase complete");
  start = Clock::now();
}

// Prints the version and build lines when asked to.
bool checkForVersion(zqlog::DeprecatedLogger& out, std::span<const std::string> args) {
  for (const std::string& a : args) {
    if (a == "-version" || a == "--version") {
      out.Logf("Version: %s", project::Version());
      out.Logf("Build: %s", project::Build());
      return true;
    }
  }
  return false;
}

bool hasUtilityCommand(std::span<const std::string> args) {
  for (const std::string& a : args) {
    if (a.find("generate-config") != std::string::npos) return true;
  }
  return false;
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return Sprintf("signal %d", sig);
  }
}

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

// The mail sender factory, and the warning when no sender address is set.
// A plain-text SMTP.Password is reported here, once, rather than at the
// first mail; the password stays sealed in the record and is opened per mail.
std::shared_ptr<const mailsender::MailSenderFactory> startMail(const config::Configuration& cfg,
                                                               std::shared_ptr<store::Store> store,
                                                               const std::shared_ptr<zqlog::Logger>& logger) {
  auto factory = mailsender::NewMailSenderFactory(std::move(store), logger,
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
  project::SetEditionOnPremises();
  Clock::time_point phaseStart = Clock::now();

  std::shared_ptr<zqlog::Logger> logger = zqlog::DefaultLogger();

  logger::lineLogger versionOut;
  if (checkForVersion(versionOut, args)) return 0;

  if (auto st = util::signals::StartSignalThread(); !st) {
    logger->Fatalf("Error: Unable to start the signal thread: %s", st.error());
  }

  if (Status st = config::LogCurrentUser(*logger); !st) {
    logger->Fatalf("Error: Cannot determine the current user: %s", st.error());
  }
  applyPreConfiguration(*logger);

  // Interrupt and terminate end the wait below; hang-up belongs to the reload.
  auto [rootCtx, cancelRoot] = WithCancel(Context::Background());
  auto signals = util::MakeChannel<int>(4);
  util::signals::Notify(signals, {SIGINT, SIGTERM});
  ::umask(077);

  const bool generateConfig = hasUtilityCommand(args);
  const std::vector<std::string> flagArgs(args.begin() + (args.empty() ? 0 : 1), args.end());

  auto defaults = config::NewDefaultConfiguration();
  if (!defaults) logger->Fatalf("Error: Unable to initialize default configuration: %s", defaults.error());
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

  notBuilt(*logger, "the out-of-memory score adjustment");
  notBuilt(*logger, "the Prometheus registry");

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
  notBuilt(*logger, "the product support report");
  logger->Infof("Orvane Halyard running with PID %d", ::getpid());

  auto resolved = cfg->Resolve();
  if (!resolved) logger->Fatalf("Error: Unable to apply the configuration: %s", resolved.error());
  // Resolution made the last grants; from here the table is only read.
  auth::SealRolePrivileges();
  if (Status st = config::ValidateLogFormats(cfg->Logging); !st) logger->Fatalf("Error: %s", st.error());
  if (Status st = cfg->InitContentLogger(); !st) logger->Fatalf("Error: %s", st.error());

  std::shared_ptr<config::ResolveTaskRunner> runner = *resolved;
  std::thread configTasks;
  if (cfg->Server.Haste) {
    logger->Infof("Configuration tasks will run asynchronously ...");
    configTasks = std::thread([runner, ctx = rootCtx] { (void)runner->Run(ctx); });
  } else {
    (void)runner->Run(rootCtx);
  }
  completePhase(*logger, "configuration", phaseStart);

  notBuilt(*logger, "OpenTelemetry");
  completePhase(*logger, "otel.init", phaseStart);

  notBuilt(*logger, "the resource limit report");
  config::ReloadOnHUP();
  notBuilt(*logger, "profiling rates and leak checking");
  if (cfg->Authentication.InsecureDefaultUserAPIKey) {
    logger->Warnf("Warning: Authentication.InsecureDefaultUserAPIKey is set.");
  }
  config::ConfigurePortAuthority(*cfg);
  config::RegisterReloadCallback([](std::shared_ptr<const config::Configuration> c) {
    config::ConfigurePortAuthority(*c);
  });
  notBuilt(*logger, "the workspaces clean-up");
  // Handed to the provider, the report runner and the web layer once they exist.
  [[maybe_unused]] std::shared_ptr<branding::Service> brandingService = branding::NewService();
  if (config::HasCustomDashboardPath(*cfg) && config::NormalizeDashboardPath(*cfg)) {
    logger->Infof("Using the normalized Server.DashboardPath: %s", cfg->Server.DashboardPath);
  }

  auto databases = cmd::OpenDatabases(rootCtx, *cfg);
  if (!databases) logger->Fatalf("%s", databases.error());
  const bool schemaOnly = cfg->InitializeSchema();
  if (schemaOnly) {
    logger->Infof("The database schema is initialized; Orvane Halyard can be restarted without --initialize-schema.");
  }
  if (!schemaOnly) {
    // Builds a stopped server left at "building" would refuse new builds.
    if (Status st = store::ClearActiveAppBundleBuilds(*databases->core); !st) {
      logger->Fatalf("Error: Unable to reset bundle build state: %s", st.error());
    }
  }
  notBuilt(*logger, "the role-based access policy");
  notBuilt(*logger, "the job launcher and the Kubernetes back end");
  notBuilt(*logger, "the start-up command runner and the run-as, data and temporary directory checks");
  notBuilt(*logger, "discovery of R, Python and other installations and execution environments");
  // Handed to every component that mails once they exist; each mail asks it
  // for the sender the configuration names at that moment.
  [[maybe_unused]] std::shared_ptr<const mailsender::MailSenderFactory> mailSenderFactory =
      startMail(*cfg, databases->core, logger);
  notBuilt(*logger, "the name service and the authentication provider");
  if (!schemaOnly) {
    Status timing = store::InitAPIKeyCache(static_cast<int>(cfg->Authentication.APIKeyBcryptCost), *logger);
    if (!timing) logger->Errorf("Error testing API key timing: %s", timing.error());
  }
  notBuilt(*logger, "the metrics bus and the stall detector");
  notBuilt(*logger, "the job manager, process factories, builders, worker registry and deployers");
  notBuilt(*logger, "the background loops");
  notBuilt(*logger, "the work-queue consumers");
  notBuilt(*logger, "content preloading");
  if (!schemaOnly) {
    // The web start-up's first step, ahead of it while the web layer is not built.
    auto auditOutput = auditing::NewAuditLogger();
    if (cfg->Logging.AuditLog != "DEFAULT") {
      auto builder = zqlog::NewOutputLogBuilder(zqlog::CategoryAudit, std::string(zqlog::DefaultAuditLogFile));
      Status st = auditOutput->Update(*logger, *builder, cfg->Logging.AuditLog, cfg->Logging.AuditLogFormat.String());
      if (!st) logger->Fatalf("Audit logs configuration error: %s", st.error());
    }
    auditing::SetAuditLogger(auditOutput);
  }
  notBuilt(*logger, "the web layer: filter chain, services, cluster registration and listeners");

  if (!schemaOnly) {
    std::optional<int> sig = signals->Receive();
    if (sig) logger->Infof("Received signal %s; shutting down", signalName(*sig));
  }
  cancelRoot();
  if (configTasks.joinable()) configTasks.join();
  // The helper threads must be gone before static destruction begins.
  config::StopReloadOnHUP();
  logger::debug::StopSignalDumper();
  util::signals::Stop(signals);
  util::signals::StopSignalThread();
  return 0;
}

}  // namespace
}  // namespace halyard

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask.
  halyard::util::signals::BlockProcessSignals();
  std::vector<std::string> args(argv, argv + argc);
  return halyard::run(args);
}
