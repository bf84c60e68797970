#include "worker/jobprocess/r_job.h"

#include "apps/apikey/provisioner.h"
#include "auth/jwt/tokens.h"
#include "cerrors/cerrors.h"
#include "config/configuration.h"
#include "cruntime/environments.h"
#include "job/capabilities/assembly.h"
#include "job/capabilities/integration_env.h"
#include "job/runners/context.h"
#include "job/session/command.h"
#include "job/session/payload.h"
#include "job/session/token_refresher.h"
#include "otel/api/tracer.h"
#include "project/project.h"
#include "store/users.h"
#include "util/fmt.h"
#include "util/filepath.h"
#include "util/ports.h"
#include "worker/jobprocess/job_parts.h"
#include "worker/proxy/router_selector.h"

namespace halyard::worker {
namespace {

namespace cap = job::capabilities;
using otel::api::Int64Attr;
using otel::api::StringAttr;

}  // namespace

Error NewRUnavailableError() {
  return cerrors::NewDescriptiveError(403, "R is not available or not configured on this Orvane Halyard server.", "");
}

Status CheckRAvailable() {
  if (!config::Config()->R.Enabled) return Unexpected(NewRUnavailableError());
  return Ok();
}

RJobAssembler::RJobAssembler(std::shared_ptr<store::Store> cstore, std::shared_ptr<const util::crypt::CA> ca,
                             std::shared_ptr<job::mounts::OwnersService> ownersService,
                             std::shared_ptr<auth::passcache::PassGetter> passGetter,
                             std::shared_ptr<apps::apikey::Provisioner> keyProvisioner,
                             std::shared_ptr<cruntime::Environments> environments,
                             std::shared_ptr<zqlog::DebugLogger> debugLogger,
                             std::shared_ptr<job::runners::Context> runnerCtx,
                             std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider)
    : cstore_(std::move(cstore)),
      keyProvisioner_(std::move(keyProvisioner)),
      debugLogger_(std::move(debugLogger)),
      ownersService_(std::move(ownersService)),
      environments_(std::move(environments)),
      sessionTLSProvider_(std::move(sessionTLSProvider)),
      runnerCtx_(std::move(runnerCtx)) {
  core_ = NewJobCreatorCore(cstore_, std::move(ca), std::move(passGetter), debugLogger_, *runnerCtx_);
}

RJobAssembler::~RJobAssembler() = default;

Status RJobAssembler::setupContext(const Context& createCtx, std::shared_ptr<job::jogger::Logger> logger,
                                   const AppSpec& spec, util::CloseScope& scope, const RJobFamily& family,
                                   const RJobInput& input, const std::shared_ptr<RCommandContext>& slots,
                                   job::mounts::Owners& owners, std::string& tag,
                                   std::optional<store::UserRecord>& owner) const {
  RCommandContext& b = *slots;
  auto cfg = config::Config();
  const bool k8s = runnerCtx_->Kubernetes();
  const auto& rc = runnerCtx_->ConfigValue;
  job::jogger::SimpleLogger& log = *logger;

  HY_TRY_ASSIGN(owners, ownersService_->NewOwnersForRuntime(spec.Id, spec.ContentRunAs, spec.EffectiveRunAs));
  b.Directories.Setup(*cfg, rc);
  const cap::Directories& dirs = b.Directories.Directories();
  HY_TRY(cap::BundleDirExists(log, spec.AppDir));
  HY_TRY(b.Cluster.Setup(log, *environments_, rc->Cluster(), spec.ClusterName, spec.EnvironmentGuid));
  const cruntime::EnvironmentPtr& env = b.Cluster.Environment();
  HY_TRY_ASSIGN(owner, ContentOwner(*cfg, *cstore_, spec));
  const store::UserRecord* ownerPtr = owner ? &*owner : nullptr;
  HY_TRY(b.EnvironmentPermissions.Setup(*cstore_, log, env->Identifier(), ownerPtr, false));
  HY_TRY(b.Manifest.Setup(spec.AppDir));
  HY_TRY(b.EnvManagerR.Setup(spec.REnvironmentManagement));
  static const manifest::Manifest noManifest;
  const manifest::Manifest* mf = b.Manifest.Manifest() ? &*b.Manifest.Manifest() : nullptr;
  HY_TRY(b.R.Setup(log, *env, mf, spec.RVersion, dirs, spec.REnvironmentManagement, rc));
  HY_TRY(b.Python.Setup(log, *env, mf != nullptr ? *mf : noManifest, spec.PyVersion, dirs,
                        spec.PyEnvironmentManagement, rc));
  b.Working.Setup(spec, k8s, dirs, rc);
  if (family.interactive) {
    HY_TRY(b.Bookmark.Setup(dirs, owners, spec.Id, spec.Mode, rc));
    HY_TRY(b.Protocol.Setup());
  }
  HY_TRY(b.Temp.Setup(k8s, owners, scope, rc));
  HY_TRY(b.Home.Setup(k8s, owners, b.Temp, rc));
  b.Runtime.Setup(cfg->Launcher.HalyardDir, cfg->Launcher.HalyardExtDir, cfg->Launcher.HalyardDir,
                  cfg->Launcher.RuntimeProvidesHalyard);
  b.Masking.Setup(k8s);
  HY_TRY(b.Job.Setup(spec.Id, owners, dirs, rc));
  HY_TRY(b.JobSecret.Setup(cstore_, spec.Id, b.Job.Key(), scope));
  HY_TRY(b.AppData.Setup(*cfg, spec.AppGUID, owners, dirs, rc));
  static const auto finder = util::NewDefaultFinder();
  HY_TRY(b.Session.Setup(*runnerCtx_, finder));
  HY_TRY(b.Proxy.Setup(*runnerCtx_, finder));
  HY_TRY(b.Server.Setup(*runnerCtx_, cfg->Applications.ContentSessionTLS, finder));
  HY_TRY(b.BaseEnvironment.Setup(k8s));
  b.Volumes = cap::VolumeHelper(cfg, std::make_shared<EnvironmentVolumes>(env));
  HY_TRY(b.Programmer.Setup(*keyProvisioner_, core_.contentSessionTokenCreator.get(), scope, spec.Id, spec.AppGUID,
                            b.Job.Key()));
  if (!project::EngineEdition() && cfg->EarlyAccess.PersistentDataDirectories && !b.AppData.ContainerDir().empty()) {
    b.Programmer.Append("HALYARD_CONTENT_DATA_DIR", b.AppData.ContainerDir());
  }
  b.Programmer.SetSessionTokenFile(*cfg, b.Job.ContainerDir());

  auto [jobTag, tagErr] = appModeToJobTag(spec.Mode);
  if (tagErr) return Unexpected(*tagErr);
  tag = jobTag;

  if (b.Python.Installation() != nullptr) HY_TRY(b.EnvManagerPy.Setup(spec.PyEnvironmentManagement));
  HY_TRY_ASSIGN(b.Stdin.encoded, input(b));

  // A server always has its key; a configuration without one has no
  // integration secrets to open either.
  cap::IntegrationEnvHelper integrations;
  if (cfg->Crypter() != nullptr) HY_TRY(integrations.Setup(*cfg, *cstore_, spec.AppGUID, *cfg->Crypter()));
  HY_TRY(b.TLSCert.Setup(*sessionTLSProvider_));
  cap::EnvironmentValues sessionEnv =
      cap::InitialEnvironment(b.BaseEnvironment, b.Programmer, b.R.Values(), integrations.Values(), &b.TLSCert);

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
  in.runtimeTargetDir = b.Runtime.RuntimeDir();
  in.environmentJSON = spec.EnvironmentJson;
  in.prohibitedEnvironment = cfg->Applications.ProhibitedEnvironment;
  in.initialEnvironment = sessionEnv;
  in.supervisor = env->Supervisor();
  in.commandStdin = b.Stdin.encoded;
  in.command = {b.R.Installation()->Executable(), "--no-save", "-s", "-f",
                util::JoinPath(b.Runtime.RuntimeDir(), std::string(family.script))};
  HY_TRY(b.Command.Setup(in));

  b.Constraints = cap::ConstraintsFromSchedOpts(spec.SchedOpts, k8s);
  b.Annotations.annotations = cap::JobAnnotations(rc->InteractiveContentAnnotations(), cfg->Server.Address);
  const cap::OptionalVersion py =
      b.Python.Installation() != nullptr ? b.Python.Version() : cap::OptionalVersion(std::nullopt);
  return b.Labels.Setup(spec, ownerPtr, cfg->Server.NodeName, b.Job.Key(), tag, b.R.Version(), py, std::nullopt,
                        std::nullopt, nullptr);
}

Result<std::shared_ptr<Process>> RJobAssembler::Create(const Context& ctx, std::shared_ptr<job::jogger::Logger> logger,
                                                       const AppSpec& spec, const WorkerId& workerId,
                                                       std::shared_ptr<util::CloseScope> scope,
                                                       const RJobFamily& family, const RJobInput& input) const {
  otel::api::SpanStartOptions createOpts;
  createOpts.attributes = {StringAttr("creator.type", std::string(family.creatorType)),
                           StringAttr("worker.id", workerId), Int64Attr("content.id", spec.Id),
                           StringAttr("content.guid", spec.AppGUID), StringAttr("content.name", spec.ShortName)};
  auto [createCtx, createSpan] = WorkerTracer()->Start(ctx, "worker.process.create", createOpts);
  SpanEnd endCreate{createSpan};
  if (family.check != nullptr) HY_TRY(recorded(*createSpan, family.check()));
  if (core_.encrypterErr) HY_TRY(recorded(*createSpan, Status(Unexpected(*core_.encrypterErr))));

  auto cfg = config::Config();
  auto b = std::make_shared<RCommandContext>();
  job::mounts::Owners owners;
  std::string tag;
  std::optional<store::UserRecord> owner;
  {
    auto [setupCtx, setupSpan] = WorkerTracer()->Start(createCtx, "worker.process.context.setup");
    SpanEnd endSetup{setupSpan};
    HY_TRY(recorded(*setupSpan, setupContext(createCtx, logger, spec, *scope, family, input, b, owners, tag, owner)));
    setupSpan->SetAttributes(std::vector<otel::api::KeyValue>{
        StringAttr("job.key", b->Job.Key().String()), StringAttr("job.tag", tag), Int64Attr("content.id", spec.Id),
        StringAttr("content.guid", spec.AppGUID), StringAttr("worker.id", workerId),
        StringAttr("content.name", spec.ShortName)});
  }

  HelperRouter proxyRouter(b->Proxy), serverRouter(b->Server);
  const proxy::ContentRouter* router = nullptr;
  launcher::Job job;
  {
    auto [defineCtx, defineSpan] = WorkerTracer()->Start(createCtx, "worker.process.job.define");
    SpanEnd endDefine{defineSpan};
    HY_TRY_ASSIGN(auto volumes, recorded(*defineSpan, b->Volumes.Mounts()));
    HY_TRY_ASSIGN(router, recorded(*defineSpan, core_.contentRouterSelector->Select(&proxyRouter, &serverRouter)));
    const cruntime::EnvironmentPtr& env = b->Cluster.Environment();
    cap::JobAssembly a;
    a.name = std::string(family.jobName);
    a.cluster = env->Cluster();
    a.image = env->Name();
    a.user = owners.ProcessUser.Name;
    a.runningAsCurrentUser = family.interactive && spec.RunningAsCurrentUser;
    a.workingDirectory = b->Working.ContainerDir();
    a.command = &b->Command;
    a.limits = b->Constraints.ResourceLimits();
    a.dirMounts = {{&b->Working, false},      {&b->Job, false},         {family.interactive ? &b->Bookmark : nullptr, false},
                   {&b->Python.Cache, true},  {&b->R.Cache, true},      {&b->R.Library, true},
                   {&b->Temp, false},         {&b->Home, false},        {&b->AppData, false}};
    a.runtimeMounts = b->Runtime.Mounts();
    a.maskingMounts = b->Masking.Mounts();
    a.volumeMounts = volumes;
    a.exposedPorts = router->ExposedPorts();
    a.exposedPorts.insert(a.exposedPorts.end(), b->Session.ExposedPorts().begin(), b->Session.ExposedPorts().end());
    a.homeDir = b->Home.ContainerDir();
    a.tempDir = b->Temp.ContainerDir();
    cap::ContentOTelHelper contentOTel;
    contentOTel.Setup(*cfg, family.interactive
                                ? cap::ContentOTelSetupInput{spec.AppGUID, spec.TraceCollectionEnabled,
                                                             b->Job.ContainerDir()}
                                : cap::ContentOTelSetupInput{spec.AppGUID, false, ""});
    a.plainEnvironment = contentOTel.Values();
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
  }

  otel::api::SpanStartOptions startOpts;
  startOpts.attributes = {StringAttr("runtime.type", std::string(family.runtimeType)),
                          StringAttr("content.guid", spec.AppGUID), StringAttr("job.key", b->Job.Key().String()),
                          StringAttr("worker.id", workerId),
                          StringAttr("content.type", apptypes::AppModeToString(spec.Mode))};
  auto [startCtx, startSpan] = WorkerTracer()->Start(createCtx, "worker.process.startup", startOpts);
  SpanEnd endStart{startSpan};
  auto proc = core_.processFactory->NewProcess(router->HostPorter(), b->Session.HostPorter());
  return recorded(*startSpan,
                  proc->Start(startCtx, logger, spec.Id, spec.AppGUID, spec.VariantId, spec.BundleId, b->Job.Key(),
                              b->JobSecret.Secret(), job::jobtag::Tag(tag), job),
                  "error starting process");
}

}  // namespace halyard::worker
