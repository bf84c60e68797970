// The engine runner's entry point: serves the one content directory named
// on its command line with the server's web stack, starting the content's
// interpreter directly as a child of this process. Nothing is stored.

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apps/apikey/provisioner.h"
#include "apps/runas/owners.h"
#include "apps/runas/permissions.h"
#include "auth/passcache/passcache.h"
#include "branding/fixed.h"
#include "builders/erring.h"
#include "cmd/halyard-engine/content_dir.h"
#include "cmd/halyard-engine/workers.h"
#include "cmd/halyard/workers.h"
#include "config/accessors.h"
#include "config/configuration.h"
#include "config/git_settings.h"
#include "config/logging_settings.h"
#include "config/reload.h"
#include "config/resolve.h"
#include "config/task_runner.h"
#include "cruntime/environments.h"
#include "engine/manager.h"
#include "engine/preflight.h"
#include "engine/script_cmd.h"
#include "flag/flag.h"
#include "job/pyproc/pyproc.h"
#include "job/rproc/rproc.h"
#include "job/runners/context.h"
#include "logger/line_logger.h"
#include "metrics/events/multiplexer.h"
#include "metrics/events/stall.h"
#include "project/project.h"
#include "python/engine_hold.h"
#include "python/hold.h"
#include "r/engine_hold.h"
#include "r/hold.h"
#include "scrivel/hold.h"
#include "server/graceful.h"
#include "server/process_flags.h"
#include "server/web.h"
#include "tensorflow/hold.h"
#include "util/context.h"
#include "util/crypt/ca.h"
#include "util/crypt/session_tls.h"
#include "util/signals.h"
#include "util/sync.h"
#include "worker/appspec/local.h"
#include "worker/registry.h"
#include "zqlog/logger.h"
#include "zqlog/output.h"

