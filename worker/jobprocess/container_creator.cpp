#include "worker/jobprocess/container_creator.h"

#include "apps/apikey/provisioner.h"
#include "auth/jwt/tokens.h"
#include "cerrors/cerrors.h"
#include "config/configuration.h"
#include "job/capabilities/assembly.h"
#include "job/capabilities/integration_env.h"
#include "job/runners/context.h"
#include "job/session/command.h"
#include "job/session/payload.h"
#include "job/session/token_refresher.h"
#include "otel/api/tracer.h"
#include "project/project.h"
#include "store/users.h"
#include "util/dcf.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"
#include "util/ports.h"
#include "worker/jobprocess/python_creator.h"
#include "worker/jobprocess/r_api_creator.h"
#include "worker/jobprocess/r_creator.h"
#include "worker/jobprocess/r_input.h"

namespace halyard::worker {

namespace cap = job::capabilities;
using apptypes::AppMode;
using otel::api::Int64Attr;
using otel::api::StringAttr;

// The helpers of one creation, one slot each, and what the set-up phase
// hands to the job definition.
struct ContainerAppProcessCreator::commandContext {
  cap::ManifestHelper Manifest;
  cap::DirectoriesHelper Directories;
  cap::AnnotationHelper Annotations;
  cap::RuntimeLabelHelper Labels;
  cap::BookmarkDirHelper Bookmark;
  cap::ContentWorkingDirHelper Working;
  cap::JobDirHelper Job;
  cap::JobSecretHelper JobSecret;
  cap::AppDataDirHelper AppData;
  cap::ProgrammerHelper Programmer;
  cap::ResourceConstraintHelper Constraints;
  cap::TLSCertHelper SSLCert;
  cap::RuntimeDirsHelper MountedRuntime;
  cap::DirHelper ContainerRuntime;
  cap::CommandHelper Command;
  cap::SessionHelper Session;
  cap::ProxyHelper Proxy;
  cap::ServerHelper Server;
  cap::DirectRHelper R;
  cap::DirectPythonHelper Python;
  cap::DirectClusterHelper Cluster;
  cap::StandardInputJSONHelper StdinPython;
  cap::ProtocolHelper Protocol;
  cap::StandardInputDCFHelper StdinR;

