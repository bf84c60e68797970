/*
 * Turns the spec of one piece of Python content into a launcher job and starts it. Create sets up
 * a chain of helpers in which later ones read the directories, job key and ports of earlier ones,
 * then writes the runner's settings as JSON for its standard input. From the same helpers it
 * builds the command, the environment and the job, adds telemetry variables and hands the job to a
 * process made by the shared core. Any failing step returns at once. Tracing spans divide the work
 * into setup, definition and startup.
 */
#include "worker/jobprocess/python_creator.h"

#include "apps/apikey/provisioner.h"
#include "auth/jwt/tokens.h"
#include "cerrors/cerrors.h"
#include "config/configuration.h"
#include "cruntime/environments.h"
#include "job/capabilities/assembly.h"
#include "job/runners/context.h"
#include "job/session/command.h"
#include "job/session/payload.h"
#include "job/session/token_refresher.h"
#include "otel/api/tracer.h"
#include "project/project.h"
#include "store/users.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"
#include "util/ports.h"
#include "worker/jobprocess/job_parts.h"
#include "worker/proxy/router_selector.h"

namespace halyard::worker {
namespace {

namespace cap = job::capabilities;
using otel::api::Int64Attr;
using otel::api::StringAttr;

// The helpers of one Create, in the order the job is assembled from them.
struct pythonBuilder {
  cap::DirectoriesHelper Directories;
  cap::ClusterHelper Cluster;
  cap::AnnotationHelper Annotations;
  cap::EnvironmentPermissionsHelper EnvironmentPermissions;
  cap::RuntimeLabelHelper Labels;
  cap::ManifestHelper Manifest;
  // Supplies the interpreter, the entry point and the cache mount. Its Version() can be null,
  // which Create checks for before making text of it.
  cap::PythonHelper Python;
  cap::EnvironmentManagerPythonHelper EnvManagerPy;
  cap::BookmarkDirHelper Bookmark;
  cap::ContentWorkingDirHelper Working;
  cap::TempDirHelper Temp;
  cap::HomeDirHelper Home;
  // Its key ties the run together: the job secret, the programmatic variables, the labels, the
  // spans and the final Start call all take it.
  cap::JobDirHelper Job;
  cap::JobSecretHelper JobSecret;
  cap::RuntimeDirsHelper Runtime;
  cap::RuntimeMaskingHelper Masking;
  cap::BaseEnvironmentHelper BaseEnvironment;
  cap::ProgrammerHelper Programmer;
  cap::VolumeHelper Volumes;
  cap::AppDataDirHelper AppData;
  cap::SessionHelper Session;
  // Listens in front of Server; Create's router selection decides which of the two is reached from
  // outside.
  cap::ProxyHelper Proxy;
  // The address the Python runner itself is told to listen on, through Host and Port of the input.
  cap::ServerHelper Server;
  cap::StandardInputJSONHelper Stdin;
  // The assembled job is given a pointer to this helper, so the builder must live until assembly
  // is done.
  cap::CommandHelper Command;
  cap::ResourceConstraintHelper Constraints;
  cap::TLSCertHelper TLSCert;
};

// A fixed list that decides what CanCreate accepts, so a new Python mode is turned away until it
// is added here.
bool isPythonMode(apptypes::AppMode m) {
  using M = apptypes::AppMode;
  for (const M& p : {M::PythonAPI, M::PythonDash, M::PythonStreamlit, M::PythonBokeh, M::PythonFastAPI,
                     M::PythonBrisca, M::JupyterVoila, M::PythonGradio, M::PythonPanel}) {
    if (m == p) return true;
  }
  return false;
}

// The modes whose framework serves from a child process of the runner.
bool servesFromChild(apptypes::AppMode m) {
  using M = apptypes::AppMode;
  // A subset of the list above. The remaining four, PythonAPI, PythonDash, PythonFastAPI and
  // PythonBrisca, get no private network listeners.
  for (const M& p : {M::PythonStreamlit, M::PythonBokeh, M::PythonPanel, M::JupyterVoila, M::PythonGradio}) {
    if (m == p) return true;
  }
  return false;
}

}  // namespace

Error NewPythonUnavailableError() {
  return cerrors::NewDescriptiveError(403, "Python is not available or not configured on this Orvane Halyard server.",
                                      "");
}

std::string pythonAppPrefix(const AppSpec& spec) {
  // Tested before Preview, so a preview without a GUID also gets "/" and not a path with an empty
  // segment.
  if (spec.AppGUID.empty()) return "/";
  if (spec.Preview) return Sprintf("/content/%s/_bundle%s", spec.AppGUID, spec.BundleId.String());
  return Sprintf("/content/%s/", spec.AppGUID);
}

// Adds to the caller's object in place. The JSON type keeps insertion order, so these keys follow
// whatever the caller has already written.
void addPythonAppClientSettings(nlohmann::ordered_json& input, const AppSpec& spec, const config::Configuration& cfg) {
  const auto reconnect = cfg.Client.ReconnectTimeout.Get();
  input["Prefix"] = pythonAppPrefix(spec);
  input["ServerAddress"] = cfg.Server.Address;
  input["AppMode"] = apptypes::AppModeToString(spec.Mode);
  // True from one full millisecond up, which matches the truncation on the next line: 15 s gives
  // true and 15000, while 500,000 ns gives false and 0.
  input["Reconnect"] = reconnect.ns >= 1'000'000;
  input["ReconnectMs"] = static_cast<int64_t>(reconnect.ns / 1'000'000);
  input["DisabledProtocols"] = cfg.Applications.DisabledProtocols.Get();
  input["ErrorSanitization"] = cfg.Applications.BriscaErrorSanitization;
}

bool pythonAppBaseProcessCreator::CanCreate(const AppSpec& spec) { return isPythonMode(spec.Mode) && !spec.IsContainer; }

PythonAppProcessCreator::PythonAppProcessCreator(
    std::shared_ptr<store::Store> cstore, std::shared_ptr<const util::crypt::CA> ca,
    std::shared_ptr<job::mounts::OwnersService> ownersService, std::shared_ptr<auth::passcache::PassGetter> passGetter,
    std::shared_ptr<apps::apikey::Provisioner> keyProvisioner, std::shared_ptr<cruntime::Environments> environments,
    std::shared_ptr<zqlog::DebugLogger> debugLogger, std::shared_ptr<job::runners::Context> runnerCtx,
    std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider)
    : pythonAppBaseProcessCreator(cstore),
      keyProvisioner_(std::move(keyProvisioner)),
      debugLogger_(std::move(debugLogger)),
      ownersService_(std::move(ownersService)),
      environments_(std::move(environments)),
      sessionTLSProvider_(std::move(sessionTLSProvider)),
      runnerCtx_(std::move(runnerCtx)) {
  // Built in the body from the members, because the debugLogger and runnerCtx parameters have been
  // moved from by now. The runner context is dereferenced here and must not be null.
  core_ = NewJobCreatorCore(cstore_, std::move(ca), std::move(passGetter), debugLogger_, *runnerCtx_);
}

PythonAppProcessCreator::~PythonAppProcessCreator() = default;

// The logger and scope are dereferenced and must not be null. The event bus is left unnamed
// because this creator emits nothing on it itself. On failure, whatever was registered with the
// scope stays there for the scope's owner to close.
Result<std::shared_ptr<Process>> PythonAppProcessCreator::Create(const Context& ctx,
                                                                 std::shared_ptr<job::jogger::Logger> logger,
                                                                 const AppSpec& spec, const std::string& sharedSecret,
                                                                 const WorkerId& workerId,
                                                                 std::shared_ptr<util::CloseScope> scope,
                                                                 std::shared_ptr<events::PrescientEmitter>) {
  auto [createCtx, createSpan] = StartCreateSpan(ctx, "python", workerId, spec);
  // The guard covers the many early returns below, so the span does not stay open when a step
  // fails.
  SpanEnd endCreate{createSpan};

  auto cfg = config::Config();
  if (!cfg->Python.Enabled) return Unexpected(NewPythonUnavailableError());
  // The constructor has no way to return a failure, so an encrypter error is kept in the core and
  // reported by each Create.
  if (core_.encrypterErr) return Unexpected(*core_.encrypterErr);

  auto setupPair = WorkerTracer()->Start(createCtx, "worker.process.context.setup");
  SpanEnd endSetup{setupPair.second};

  // Held by a shared pointer because the listener pointers handed to the proxy configurator below
  // share ownership of the whole builder.
  auto b = std::make_shared<pythonBuilder>();
  const bool k8s = runnerCtx_->Kubernetes();
  const auto& rc = runnerCtx_->ConfigValue;
  job::jogger::SimpleLogger& log = *logger;

  HY_TRY_ASSIGN(auto owners, ownersService_->NewOwnersForRuntime(spec.Id, spec.ContentRunAs, spec.EffectiveRunAs));
  b->Directories.Setup(*cfg, rc);
  // A reference into the builder, read by many of the setups below, so Directories must be set up
  // first.
  const cap::Directories& dirs = b->Directories.Directories();
  HY_TRY(cap::BundleDirExists(log, spec.AppDir));
  HY_TRY(b->Cluster.Setup(log, *environments_, rc->Cluster(), spec.ClusterName, spec.EnvironmentGuid));
  const cruntime::EnvironmentPtr& env = b->Cluster.Environment();

  HY_TRY_ASSIGN(std::optional<store::UserRecord> owner, ContentOwner(*cfg, *cstore_, spec));
  // Points into the local optional, or is null when there is no owner. It is used again for the
  // labels, so owner must stay in scope until then.
  const store::UserRecord* ownerPtr = owner ? &*owner : nullptr;
  HY_TRY(b->EnvironmentPermissions.Setup(*cstore_, log, env->Identifier(), ownerPtr, false));
  HY_TRY(b->Manifest.Setup(spec.AppDir));
  HY_TRY(b->EnvManagerPy.Setup(spec.PyEnvironmentManagement));
  // Needs the environment from the cluster step and the manifest read just above, so it cannot
  // move ahead of either.
  HY_TRY(b->Python.Setup(log, *env, *b->Manifest.Manifest(), spec.PyVersion, dirs, spec.PyEnvironmentManagement, rc));
  b->Working.Setup(spec, k8s, dirs, rc);
  HY_TRY(b->Bookmark.Setup(dirs, owners, spec.Id, spec.Mode, rc));
  HY_TRY(b->Temp.Setup(k8s, owners, *scope, rc));
  // Takes the temp helper as input, so Temp has to be set up first.
  HY_TRY(b->Home.Setup(k8s, owners, b->Temp, rc));
  b->Runtime.Setup(cfg->Launcher.HalyardDir, cfg->Launcher.HalyardExtDir, cfg->Launcher.HalyardDir,
                   cfg->Launcher.RuntimeProvidesHalyard);
  b->Masking.Setup(k8s);
  // From here on the job key is available; JobSecret, Programmer and the labels depend on it.
  HY_TRY(b->Job.Setup(spec.Id, owners, dirs, rc));
  HY_TRY(b->JobSecret.Setup(cstore_, spec.Id, b->Job.Key(), *scope));
  HY_TRY(b->AppData.Setup(*cfg, spec.AppGUID, owners, dirs, rc));
  // Made once on first use and then shared by later calls, so the session, proxy and server
  // listeners of different jobs go through the same finder.
  static const auto finder = util::NewDefaultFinder();
  HY_TRY(b->Session.Setup(*runnerCtx_, finder));
  HY_TRY(b->Proxy.Setup(*runnerCtx_, finder));
  HY_TRY(b->Server.Setup(*runnerCtx_, cfg->Applications.ContentSessionTLS, finder));
  HY_TRY(b->BaseEnvironment.Setup(k8s));
  HY_TRY(b->Programmer.Setup(*keyProvisioner_, core_.contentSessionTokenCreator.get(), *scope, spec.Id, spec.AppGUID,
                             b->Job.Key()));
  // Three conditions must hold before the variable is set: an edition other than the engine, the
  // early access setting, and a data directory that was really given a path. Content therefore
  // never sees the variable with an empty value.
  if (!project::EngineEdition() && cfg->EarlyAccess.PersistentDataDirectories && !b->AppData.ContainerDir().empty()) {
    b->Programmer.Append("HALYARD_CONTENT_DATA_DIR", b->AppData.ContainerDir());
  }
  // Uses the job directory as seen from inside the job, so it must follow the Job setup.
  b->Programmer.SetSessionTokenFile(*cfg, b->Job.ContainerDir());
  b->Volumes = cap::VolumeHelper(cfg, std::make_shared<EnvironmentVolumes>(env));

  auto [tag, tagErr] = appModeToJobTag(spec.Mode);
  if (tagErr) return Unexpected(*tagErr);
  HY_TRY_ASSIGN(Duration maxBuild, computeMaxEnvironmentBuildDuration(*cfg, spec.SchedOpts.InitTimeout.Get()));

  const manifest::Manifest& mf = *b->Manifest.Manifest();
  // The ordered type writes the keys in the order they are added here. Paths such as AppDir and
  // BookmarkDir are the container side ones, since the reader runs inside the job.
  nlohmann::ordered_json input;
  input["HalyardDir"] = b->Runtime.RuntimeDir();
  input["Version"] = project::Version();
  input["AppDir"] = b->Working.ContainerDir();
  input["EnvironmentManager"] = b->EnvManagerPy.Manager();
  input["BookmarkDir"] = b->Bookmark.ContainerDir();
  // The runner gets the Server address even when a proxy stands in front of it.
  input["Host"] = b->Server.ListenHost();
  input["Port"] = b->Server.ListenPort();
  input["SharedSecret"] = sharedSecret;
  input["WorkerId"] = workerId;
  input["StickyWorkerCookie"] = mf.Environment.StickyWorkerCookie.AsBool(true);
  // The installed version may be unknown and is then written as an empty text, while the version
  // on the next line comes from the spec whatever was found.
  input["InstalledPythonVersion"] = b->Python.Version() ? b->Python.Version()->String() : "";
  input["BundlePythonVersion"] = spec.PyVersion;
  input["Entrypoint"] = b->Python.EntryPoint();
  // Whole seconds, with the rest cut off: 90.5 s is written as 90.
  input["MaxEnvironmentBuildDuration"] = static_cast<int64_t>(maxBuild.ns / 1'000'000'000);
  input["StaticPageTemplates"] = b->Runtime.RuntimeDir() + "/python/templates";
  addPythonAppClientSettings(input, spec, *cfg);
  // Encoded only once every key is in. The text holds the shared secret and travels as standard
  // input, not as a command argument.
  b->Stdin.encoded = input.dump();

  // Must come before the environment is built, which reads the certificate helper through a
  // pointer.
  HY_TRY(b->TLSCert.Setup(*sessionTLSProvider_));
  cap::EnvironmentValues sessionEnv = cap::InitialEnvironment(b->BaseEnvironment, b->Programmer, {}, {}, &b->TLSCert);

  // These pointers address one helper but own the whole builder, so the helper cannot vanish while
  // the configurator still holds its listener.
  std::shared_ptr<const job::session::ListenHostPorter> proxyHP(b, &b->Proxy);
  std::shared_ptr<const job::session::ListenHostPorter> serverHP(b, &b->Server);
  HY_TRY_ASSIGN(auto proxyConfigurator, core_.proxyConfiguratorFactory->New(proxyHP, serverHP));

  cap::CommandSetupInput in =
      SessionCommandInput(createCtx, log, spec, *b, proxyConfigurator.get(), core_.encrypter.get(),
                          cfg->Applications.ProhibitedEnvironment, *env, sessionEnv);
  in.commandStdin = b->Stdin.encoded;
  // The interpreter comes from the installation that was found and the script from the runtime
  // directory. Both this and the input above must be set before Command.Setup reads them.
  in.command = {b->Python.Installation()->Executable(), b->Runtime.RuntimeDir() + "/python/run_app.py"};
  HY_TRY(b->Command.Setup(in));

  b->Constraints = cap::ConstraintsFromSchedOpts(spec.SchedOpts, k8s);
  b->Annotations.annotations = cap::JobAnnotations(rc->InteractiveContentAnnotations(), cfg->Server.Address);
  HY_TRY(b->Labels.Setup(spec, ownerPtr, cfg->Server.NodeName, b->Job.Key(), tag, std::nullopt, b->Python.Version(),
                         std::nullopt, std::nullopt, nullptr));
  SetContextSetupAttributes(*setupPair.second, b->Job.Key(), tag, spec, workerId);
  // Ended by hand so that the setup span does not run on into the definition work; the guard is
  // then emptied so that it has nothing left to end.
  setupPair.second->End();
  endSetup.span.reset();

  // Started from createCtx and not from the setup span, which makes setup, definition and startup
  // siblings under the create span.
  auto definePair = WorkerTracer()->Start(createCtx, "worker.process.job.define");
  SpanEnd endDefine{definePair.second};
  HY_TRY_ASSIGN(auto volumes, b->Volumes.Mounts());
  // Select gives back a plain pointer to one of these two locals, so they must stay in scope until
  // the process has been made from the chosen router.
  HelperRouter proxyRouter(b->Proxy), serverRouter(b->Server);
  HY_TRY_ASSIGN(const proxy::ContentRouter* router, core_.contentRouterSelector->Select(&proxyRouter, &serverRouter));

  // Holds plain pointers to the command and directory helpers, which is fine only while the
  // builder lives; AssembleJob has to run before Create returns.
  cap::JobAssembly a;
  a.name = std::string(cap::jobnames::PythonApplication);
  a.cluster = env->Cluster();
  a.image = env->Name();
  a.user = owners.ProcessUser.Name;
  a.runningAsCurrentUser = spec.RunningAsCurrentUser;
  a.workingDirectory = b->Working.ContainerDir();
  a.command = &b->Command;
  a.limits = b->Constraints.ResourceLimits();
  a.dirMounts = {{&b->Working, false}, {&b->Job, false},  {&b->Bookmark, false}, {&b->Python.Cache, true},
                 {&b->Temp, false},    {&b->Home, false}, {&b->AppData, false}};
  a.runtimeMounts = b->Runtime.Mounts();
  a.maskingMounts = b->Masking.Mounts();
  a.volumeMounts = volumes;
  a.exposedPorts = router->ExposedPorts();
  // The chosen router's ports come first and the session helper's own are added, so both the
  // content and the session control can be reached.
  a.exposedPorts.insert(a.exposedPorts.end(), b->Session.ExposedPorts().begin(), b->Session.ExposedPorts().end());
  a.homeDir = b->Home.ContainerDir();
  a.tempDir = b->Temp.ContainerDir();
  a.labels = b->Labels.Labels();
  a.annotations = b->Annotations.annotations;
  // The log fields, mode text and logger serve only a named service account, so they stay unset
  // without one.
  if (!spec.ServiceAccountName.empty()) {
    a.serviceAccount = spec.ServiceAccountName;
    a.serviceAccountFields = spec.ServiceAccountLogFields();
    a.modeDescription = std::string(spec.Mode.Description());
    a.debugLogger = debugLogger_.get();
  }
  HY_TRY_ASSIGN(launcher::Job job, cap::AssembleJob(a, launcher::NewMountsBuilder(cap::MountParams(*cfg), logger)));
  if (servesFromChild(spec.Mode)) {
    // The framework serves on the loopback of the job's own network, which
    // no process outside the job can enter; the listeners the server reaches
    // stay in the host's. The session helper's TLS proxy reaches the runner
    // from inside.
    auto address = [](const cap::HostPorterHelper& h) { return h.ListenHost() + ":" + std::to_string(h.ListenPort()); };
    job.PrivateNetworkListeners = {address(b->Session)};
    // Exactly one content listener is added. With session TLS on it is the proxy, and the runner's
    // own address stays inside the job; with TLS off it is the runner's address.
    if (cfg->Applications.ContentSessionTLS) job.PrivateNetworkListeners.push_back(address(b->Proxy));
    else job.PrivateNetworkListeners.push_back(address(b->Server));
  }
  definePair.second->End();
  endDefine.span.reset();

  otel::api::SpanStartOptions startOpts;
  startOpts.attributes = {StringAttr("runtime.type", "python"), StringAttr("content.guid", spec.AppGUID),
                          StringAttr("job.key", b->Job.Key().String()), StringAttr("worker.id", workerId),
                          StringAttr("content.type", apptypes::AppModeToString(spec.Mode))};
  auto [startCtx, startSpan] = WorkerTracer()->Start(createCtx, "worker.process.startup", startOpts);
  SpanEnd endStart{startSpan};
  cap::PythonOTelHelper pyOTel;
  // Needs the startup span's context, which exists only now. That is why these variables are added
  // to the finished job and not to sessionEnv above.
  pyOTel.Setup(startCtx, b->Job.Key(),
               cap::RelIDs{spec.AppGUID, spec.Id, spec.BundleId.Int64(), spec.VariantId.Int64()});
  cap::ContentOTelHelper contentOTel;
  contentOTel.Setup(*cfg, cap::ContentOTelSetupInput{spec.AppGUID, false, ""});
  for (const auto* values : {&pyOTel.Values(), &contentOTel.Values()}) {
    // Appended behind the variables already in the job; no check is made here for a name that is
    // present twice.
    job.Environment.values->insert(job.Environment.values->end(), values->begin(), values->end());
  }

  auto proc = core_.processFactory->NewProcess(router->HostPorter(), b->Session.HostPorter());
  // The result of Start is returned through the span helper, so that a failed start also shows on
  // the startup span.
  return RecordedOnSpan(*startSpan,
                        proc->Start(startCtx, logger, spec.Id, spec.AppGUID, spec.VariantId, spec.BundleId,
                                    b->Job.Key(), b->JobSecret.Secret(), job::jobtag::Tag(tag), job),
                        "error starting process");
}

std::shared_ptr<PythonAppProcessCreator> NewPythonAppProcessCreator(
    std::shared_ptr<store::Store> cstore, std::shared_ptr<const util::crypt::CA> ca,
    std::shared_ptr<job::mounts::OwnersService> ownersService, std::shared_ptr<auth::passcache::PassGetter> passGetter,
    std::shared_ptr<apps::apikey::Provisioner> keyProvisioner, std::shared_ptr<cruntime::Environments> environments,
    std::shared_ptr<zqlog::DebugLogger> debugLogger, std::shared_ptr<job::runners::Context> runnerCtx,
    std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider) {
  return std::make_shared<PythonAppProcessCreator>(std::move(cstore), std::move(ca), std::move(ownersService),
                                                   std::move(passGetter), std::move(keyProvisioner),
                                                   std::move(environments), std::move(debugLogger),
                                                   std::move(runnerCtx), std::move(sessionTLSProvider));
}

}  // namespace halyard::worker