namespace halyard {
namespace {

// Sets the default logger's level from each reloaded configuration.
void reloadServiceLogLevel(const std::shared_ptr<const config::Configuration>& c) {
  zqlog::DefaultLogger()->SetLevel(c->Logging.ServiceLogLevel);
}

// The R holder of the last -r command, else of "R" on the PATH, else the
// disabled one; R.Enabled follows what was found.
std::shared_ptr<r::HoldR> holdR(zqlog::Logger& logger, config::Configuration& cfg) {
  const std::vector<std::string>& commands = cfg.R.Executables.Get();
  if (!commands.empty()) {
    auto h = r::NewEngineHoldR(logger, commands.back());
    // An R named on the command line that cannot be used ends the process, whereas a failed lookup
    // of plain "R" further down only turns R off.
    if (!h) logger.Fatalf("Error: Unable to use R on this system: %s", h.error());
    cfg.R.Enabled = true;
    return *h;
  }
  auto h = r::NewEngineHoldR(logger, "R");
  if (!h) {
    logger.Infof("R support is disabled: %s", h.error());
    cfg.R.Enabled = false;
    return r::DisabledHoldR();
  }
  return *h;
}

// Python only when named: the PATH is not searched for it.
std::shared_ptr<python::HoldPy> holdPy(zqlog::Logger& logger, config::Configuration& cfg) {
  const std::vector<std::string>& commands = cfg.Python.Executables.Get();
  if (commands.empty()) {
    logger.Infof("Python support is disabled");
    // A disabled holder stands in for null, since run calls Latest() on both holders without
    // testing them first.
    return python::DisabledHoldPy();
  }
  auto h = python::NewEngineHoldPy(logger, commands.back());
  if (!h) logger.Fatalf("Error: Unable to use Python on this system: %s", h.error());
  cfg.Python.Enabled = true;
  return *h;
}

// Runs the engine from start to exit and returns the process status: 0 for a version or help
// request and after a normal drain, 2 for a bad command line. Other start-up errors go to Fatalf,
// and the code after it uses the failed result unchecked, so it relies on Fatalf not returning.
// The order of the steps matters: logger, signals, configuration, content, workers, then the web
// thread.
int run(const std::vector<std::string>& args) {
  // The edition first: shared code asks for it from here on.
  project::SetEditionEngine();
  std::shared_ptr<zqlog::Logger> logger = zqlog::DefaultLogger();
  // Provisional settings for messages logged before the configuration is read; UpdateDefaultLogger
  // puts the configured ones in place further down.
  logger->SetFormatter(zqlog::OutputFormat("JSON"));
  logger->SetOutput({zqlog::StderrWriter()});
  logger->SetLevel(zqlog::LogLevel("INFO"));

  logger::lineLogger versionOut;
  // Answered before the signal thread or the configuration exists, so a broken configuration file
  // cannot stop the version from being printed.
  if (server::CheckForVersion(versionOut, args)) return 0;

  // From here on a return from run must be preceded by StopSignalThread, as both later returns
  // are.
  if (auto st = util::signals::StartSignalThread(); !st) {
    logger->Fatalf("Error: Unable to start the signal thread: %s", st.error());
  }
  server::StartGracefulSubscriber();

  auto [rootCtx, cancelRoot] = WithCancel(Context::Background());
  // The subscriber keeps its own copy of the cancel function. Cancelling the root context is what
  // releases rootCtx.Wait() near the end, so this handler turns a shutdown event into the drain
  // there.
  server::Subscribe("shutdown", [cancel = cancelRoot](int) -> Status {
    cancel();
    return Ok();
  });

  // The configuration: engine defaults, files, overrides, flags.
  auto defaults = config::NewDefaultConfiguration();
  if (!defaults) logger->Fatalf("Error: Unable to initialize default configuration: %s", defaults.error());
  std::shared_ptr<config::Configuration> cfg = *defaults;
  if (!cfg->Execer()) cfg->SetExecer(config::NewSysExecer());
  config::SetConfig(cfg);
  cfg->SetLogger(logger);
  config::SetProcessArguments(args);
  // Drops the program name, so {"prog", "-r", "/opt/R"} becomes {"-r", "/opt/R"}. An empty args
  // adds 0 instead of 1, because begin() + 1 would step past the end.
  const std::vector<std::string> flagArgs(args.begin() + (args.empty() ? 0 : 1), args.end());
  if (Status st = cfg->Load(false, flagArgs); !st) {
    // The flag set has printed its complaint or the usage already.
    const bool help = errors::Is(st.error(), flag::ErrHelp);
    // A request for help leaves here with 0 and a bad command line with 2, neither logging
    // anything more; other load errors fall through to Fatalf.
    if (help || errors::Is(st.error(), config::ErrCommandLine)) {
      util::signals::StopSignalThread();
      return help ? 0 : 2;
    }
    logger->Fatalf("Error: Unable to load configuration: %s", st.error());
  }

  // The service log.
  cfg->ParseLoggingAliases();
  // ResolveDebug comes before the logger is updated, so that a level it raises is already in the
  // options passed on. The warning about it waits until after the update, so that it is written
  // with the configured settings and not the provisional ones.
  const bool raised = config::ResolveDebug(cfg->Logging, cfg->Debug.Log.DebugRegions());
  {
    auto builder = zqlog::NewOutputLogBuilder(zqlog::CategoryServer, std::string(zqlog::DefaultServerLogFile));
    if (Status st = zqlog::UpdateDefaultLogger(config::ServiceLogOptions(cfg->Logging), *builder); !st) {
      logger->Fatalf("Error: Unable to initialize service logging: %s", st.error());
    }
  }
  if (raised) {
    logger->Warnf(
        "Orvane Halyard Logging.ServiceLogLevel upgraded to DEBUG since logging is enabled for at least one debug "
        "region.");
  }
  if (const std::string output = config::ServiceLogOutputType(cfg->Logging); output != "FILE") {
    logger->Infof("Orvane Halyard Service logs will be pushed to %s in %s format.", output,
                  cfg->Logging.ServiceLogFormat.String());
  }
  config::RegisterReloadCallback(reloadServiceLogLevel);

  // Content runs on this host only: there is no launcher or cluster context
  // to hand a job to.
  for (const auto& [on, setting] : {std::pair{cfg->Launcher.Enabled, "Launcher.Enabled"},
                                    std::pair{cfg->Kubernetes.Enabled, "Kubernetes.Enabled"}}) {
    if (on) logger->Fatalf("Error: %s is not supported by the engine runner, which runs content on this host", setting);
  }
  auto resolved = cfg->Resolve();
  if (!resolved) logger->Fatalf("Error: Unable to apply the configuration: %s", resolved.error());
  std::shared_ptr<config::ResolveTaskRunner> tasks = *resolved;

  server::PrintPid(*logger);
  // The display name keeps the edition the process started with, which the
  // entry point has only now set.
  logger->Infof("Starting Orvane Halyard v%s [Engine Edition]", project::Version());
  (void)tasks->Run(rootCtx);

  // Shared by the web thread and the drain: StartWeb gets this group by reference, and
  // GracefulShutdown is given the same one at the end.
  util::WaitGroup webTasks;
  if (Status st = server::PrintRLimits(*logger); !st) {
    logger->Fatalf("Error: Unable to print resource limits: %s", st.error());
  }
  config::ReloadOnHUP();
  // A reload callback runs on later reloads only, so the first configuration has to be applied
  // directly; the callback then repeats the step for each new one.
  config::ConfigurePortAuthority(*cfg);
  config::RegisterReloadCallback([](std::shared_ptr<const config::Configuration> c) {
    config::ConfigurePortAuthority(*c);
  });
  if (Status st = server::ConfigureLeakChecker(); !st) {
    logger->Fatalf("Error: Unable to configure leak checking: %s", st.error());
  }

  // The one R and one Python installation, in the host environment.
  std::shared_ptr<r::HoldR> rHold = holdR(*logger, *cfg);
  std::shared_ptr<python::HoldPy> pyHold = holdPy(*logger, *cfg);
  logger->Infof("Scrivel support is disabled");
  auto local = cruntime::NewEnvironment("Local", "Local", "Local", "", rHold, pyHold, scrivel::DisabledHoldScrivel(),
                                        tensorflow::DisabledHoldTensorFlow(), cfg->Applications.Supervisor, {},
                                        cruntime::EnvMatchingType{"any"});
  std::shared_ptr<cruntime::Environments> environments =
      cruntime::NewEnvironments(cruntime::NewMemoryEnvironmentProvider({local}));

  // The content directory and the app spec it is served under.
  auto dir = cmd::engine::validateAppDir(cfg->Server.AppDir);
  if (!dir) {
    logger->Fatalf("Error: Unable to validate target content directory '%s': %s", cfg->Server.AppDir, dir.error());
  }
  logger->Infof("AppDir specified ('%s'), running in 'single-app-mode'.", cfg->Server.AppDir);
  // The result has two layers: the outer one fails when parsing does, and the inner optional is
  // empty when there is no manifest. Hence the test of manifest itself before has_value() in the
  // lines below.
  auto manifest = cmd::engine::getManifest(cfg->Server.Manifest);
  if (!manifest) logger->Fatalf("Error: Unable to parse manifest: %s", manifest.error());
  std::string entryPoint = cfg->Server.EntryPoint;
  // The configured entry point wins. With "app.R" configured and "main.R" in the manifest the
  // result is "app.R"; with nothing configured it is "main.R", and with no manifest either it
  // stays empty.
  if (entryPoint.empty() && manifest->has_value()) entryPoint = (*manifest)->Metadata.EntryPoint;
  auto mode = cmd::engine::getAppMode(*logger, *dir, *manifest, cfg->Server.AppMode.Mode());
  if (!mode) logger->Fatalf("Error: Unable to build application specification: %s", mode.error());
  worker::appspec::AppMetadata metadata =
      worker::appspec::NewEngineAppMetadata(entryPoint, rHold->Latest(), pyHold->Latest());
  // Copied only when the manifest sets it; otherwise the value from NewEngineAppMetadata stands.
  if (manifest->has_value() && (*manifest)->Environment.StickyWorkerCookie.Valid) {
    metadata.StickyWorkerCookie = (*manifest)->Environment.StickyWorkerCookie.Value;
  }
  auto spec = std::make_shared<const worker::AppSpec>(cmd::engine::getAppSpec(*cfg, *dir, *mode, metadata));

  // Given cancelRoot as well, so the bus can end the run by the same path as a shutdown event:
  // rootCtx is cancelled and the drain below starts.
  metrics::events::ProgramBus programBus = metrics::events::StartProgramBus(
      logger, cancelRoot,
      {cfg->Debug.DetectStalls, cfg->Debug.ShutdownOnStall, cfg->Debug.StallCheckFrequency.Get(),
       cfg->Debug.StallThreshold.Get(), cfg->Debug.Staller});
  std::shared_ptr<metrics::events::Multiplexer> bus = programBus.bus;
  auto stallEmitter = programBus.emitterf;
  // Handed to the web layer with the bus.
  std::shared_ptr<metrics::events::EmitCloser> miscEmitter = programBus.miscEmitter;

  // Content processes start as children of the engine.
  std::shared_ptr<job::Manager> jobManager = engine::NewEngineManager(zqlog::DefaultLogger());
  apps::runas::ConfigGetter current = [cfg] { return std::shared_ptr<const config::Configuration>(cfg); };
  std::shared_ptr<apps::runas::OwnersService> owners = apps::runas::NewOwnersService(current);
  std::shared_ptr<auth::passcache::PassCacher> passwords = auth::passcache::NewNeverCacher();
  // One bundle serves both factories, so R and Python processes go through the same job manager,
  // which the web layer also receives.
  const job::sandboxed_proc::ProcServices procServices{owners, apps::runas::NewPermissionsManager(*cfg), jobManager,
                                                       passwords, engine::NewEngineScriptCommandMaker()};
  auto rProcesses = std::make_shared<job::rproc::RProcFactory>(procServices);
  auto pyProcesses = std::make_shared<job::pyproc::PyProcFactory>(procServices);
  auto metadataProvider = worker::appspec::NewEngineAppMetadataProvider(metadata);
  auto runnerContext = job::runners::NewContext(*cfg, nullptr, nullptr);
  if (!runnerContext) logger->Fatalf("Error: Unable to set up the job back end: %s", runnerContext.error());

  std::shared_ptr<const util::crypt::CA> ca = util::crypt::NewNoOpCA();
  auto creators = std::make_shared<worker::ProcessCreators>();
  cmd::engine::AssembleWorkerProcessCreators(*creators,
                                             {owners, environments, passwords, apps::apikey::NewDummyProvisioner(),
                                              *runnerContext, rProcesses, pyProcesses,
                                              engine::NewEnginePreflightFactory(), metadataProvider,
                                              util::crypt::NewNoOpSessionTLSProvider()});
  std::shared_ptr<builders::BuildManager> buildManager = builders::NewErringBuildManager();
  std::shared_ptr<worker::Registry> registry =
      worker::NewRegistry(creators, cmd::RegistryBuilds(buildManager), stallEmitter);
  registry->GetMetrics()->Feed(bus);

  server::WebInputs web;
  web.megabus = bus;
  web.miscEmitter = miscEmitter;
  web.emitterf = stallEmitter;
  web.ownersService = owners;
  web.jobManager = jobManager;
  web.registry = registry;
  web.environments = environments;
  web.ca = ca;
  web.buildManager = buildManager;
  web.engineAppSpec = spec;
  // web is moved into the lambda, and mutable lets it be moved on into StartWeb. The other
  // captures are references to locals of run, so the join below must happen before run returns.
  std::thread webTask([&, web = std::move(web)]() mutable {
    server::StartWeb(rootCtx, logger, webTasks, branding::NewFixedService(), std::move(web));
  });

  // Serve until interrupted, then drain.
  rootCtx.Wait();
  // StartWeb must have returned before the registry it was handed is closed; the web tasks go to
  // GracefulShutdown last.
  webTask.join();
  registry->Close();
  std::optional<Error> shutdownErr = server::GracefulShutdown(rootCtx, webTasks);
  // rootCtx is already cancelled here, so ErrCanceled counts as a normal end and leads to status
  // 0. Any other error leaves through _Exit, which runs no destructors or atexit handlers and so
  // cannot get stuck in them.
  if (shutdownErr && !errors::Is(*shutdownErr, ErrCanceled)) std::_Exit(1);
  config::StopReloadOnHUP();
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