  job::mounts::Owners owners;
  std::string tag;
};

namespace {

constexpr AppMode kSupportedModes[] = {AppMode::PythonAPI,   AppMode::PythonDash,   AppMode::PythonGradio,
                                       AppMode::PythonStreamlit, AppMode::PythonBokeh, AppMode::PythonPanel,
                                       AppMode::PythonFastAPI, AppMode::PythonBrisca, AppMode::Brisca,
                                       AppMode::API};

bool isPythonInputMode(AppMode m) {
  for (AppMode p : {AppMode::PythonAPI, AppMode::PythonDash, AppMode::PythonStreamlit, AppMode::PythonBokeh,
                    AppMode::PythonFastAPI, AppMode::PythonBrisca, AppMode::JupyterVoila, AppMode::PythonGradio,
                    AppMode::PythonPanel}) {
    if (m == p) return true;
  }
  return false;
}

// The JSON-read modes: jupyter-static through python-fastapi, python-brisca
// through python-gradio, and python-panel.
bool encodesAsJSON(AppMode m) {
  const int n = m.Number();
  return (n >= 7 && n <= 12) || (n >= 15 && n <= 17) || n == 19;
}

// The R fields of both DCF records: the image's own runtime layer, no
// package manager and no library directory of ours.
template <class Input>
void fillContainerRInput(Input& in, const cap::DirHelper& runtime, const cap::RuntimeDirsHelper& mounted,
                         const cap::ServerHelper& server, const cap::InstallationHelper& r,
                         const cap::InstallationHelper& python) {
  in.HalyardDir = runtime.ContainerDir();
  in.InstalledRVersion = r.Installation()->Version().String();
  in.RPackageManager = "none";
  in.Host = server.ListenHost();
  in.Port = server.ListenPort();
  in.Pandoc1Dir = mounted.Pandoc1Dir();
  in.Pandoc2Dir = mounted.Pandoc2Dir();
  in.Pandoc211Dir = mounted.Pandoc211Dir();
  if (const auto& py = python.Installation(); py != nullptr) {
    in.InstalledPythonVersion = py->Version().String();
    in.PythonExecutable = py->Executable();
    in.PythonEnvironmentManager = "none";
  }
  in.RLibraryDir = "";
}

}  // namespace

ContainerAppProcessCreator::ContainerAppProcessCreator(
    std::shared_ptr<store::Store> cstore, std::shared_ptr<const util::crypt::CA> ca,
    std::shared_ptr<job::mounts::OwnersService> ownersService, std::shared_ptr<auth::passcache::PassGetter> passGetter,
    std::shared_ptr<apps::apikey::Provisioner> keyProvisioner, std::shared_ptr<zqlog::DebugLogger> debugLogger,
    std::shared_ptr<job::runners::Context> runnerCtx,
    std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider)
    : cstore_(std::move(cstore)),
      debugLogger_(std::move(debugLogger)),
      keyProvisioner_(std::move(keyProvisioner)),
      ownersService_(std::move(ownersService)),
      runnerCtx_(std::move(runnerCtx)),
      sessionTLSProvider_(std::move(sessionTLSProvider)) {
  core_ = NewJobCreatorCore(cstore_, std::move(ca), std::move(passGetter), debugLogger_, *runnerCtx_);
}

ContainerAppProcessCreator::~ContainerAppProcessCreator() = default;

bool ContainerAppProcessCreator::CanCreate(const AppSpec& spec) {
  if (!spec.IsContainer || !spec.Mode.IsWorkerApp()) return false;
  for (AppMode m : kSupportedModes) {
    if (spec.Mode == m) return true;
  }
  return false;
}

Result<std::shared_ptr<Process>> ContainerAppProcessCreator::Create(const Context& ctx,
                                                                    std::shared_ptr<job::jogger::Logger> logger,
                                                                    const AppSpec& spec,
                                                                    const std::string& sharedSecret,
                                                                    const WorkerId& workerId,
                                                                    std::shared_ptr<util::CloseScope> scope,
                                                                    std::shared_ptr<events::PrescientEmitter>) {
  auto proc = create(ctx, logger, spec, sharedSecret, workerId, *scope);
  if (!proc && cerrors::IsRebuildError(proc.error())) {
    logger->Errorf("A rebuild error was returned but this bundle is containerized: %s", proc.error().Message());
    return Unexpected(errors::New("a rebuild error was returned but this bundle is containerized, skipping rebuild"));
  }
  return proc;
}

Status ContainerAppProcessCreator::setupContext(const Context& createCtx,
                                                const std::shared_ptr<job::jogger::Logger>& logger,
                                                const AppSpec& spec, const std::string& sharedSecret,
                                                const WorkerId& workerId, util::CloseScope& scope,
                                                const std::shared_ptr<commandContext>& slots) const {
  commandContext& b = *slots;
  auto cfg = config::Config();
  const bool k8s = runnerCtx_->Kubernetes();
  const auto& rc = runnerCtx_->ConfigValue;
  job::jogger::SimpleLogger& log = *logger;

  HY_TRY_ASSIGN(b.owners, ownersService_->NewOwnersForRuntime(spec.Id, spec.ContentRunAs, spec.EffectiveRunAs));
  b.Directories.Setup(*cfg, rc);
  const cap::Directories& dirs = b.Directories.Directories();
  HY_TRY(b.Manifest.Setup(spec.AppDir));
  HY_TRY(b.Bookmark.Setup(dirs, b.owners, spec.Id, spec.Mode, rc));
  HY_TRY(b.Cluster.Setup(rc->Cluster(), spec.ImageName));
  b.Working.Setup(spec, k8s, dirs, rc);
  b.MountedRuntime.Setup(cfg->Launcher.HalyardDir, cfg->Launcher.HalyardExtDir,
                         std::string(cap::kContainerRuntimeDir), cfg->Launcher.RuntimeProvidesHalyard);
  b.ContainerRuntime.Setup("", std::string(kContainerRuntimeLayerDir), false, rc);
  HY_TRY(b.R.Setup(spec.RVersion, "R"));
  HY_TRY(b.Python.Setup(spec.PyVersion, "python"));
  HY_TRY(b.Job.Setup(spec.Id, b.owners, dirs, rc));
  HY_TRY(b.JobSecret.Setup(cstore_, spec.Id, b.Job.Key(), scope));
  HY_TRY(b.AppData.Setup(*cfg, spec.AppGUID, b.owners, dirs, rc));
  static const auto finder = util::NewDefaultFinder();
  HY_TRY(b.Session.Setup(*runnerCtx_, finder));
  HY_TRY(b.Proxy.Setup(*runnerCtx_, finder));
  HY_TRY(b.Server.Setup(*runnerCtx_, cfg->Applications.ContentSessionTLS, finder));
  HY_TRY(b.Programmer.Setup(*keyProvisioner_, core_.contentSessionTokenCreator.get(), scope, spec.Id, spec.AppGUID,
                            b.Job.Key()));
  if (cfg->EarlyAccess.PersistentDataDirectories && !b.AppData.ContainerDir().empty()) {
    b.Programmer.Append("HALYARD_CONTENT_DATA_DIR", b.AppData.ContainerDir());
  }
  b.Programmer.SetSessionTokenFile(*cfg, b.Job.ContainerDir());

  auto [jobTag, tagErr] = appModeToJobTag(spec.Mode);
  if (tagErr) return Unexpected(*tagErr);
  b.tag = jobTag;

  // A server always has its key; a configuration without one has no
  // integration secrets to open either.
  cap::IntegrationEnvHelper integrations;
  if (cfg->Crypter() != nullptr) HY_TRY(integrations.Setup(*cfg, *cstore_, spec.AppGUID, *cfg->Crypter()));
  cap::EnvironmentValues sessionEnv;
  for (const auto& [name, value] : integrations.Values()) sessionEnv.push_back({name, value});
  HY_TRY(b.SSLCert.Setup(*sessionTLSProvider_));
  cap::ContentOTelHelper contentOTel;
  contentOTel.Setup(*cfg, cap::ContentOTelSetupInput{spec.AppGUID, false, ""});
  const cap::EnvironmentValues noR;
  sessionEnv = cap::Concat({&sessionEnv, &b.Programmer.Values(), b.R.Installation() ? &b.R.Values() : &noR,
                            &b.SSLCert.Values(), &contentOTel.Values()});

  // The standard input the image's entry point reads, by mode.
  const std::string modeName = apptypes::AppModeToString(spec.Mode);
  const int64_t reconnectMs = cfg->Client.ReconnectTimeout.Get().ns / 1'000'000;
  if (isPythonInputMode(spec.Mode)) {
    HY_TRY_ASSIGN(Duration maxBuild, computeMaxEnvironmentBuildDuration(*cfg, spec.SchedOpts.InitTimeout.Get()));
    if (b.Python.Installation() == nullptr) {
      return Unexpected(Errorf("cannot run %s content in a container without a Python version", modeName));
    }
    const manifest::Manifest& mf = *b.Manifest.Manifest();
    nlohmann::ordered_json input;
    input["HalyardDir"] = b.ContainerRuntime.ContainerDir();
    input["Version"] = project::Version();
    input["AppDir"] = b.Working.ContainerDir();
    input["EnvironmentManager"] = "none";
    input["BookmarkDir"] = b.Bookmark.ContainerDir();
    input["Host"] = b.Server.ListenHost();
    input["Port"] = b.Server.ListenPort();
    input["SharedSecret"] = sharedSecret;
    input["WorkerId"] = workerId;
    input["StickyWorkerCookie"] = mf.Environment.StickyWorkerCookie.AsBool(true);
    input["InstalledPythonVersion"] = b.Python.Installation()->Version().String();
    input["BundlePythonVersion"] = spec.PyVersion;
    input["Entrypoint"] = mf.EntryPoint();
    input["MaxEnvironmentBuildDuration"] = static_cast<int64_t>(maxBuild.ns / 1'000'000'000);
    input["StaticPageTemplates"] = util::JoinPath(b.ContainerRuntime.ContainerDir(), "python/templates");
    input["Prefix"] = pythonAppPrefix(spec);
    input["ServerAddress"] = cfg->Server.Address;
    input["AppMode"] = modeName;
    input["Reconnect"] = reconnectMs > 0;
    input["ReconnectMs"] = reconnectMs;
    input["DisabledProtocols"] = cfg->Applications.DisabledProtocols.Get();
    input["ErrorSanitization"] = cfg->Applications.BriscaErrorSanitization;
    try {
      b.StdinPython.encoded = input.dump();
    } catch (const nlohmann::json::exception& e) {
      return Unexpected(errors::New(e.what()));
    }
  } else if (spec.Mode == AppMode::Brisca || spec.Mode == AppMode::XdmBrisca || spec.Mode == AppMode::ScrivelBrisca ||
             spec.Mode == AppMode::API) {
    if (b.R.Installation() == nullptr) {
      return Unexpected(Errorf("cannot run %s content in a container without an R version", modeName));
    }
    if (spec.Mode == AppMode::API) {
      PipewrightAPIInput in;
      FillCommonRInput(in, sharedSecret, workerId);
      fillContainerRInput(in, b.ContainerRuntime, b.MountedRuntime, b.Server, b.R, b.Python);
      HY_TRY_ASSIGN(b.StdinR.encoded, util::EncodeDCFString(in));
    } else {
      HY_TRY(b.Protocol.Setup());
      BriscaInput in = NewBriscaInput(spec, sharedSecret, workerId);
      fillContainerRInput(in, b.ContainerRuntime, b.MountedRuntime, b.Server, b.R, b.Python);
      in.BookmarkDir = b.Bookmark.ContainerDir();
      in.TraceFlushReact = true;
      in.DisabledProtocols = b.Protocol.DisabledJSON();
      HY_TRY_ASSIGN(b.StdinR.encoded, util::EncodeDCFString(in));
    }
  } else {
    return Unexpected(Errorf("%s is not supported for containerized apps", modeName));
  }

  std::shared_ptr<const job::session::ListenHostPorter> proxyHP(slots, &b.Proxy);
  std::shared_ptr<const job::session::ListenHostPorter> serverHP(slots, &b.Server);
  HY_TRY_ASSIGN(auto proxyConfigurator, core_.proxyConfiguratorFactory->New(proxyHP, serverHP));

  cap::CommandSetupInput in;
  in.ctx = &createCtx;
  in.logger = &log;
  in.breadcrumbs = appspec::NewBreadcrumbsFromAppSpec(spec, b.Job.Key());
  in.sessionHostPorter = &b.Session;
  in.sessionWritesPIDs = b.Session.WritesPIDs();
  in.sessionKeyOnStdin = b.Session.KeyOnStdin();
  in.proxy = proxyConfigurator.get();
  in.encrypter = core_.encrypter.get();
  in.jobMountedDir = b.Job.ContainerDir();
  in.runtimeTargetDir = b.MountedRuntime.RuntimeDir();
  in.environmentJSON = spec.EnvironmentJson;
  in.prohibitedEnvironment = cfg->Applications.ProhibitedEnvironment;
  in.initialEnvironment = sessionEnv;
  in.commandStdin = encodesAsJSON(spec.Mode) ? b.StdinPython.encoded : b.StdinR.encoded;
  in.command = {std::string(kContainerEntryPoint)};
  HY_TRY(b.Command.Setup(in));

  b.Constraints = cap::ConstraintsFromSchedOpts(spec.SchedOpts, k8s);
  std::optional<store::UserRecord> owner;
  if (cfg->Launcher.KubernetesAttachAppOwnerLabel && spec.OwnerPrincipalId.Int64() != 0) {
    HY_TRY_ASSIGN(owner, store::GetUserRecordByPrincipalId(*cstore_, spec.OwnerPrincipalId));
  }
  b.Annotations.annotations = cap::JobAnnotations(rc->InteractiveContentAnnotations(), cfg->Server.Address);
  return b.Labels.Setup(spec, owner ? &*owner : nullptr, cfg->Server.NodeName, b.Job.Key(), b.tag, b.R.Version(),
                        b.Python.Version(), std::nullopt, std::nullopt, nullptr);
}

Result<std::shared_ptr<Process>> ContainerAppProcessCreator::create(const Context& ctx,
                                                                    const std::shared_ptr<job::jogger::Logger>& logger,
                                                                    const AppSpec& spec,
                                                                    const std::string& sharedSecret,
                                                                    const WorkerId& workerId,
                                                                    util::CloseScope& scope) const {
  otel::api::SpanStartOptions createOpts;
  createOpts.attributes = {StringAttr("creator.type", "container"), StringAttr("worker.id", workerId),
                           Int64Attr("content.id", spec.Id), StringAttr("content.guid", spec.AppGUID),
                           StringAttr("content.name", spec.ShortName)};
  auto [createCtx, createSpan] = WorkerTracer()->Start(ctx, "worker.process.create", createOpts);
  SpanEnd endCreate{createSpan};
  if (core_.encrypterErr) HY_TRY(recorded(*createSpan, Status(Unexpected(*core_.encrypterErr))));

  auto cfg = config::Config();
  auto b = std::make_shared<commandContext>();
  {
    auto [setupCtx, setupSpan] = WorkerTracer()->Start(createCtx, "worker.process.context.setup");
    SpanEnd endSetup{setupSpan};
    HY_TRY(recorded(*setupSpan, setupContext(createCtx, logger, spec, sharedSecret, workerId, scope, b)));
    setupSpan->SetAttributes(std::vector<otel::api::KeyValue>{
        StringAttr("job.key", b->Job.Key().String()), StringAttr("job.tag", b->tag), Int64Attr("content.id", spec.Id),
        StringAttr("content.guid", spec.AppGUID), StringAttr("worker.id", workerId),
        StringAttr("content.name", spec.ShortName)});
  }

  HelperRouter proxyRouter(b->Proxy), serverRouter(b->Server);
  const proxy::ContentRouter* router = nullptr;
  launcher::Job job;
  {
    auto [defineCtx, defineSpan] = WorkerTracer()->Start(createCtx, "worker.process.job.define");
    SpanEnd endDefine{defineSpan};
    HY_TRY_ASSIGN(router, recorded(*defineSpan, core_.contentRouterSelector->Select(&proxyRouter, &serverRouter)));
    cap::JobAssembly a;
    a.name = std::string(cap::jobnames::ContainerizedApplication);
    a.cluster = b->Cluster.Cluster();
    a.image = b->Cluster.Image();
    a.user = b->owners.ProcessUser.Name;
    a.runningAsCurrentUser = spec.RunningAsCurrentUser;
    a.workingDirectory = b->Working.ContainerDir();
    a.command = &b->Command;
    a.limits = b->Constraints.ResourceLimits();
    // The image holds the bundle: the runtime tools come first, then only
    // the job's own directories.
    a.runtimeMounts = b->MountedRuntime.Mounts();
    for (const cap::DirHelper* d : {static_cast<const cap::DirHelper*>(&b->Job), static_cast<const cap::DirHelper*>(&b->Bookmark),
                                    static_cast<const cap::DirHelper*>(&b->AppData)}) {
      if (d->NeedsMount()) a.runtimeMounts.push_back(d->Mount());
    }
    a.exposedPorts = router->ExposedPorts();
    a.exposedPorts.insert(a.exposedPorts.end(), b->Session.ExposedPorts().begin(), b->Session.ExposedPorts().end());
    a.labels = b->Labels.Labels();
    a.annotations = b->Annotations.annotations;
    if (!spec.ServiceAccountName.empty()) {
      a.serviceAccount = spec.ServiceAccountName;
      a.serviceAccountFields = spec.ServiceAccountLogFields();
      a.modeDescription = std::string(spec.Mode.Description());
      a.debugLogger = debugLogger_.get();
    }
    HY_TRY_ASSIGN(job, recorded(*defineSpan, cap::AssembleJob(a, launcher::NewMountsBuilder(cap::MountParams(*cfg),
                                                                                             logger))));
    // The content's environment travels sealed in the payload only.
    job.Environment.values = cap::EnvironmentValues{};
  }

  otel::api::SpanStartOptions startOpts;
  startOpts.attributes = {StringAttr("runtime.type", "container"), StringAttr("content.guid", spec.AppGUID),
                          StringAttr("job.key", b->Job.Key().String()), StringAttr("worker.id", workerId),
                          StringAttr("content.type", apptypes::AppModeToString(spec.Mode))};
  auto [startCtx, startSpan] = WorkerTracer()->Start(createCtx, "worker.process.startup", startOpts);
  SpanEnd endStart{startSpan};
  auto proc = core_.processFactory->NewProcess(router->HostPorter(), b->Session.HostPorter());
  return recorded(*startSpan,
                  proc->Start(startCtx, logger, spec.Id, spec.AppGUID, spec.VariantId, spec.BundleId, b->Job.Key(),
                              b->JobSecret.Secret(), job::jobtag::Tag(b->tag), job),
                  "error starting process");
}

std::shared_ptr<ContainerAppProcessCreator> NewContainerAppProcessCreator(
    std::shared_ptr<store::Store> cstore, std::shared_ptr<const util::crypt::CA> ca,
    std::shared_ptr<job::mounts::OwnersService> ownersService, std::shared_ptr<auth::passcache::PassGetter> passGetter,
    std::shared_ptr<apps::apikey::Provisioner> keyProvisioner, std::shared_ptr<zqlog::DebugLogger> debugLogger,
    std::shared_ptr<job::runners::Context> runnerCtx,
    std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider) {
  return std::make_shared<ContainerAppProcessCreator>(std::move(cstore), std::move(ca), std::move(ownersService),
                                                      std::move(passGetter), std::move(keyProvisioner),
                                                      std::move(debugLogger), std::move(runnerCtx),
                                                      std::move(sessionTLSProvider));
}

}  // namespace halyard::worker
