/*
 * Turns a saved model into a running TensorFlow Serving job. Create works in three traced phases:
 * it sets up the helpers, assembles the launcher job from them, and starts that job through the
 * core's process factory. One builder holds the helpers and is shared by all phases, and the order
 * of setup matters because later helpers take results from earlier ones. The first error ends the
 * run, so a job is started only from a complete definition.
 */
#include "worker/jobprocess/tensorflow_creator.h"

#include "auth/passcache/passcache.h"
#include "cerrors/cerrors.h"
#include "config/configuration.h"
#include "cruntime/environments.h"
#include "job/capabilities/assembly.h"
#include "job/capabilities/integration_env.h"
#include "job/runners/context.h"
#include "job/session/command.h"
#include "otel/api/tracer.h"
#include "project/project.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/ports.h"
#include "worker/proxy/router_selector.h"

namespace halyard::worker {
namespace {

namespace cap = job::capabilities;
using otel::api::Int64Attr;
using otel::api::StringAttr;

// Only the file name: Create joins it to the temp directory as the job sees it, so the socket
// lives in the job's own temp space.
constexpr std::string_view kGRPCSocketName = "tensorflow-serving-grpc-socket";

// The helpers of one Create, in the order the job is assembled from them.
struct tensorflowBuilder {
  cap::DirectoriesHelper Directories;
  cap::ClusterHelper Cluster;
  cap::AnnotationHelper Annotations;
  cap::EnvironmentPermissionsHelper EnvironmentPermissions;
  cap::RuntimeLabelHelper Labels;
  cap::ManifestHelper Manifest;
  cap::TensorFlowHelper TensorFlow;
  cap::ContentWorkingDirHelper Working;
  cap::TempDirHelper Temp;
  cap::HomeDirHelper Home;
  cap::JobDirHelper Job;
  cap::RuntimeDirsHelper Runtime;
  cap::RuntimeMaskingHelper Masking;
  cap::BaseEnvironmentHelper BaseEnvironment;
  cap::VolumeHelper Volumes;
  cap::AppDataDirHelper AppData;
  cap::SessionHelper Session;
  cap::ProxyHelper Proxy;
  cap::ServerHelper Server;
  cap::CommandHelper Command;
  cap::ResourceConstraintHelper Constraints;
  cap::TLSCertHelper TLSCert;
};

}  // namespace

// Create answers with this when TensorFlow is switched off in the configuration, before it has
// prepared anything.
Error NewTensorFlowUnavailableError() {
  return cerrors::NewDescriptiveError(
      403, "TensorFlow is not available or not configured on this Orvane Halyard server.", "");
}

TensorFlowProcessCreator::TensorFlowProcessCreator(
    std::shared_ptr<store::Store> cstore, std::shared_ptr<const util::crypt::CA> ca,
    std::shared_ptr<job::mounts::OwnersService> ownersService, std::shared_ptr<cruntime::Environments> environments,
    std::shared_ptr<zqlog::DebugLogger> debugLogger, std::shared_ptr<job::runners::Context> runnerCtx,
    std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider)
    : cstore_(std::move(cstore)),
      debugLogger_(std::move(debugLogger)),
      ownersService_(std::move(ownersService)),
      environments_(std::move(environments)),
      sessionTLSProvider_(std::move(sessionTLSProvider)),
      runnerCtx_(std::move(runnerCtx)) {
  // Built in the body from the members, because the parameters of the same kind were already moved
  // from in the initializer list. Only ca is still unmoved here. The runner context is
  // dereferenced, so it must not be null.
  core_ = NewJobCreatorCore(cstore_, std::move(ca), auth::passcache::NewNeverCacher(), debugLogger_, *runnerCtx_);
}

TensorFlowProcessCreator::~TensorFlowProcessCreator() = default;

// Both conditions count: a saved model that is marked as a container is turned down here as well.
bool TensorFlowProcessCreator::CanCreate(const AppSpec& spec) {
  return spec.Mode == apptypes::AppMode::TensorFlowSavedModel && !spec.IsContainer;
}

namespace {

// What the context-setup phase hands to the later phases.
struct tensorflowSetup {
  // Shared rather than held by value, because the listen porters made during setup point into it
  // and keep it alive.
  std::shared_ptr<tensorflowBuilder> b;
  // Empty when the content has no owner record; the helpers are then given a null pointer.
  std::optional<store::UserRecord> owner;
  std::string processUser;
  std::string tag;
};

}  // namespace

// Returns the started process, or the first error met on the way. The unnamed parameters are
// accepted for the interface and not used.
Result<std::shared_ptr<Process>> TensorFlowProcessCreator::Create(const Context& ctx,
                                                                  std::shared_ptr<job::jogger::Logger> logger,
                                                                  const AppSpec& spec, const std::string&,
                                                                  const WorkerId& workerId,
                                                                  std::shared_ptr<util::CloseScope> scope,
                                                                  std::shared_ptr<events::PrescientEmitter>) {
  auto [createCtx, createSpan] = StartCreateSpan(ctx, "tensorflow", workerId, spec);
  // The guard ends the span when Create returns, whichever of the many early returns is taken.
  SpanEnd endCreate{createSpan};

  auto cfg = config::Config();
  if (!cfg->TensorFlow.Enabled) {
    return RecordedOnSpan(*createSpan, Result<std::shared_ptr<Process>>(Unexpected(NewTensorFlowUnavailableError())));
  }
  // An encrypter error that the core has kept since construction comes out here, before the
  // encrypter is used for the command.
  if (core_.encrypterErr) return Unexpected(*core_.encrypterErr);
  // Read once and handed to the helpers, so that they all lay out paths and mounts for the same
  // kind of back end.
  const bool k8s = runnerCtx_->Kubernetes();
  const auto& rc = runnerCtx_->ConfigValue;
  job::jogger::SimpleLogger& log = *logger;

  auto setupPair = WorkerTracer()->Start(createCtx, "worker.process.context.setup");
  SpanEnd endSetup{setupPair.second};
  // A lambda, so that each HY_TRY inside leaves only this phase. Its single result can then be
  // recorded on the setup span before Create itself returns.
  auto contextSetup = [&]() -> Result<tensorflowSetup> {
    tensorflowSetup out;
    out.b = std::make_shared<tensorflowBuilder>();
    tensorflowBuilder& b = *out.b;
    HY_TRY_ASSIGN(auto owners, ownersService_->NewOwnersForRuntime(spec.Id, spec.ContentRunAs, spec.EffectiveRunAs));
    out.processUser = owners.ProcessUser.Name;
    b.Directories.Setup(*cfg, rc);
    const cap::Directories& dirs = b.Directories.Directories();
    HY_TRY(cap::BundleDirExists(log, spec.AppDir));
    // Picks the environment that the permission check, the TensorFlow lookup, the volumes and the
    // command all rely on, so it has to come before them.
    HY_TRY(b.Cluster.Setup(log, *environments_, rc->Cluster(), spec.ClusterName, spec.EnvironmentGuid));
    const cruntime::EnvironmentPtr& env = b.Cluster.Environment();
    HY_TRY_ASSIGN(out.owner, ContentOwner(*cfg, *cstore_, spec));
    // Points into out.owner, so it is meant for use within this phase only. Null stands for
    // content without an owner.
    const store::UserRecord* ownerPtr = out.owner ? &*out.owner : nullptr;
    HY_TRY(b.EnvironmentPermissions.Setup(*cstore_, log, env->Identifier(), ownerPtr, false));
    HY_TRY(b.Manifest.Setup(spec.AppDir));
    HY_TRY(b.TensorFlow.Setup(log, *env));
    b.Working.Setup(spec, k8s, dirs, rc);
    // Comes before the home directory, whose setup takes this helper as input.
    HY_TRY(b.Temp.Setup(k8s, owners, *scope, rc));
    HY_TRY(b.Home.Setup(k8s, owners, b.Temp, rc));
    b.Runtime.Setup(cfg->Launcher.HalyardDir, cfg->Launcher.HalyardExtDir, cfg->Launcher.HalyardDir,
                    cfg->Launcher.RuntimeProvidesHalyard);
    b.Masking.Setup(k8s);
    HY_TRY(b.Job.Setup(spec.Id, owners, dirs, rc));
    HY_TRY(b.AppData.Setup(*cfg, spec.AppGUID, owners, dirs, rc));
    // Created on the first call and shared by all later ones, so the session, proxy and server
    // helpers of every job draw on the same finder.
    static const auto finder = util::NewDefaultFinder();
    HY_TRY(b.Session.Setup(*runnerCtx_, finder));
    HY_TRY(b.Proxy.Setup(*runnerCtx_, finder));
    HY_TRY(b.Server.Setup(*runnerCtx_, cfg->Applications.ContentSessionTLS, finder));
    HY_TRY(b.BaseEnvironment.Setup(k8s));
    b.Volumes = cap::VolumeHelper(cfg, std::make_shared<EnvironmentVolumes>(env));
    // The tag follows from the app mode alone. It labels the job here and later becomes the tag
    // under which the running process is counted.
    auto [tag, tagErr] = appModeToJobTag(spec.Mode);
    if (tagErr) return Unexpected(*tagErr);
    out.tag = tag;

    // The product's identity only: a model gets no key and no token.
    cap::ProgrammerHelper product;
    const std::string productName = project::EngineEdition() ? "" : "HALYARD";
    product.Append("KELBROOK_PRODUCT", productName);
    product.Append("ORVANE_PRODUCT", productName);
    cap::IntegrationEnvHelper integrations;
    // Setup dereferences the crypter, so it is skipped when the configuration has none.
    if (cfg->Crypter() != nullptr) HY_TRY(integrations.Setup(*cfg, *cstore_, spec.AppGUID, *cfg->Crypter()));
    HY_TRY(b.TLSCert.Setup(*sessionTLSProvider_));
    cap::EnvironmentValues sessionEnv =
        cap::InitialEnvironment(b.BaseEnvironment, product, {}, integrations.Values(), &b.TLSCert);

    // Shares ownership of the whole builder while pointing at one member. Whoever keeps this
    // pointer keeps all helpers alive, and no separate delete is tried on the member.
    std::shared_ptr<const job::session::ListenHostPorter> proxyHP(out.b, &b.Proxy);
    std::shared_ptr<const job::session::ListenHostPorter> serverHP(out.b, &b.Server);
    HY_TRY_ASSIGN(auto proxyConfigurator, core_.proxyConfiguratorFactory->New(proxyHP, serverHP));

    cap::CommandSetupInput in =
        SessionCommandInput(createCtx, log, spec, b, proxyConfigurator.get(), core_.encrypter.get(),
                            cfg->Applications.ProhibitedEnvironment, *env, sessionEnv);
    // The paths are those inside the job, not on the host. Port 0 turns off gRPC over TCP, which
    // leaves gRPC to the socket: a temp directory of "/tmp" gives
    // "/tmp/tensorflow-serving-grpc-socket". REST uses the port the server helper chose, so 8501
    // would become "--rest_api_port=8501". The working, temp and server helpers must therefore be
    // set up by now.
    in.command = {b.TensorFlow.Installation()->Executable(), "--model_base_path=" + b.Working.ContainerDir(),
                  "--port=0",
                  "--grpc_socket_path=" + util::JoinPath(b.Temp.ContainerDir(), std::string(kGRPCSocketName)),
                  Sprintf("--rest_api_port=%d", b.Server.ListenPort())};
    HY_TRY(b.Command.Setup(in));

    b.Constraints = cap::ConstraintsFromSchedOpts(spec.SchedOpts, k8s);
    b.Annotations.annotations = cap::JobAnnotations(rc->InteractiveContentAnnotations(), cfg->Server.Address);
    // Near the end of the phase because it needs the job key, the tag and the TensorFlow version
    // found by the steps above.
    HY_TRY(b.Labels.Setup(spec, ownerPtr, cfg->Server.NodeName, b.Job.Key(), tag, std::nullopt, std::nullopt,
                          std::nullopt, b.TensorFlow.Version(), nullptr));
    return out;
  };
  // The error is recorded on the span first, and then the macro returns it from Create.
  HY_TRY_ASSIGN(tensorflowSetup set, RecordedOnSpan(*setupPair.second, contextSetup()));
  tensorflowBuilder& b = *set.b;
  // Waits for a successful setup, since the job key does not exist before it, and precedes End,
  // since an ended span takes no more attributes.
  SetContextSetupAttributes(*setupPair.second, b.Job.Key(), set.tag, spec, workerId);
  // Ended by hand so that the span covers setup alone and not the phases after it. Clearing the
  // guard keeps it from ending the span a second time on return.
  setupPair.second->End();
  endSetup.span.reset();

  auto definePair = WorkerTracer()->Start(createCtx, "worker.process.job.define");
  SpanEnd endDefine{definePair.second};
  // Filled in by the define phase and read again at the start, so it is declared outside the
  // lambda.
  const proxy::ContentRouter* router = nullptr;
  // The selector gets the addresses of these two, and the chosen router is used after the lambda
  // is done. They have to live as long as Create runs.
  HelperRouter proxyRouter(b.Proxy), serverRouter(b.Server);
  auto defineJob = [&]() -> Result<launcher::Job> {
    const cruntime::EnvironmentPtr& env = b.Cluster.Environment();
    HY_TRY_ASSIGN(auto volumes, b.Volumes.Mounts());
    HY_TRY_ASSIGN(router, core_.contentRouterSelector->Select(&proxyRouter, &serverRouter));
    cap::JobAssembly a;
    a.name = std::string(cap::jobnames::TensorFlowModelAPI);
    a.cluster = env->Cluster();
    a.image = env->Name();
    a.user = set.processUser;
    a.workingDirectory = b.Working.ContainerDir();
    // The assembly takes pointers to the command and to the mounted helpers, not copies, so the
    // builder has to stay unchanged until AssembleJob has returned.
    a.command = &b.Command;
    a.limits = b.Constraints.ResourceLimits();
    a.dirMounts = {{&b.Working, false}, {&b.Job, false}, {&b.Temp, false}, {&b.Home, false}, {&b.AppData, false}};
    a.runtimeMounts = b.Runtime.Mounts();
    a.maskingMounts = b.Masking.Mounts();
    a.volumeMounts = volumes;
    // The job exposes the ports of the chosen router and those of the session helper together: one
    // of each makes two.
    a.exposedPorts = router->ExposedPorts();
    a.exposedPorts.insert(a.exposedPorts.end(), b.Session.ExposedPorts().begin(), b.Session.ExposedPorts().end());
    a.homeDir = b.Home.ContainerDir();
    a.tempDir = b.Temp.ContainerDir();
    cap::ContentOTelHelper contentOTel;
    contentOTel.Setup(*cfg, cap::ContentOTelSetupInput{spec.AppGUID, false, ""});
    a.plainEnvironment = contentOTel.Values();
    a.labels = b.Labels.Labels();
    a.annotations = b.Annotations.annotations;
    // The four service account fields are set together or not at all; without a name they keep
    // their defaults.
    if (!spec.ServiceAccountName.empty()) {
      a.serviceAccount = spec.ServiceAccountName;
      a.serviceAccountFields = spec.ServiceAccountLogFields();
      a.modeDescription = std::string(spec.Mode.Description());
      a.debugLogger = debugLogger_.get();
    }
    return cap::AssembleJob(a, launcher::NewMountsBuilder(cap::MountParams(*cfg), logger));
  };
  // As with setup, a failure is recorded on the phase's span before it ends Create, so the start
  // below always has a finished job.
  HY_TRY_ASSIGN(launcher::Job job, RecordedOnSpan(*definePair.second, defineJob()));
  definePair.second->End();
  endDefine.span.reset();

  otel::api::SpanStartOptions startOpts;
  startOpts.attributes = {StringAttr("runtime.type", "tensorflow"), StringAttr("content.guid", spec.AppGUID),
                          StringAttr("job.key", b.Job.Key().String()), StringAttr("worker.id", workerId),
                          StringAttr("content.type", "tensorflow-saved-model")};
  auto [startCtx, startSpan] = WorkerTracer()->Start(createCtx, "worker.process.startup", startOpts);
  SpanEnd endStart{startSpan};
  // The router chosen while defining the job says where the server is reached, so the address
  // dialled later matches the ports exposed above. The session helper supplies the porter for the
  // pings.
  auto proc = core_.processFactory->NewProcess(router->HostPorter(), b.Session.HostPorter());
  // No job secret: a model has no use for one.
  return RecordedOnSpan(*startSpan,
                        proc->Start(startCtx, logger, spec.Id, spec.AppGUID, spec.VariantId, spec.BundleId,
                                    b.Job.Key(), store::storetypes::JobSecret(), job::jobtag::Tag(set.tag), job),
                        "error starting process");
}

// Passes everything on by move, so the creator takes over the caller's references without copying
// them.
std::shared_ptr<TensorFlowProcessCreator> NewTensorFlowProcessCreator(
    std::shared_ptr<store::Store> cstore, std::shared_ptr<const util::crypt::CA> ca,
    std::shared_ptr<job::mounts::OwnersService> ownersService, std::shared_ptr<cruntime::Environments> environments,
    std::shared_ptr<zqlog::DebugLogger> debugLogger, std::shared_ptr<job::runners::Context> runnerCtx,
    std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider) {
  return std::make_shared<TensorFlowProcessCreator>(std::move(cstore), std::move(ca), std::move(ownersService),
                                                    std::move(environments), std::move(debugLogger),
                                                    std::move(runnerCtx), std::move(sessionTLSProvider));
}

}  // namespace halyard::worker
