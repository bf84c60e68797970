/*
 * Builds and starts the R process in which a document's parameters are configured. Create fills a
 * set of helpers, derives an input record, an environment and a command from them, assembles a
 * launcher job and hands it to the process factory. The helpers feed one another, so their order
 * matters: output directory before overrides, temp before home, server address before input
 * record. Cleanup is registered on the caller's scope, which Create itself does not release. The
 * proxy and the R server are both prepared, and a single router choice decides which of them
 * receives forwarded traffic.
 */
#include "reports/configure_creator.h"

#include "auth/passcache/passcache.h"
#include "config/configuration.h"
#include "cruntime/environments.h"
#include "job/capabilities/assembly.h"
#include "job/runners/context.h"
#include "job/session/command.h"
#include "job/session/payload.h"
#include "project/project.h"
#include "reports/overrides.h"
#include "reports/render_dirs.h"
#include "util/dcf.h"
#include "util/filepath.h"
#include "util/nlohmann_json.h"
#include "util/ports.h"
#include "worker/jobprocess/job_parts.h"

namespace halyard::reports {

namespace {

namespace cap = job::capabilities;

// The configuration job never runs as the visitor, so it has no password
// to ask for; nothing is cached either.
class noPasswords final : public auth::passcache::PassGetter {
 public:
  // Fails for whatever name is asked, so a code path that needs a password ends in
  // PasswordNotFound instead of waiting for one.
  Result<std::string> Get(std::string_view) override { return Unexpected(auth::passcache::PasswordNotFound); }
};

// The helpers of one configuration process, in the order Create fills them.
struct parameterConfigurationCommandContext {
  cap::BaseCommandContext Base;
  cap::EnvironmentPermissionsHelper EnvironmentPermissions;
  cap::RHelper R;
  cap::EnvironmentManagerRHelper EnvManagerR;
  // File name of the document to configure, "index.Xdm" unless the manifest names a primary one.
  std::string Prosedown;
  cap::ProtocolHelper Protocol;
  cap::ContentWorkingDirHelper Working;
  VariantOutputDirHelper Output;
  OverridesHelper Overrides;
  cap::JobDirHelper Job;
  // The DCF-encoded input record. It is filled only after the helpers above, since it quotes their
  // paths and versions, and the server's address as well.
  std::string Stdin;
  // Set up together with Server on each run, although the router later picks just one of the two.
  cap::ProxyHelper Proxy;
  cap::ServerHelper Server;
  cap::TLSCertHelper TLSCert;
};

// Holds the long-lived services and makes a fresh helper context per Create call, so two processes
// share no per-process state through this object.
class parameterConfigurationProcessCreator final : public worker::ProcessCreator {
 public:
  // store and debugLogger are copied into members because the constructor body still moves the
  // parameters into the core. runnerCtx is already moved by then, so the body reads runnerCtx_
  // instead; it must not be null, as it is dereferenced there.
  parameterConfigurationProcessCreator(std::shared_ptr<store::Store> store, std::shared_ptr<const util::crypt::CA> ca,
                                       std::shared_ptr<job::mounts::OwnersService> ownersService,
                                       std::shared_ptr<cruntime::Environments> environments,
                                       std::shared_ptr<job::runners::Context> runnerCtx,
                                       std::shared_ptr<zqlog::DebugLogger> debugLogger,
                                       std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider)
      : store_(store),
        ownersService_(std::move(ownersService)),
        environments_(std::move(environments)),
        launcherJobsDebugLogger_(debugLogger),
        runnerCtx_(std::move(runnerCtx)),
        sessionTLSProvider_(std::move(sessionTLSProvider)) {
    core_ = worker::NewJobCreatorCore(std::move(store), std::move(ca), std::make_shared<noPasswords>(),
                                      std::move(debugLogger), *runnerCtx_);
  }

  // Claims a spec only when both conditions hold: a configuration request inside a container is
  // declined, and so is an ordinary run of a parameterised document.
  bool CanCreate(const worker::AppSpec& spec) override { return spec.ConfigureParameters && !spec.IsContainer; }

  Result<std::shared_ptr<worker::Process>> Create(const Context& ctx, std::shared_ptr<job::jogger::Logger> logger,
                                                  const worker::AppSpec& spec, const std::string& sharedSecret,
                                                  const worker::WorkerId& workerId,
                                                  std::shared_ptr<util::CloseScope> scope,
                                                  std::shared_ptr<metrics::events::PrescientEmitter>) override;

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<job::mounts::OwnersService> ownersService_;
  std::shared_ptr<cruntime::Environments> environments_;
  // Reaches the job assembly only when the content names a service account.
  std::shared_ptr<zqlog::DebugLogger> launcherJobsDebugLogger_;
  std::shared_ptr<job::runners::Context> runnerCtx_;
  std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider_;
  // Supplies the encrypter, the proxy configurator factory, the router selector and the process
  // factory. An encrypter failure at construction is kept in it and reported by Create.
  worker::JobCreatorCore core_;
};

Result<std::shared_ptr<worker::Process>> parameterConfigurationProcessCreator::Create(
    const Context& ctx, std::shared_ptr<job::jogger::Logger> logger, const worker::AppSpec& spec,
    const std::string& sharedSecret, const worker::WorkerId& workerId, std::shared_ptr<util::CloseScope> scope,
    std::shared_ptr<metrics::events::PrescientEmitter>) {
  // Checked before any helper runs, so without an encrypter nothing is put on disk or registered
  // on the scope.
  if (core_.encrypterErr) return Unexpected(*core_.encrypterErr);
  // One configuration object is held for the whole call, so the settings read below come from the
  // same configuration even if another is installed meanwhile.
  auto cfg = config::Config();
  job::runners::Context& rctx = *runnerCtx_;
  const auto& rc = rctx.ConfigValue;
  const bool k8s = rctx.Kubernetes();
  job::jogger::SimpleLogger& log = *logger;
  // Shared rather than local because the pointers handed to the proxy configurator factory further
  // down must keep the helpers alive.
  auto slots = std::make_shared<parameterConfigurationCommandContext>();
  parameterConfigurationCommandContext& b = *slots;
  cap::BaseCommandContext& base = b.Base;

  HY_TRY_ASSIGN(job::mounts::Owners owners,
                ownersService_->NewOwnersForRuntime(spec.Id, spec.ContentRunAs, spec.EffectiveRunAs));
  base.Directories.Setup(*cfg, rc);
  const cap::Directories& dirs = base.Directories.Directories();
  HY_TRY(cap::BundleDirExists(log, spec.AppDir));
  HY_TRY(base.Cluster.Setup(log, *environments_, rc->Cluster(), spec.ClusterName, spec.EnvironmentGuid));
  const cruntime::EnvironmentPtr& env = base.Cluster.Environment();
  HY_TRY_ASSIGN(std::optional<store::UserRecord> owner, worker::ContentOwner(*cfg, *store_, spec));
  // Points into the local optional and is null when the content has no owner, so it is valid only
  // inside this call.
  const store::UserRecord* ownerPtr = owner ? &*owner : nullptr;
  HY_TRY(b.EnvironmentPermissions.Setup(*store_, log, env->Identifier(), ownerPtr, false));
  HY_TRY(base.Manifest.Setup(spec.AppDir));
  // Stands in when the bundle has no manifest, so the code below can read mf without a null check;
  // its empty primary document then leads to the default name.
  static const manifest::Manifest noManifest;
  const manifest::Manifest& mf = base.Manifest.Manifest() ? *base.Manifest.Manifest() : noManifest;
  HY_TRY(b.EnvManagerR.Setup(spec.REnvironmentManagement));
  HY_TRY(b.R.Setup(log, *env, &mf, spec.RVersion, dirs, spec.REnvironmentManagement, rc));
  // A manifest that names "weekly.Xdm" yields that name; an empty one yields "index.Xdm".
  b.Prosedown = mf.PrimaryXdm().empty() ? "index.Xdm" : mf.PrimaryXdm();
  HY_TRY(b.Output.Setup(spec.Id, spec.VariantId.Int64(), owners, *scope, dirs, rc));
  // Needs the directory that Output.Setup has just made, and must register its import after that
  // directory's own cleanup.
  HY_TRY(b.Overrides.Setup(*scope, spec.VariantId.Int64(), b.Output.LocalDir(), owners));
  b.Working.Setup(spec, k8s, dirs, rc);
  HY_TRY(b.Protocol.Setup());
  HY_TRY(base.Temp.Setup(k8s, owners, *scope, rc));
  // Takes the temp helper as input, so Temp has to be set up first.
  HY_TRY(base.Home.Setup(k8s, owners, base.Temp, rc));
  base.Runtime.Setup(cfg->Launcher.HalyardDir, cfg->Launcher.HalyardExtDir, cfg->Launcher.HalyardDir,
                     cfg->Launcher.RuntimeProvidesHalyard);
  base.Masking.Setup(k8s);
  HY_TRY(b.Job.Setup(spec.Id, owners, dirs, rc));
  // Created on the first call and reused by later ones; the session, proxy and server helpers draw
  // their ports from the same finder.
  static const auto finder = util::NewDefaultFinder();
  HY_TRY(base.Session.Setup(rctx, finder));
  HY_TRY(b.Proxy.Setup(rctx, finder));
  HY_TRY(b.Server.Setup(rctx, cfg->Applications.ContentSessionTLS, finder));
  HY_TRY(base.BaseEnvironment.Setup(k8s));

  configureInput in;
  in.HalyardDir = base.Runtime.RuntimeDir();
  in.Version = project::Version();
  in.InstalledRVersion = b.R.Installation()->Version().String();
  in.RPackageManager = b.EnvManagerR.Manager();
  in.XdmFile = b.Prosedown;
  // The R process listens on the server helper's address even when the proxy stands in front, so
  // this must not be switched to the proxy's address.
  in.Host = b.Server.ListenHost();
  in.Port = b.Server.ListenPort();
  // The path as the job sees it. The overrides export above used LocalDir, the same directory seen
  // from this process.
  in.OutputDir = b.Output.ContainerDir();
  in.SharedSecret = sharedSecret;
  in.WorkerId = workerId;
  SetReconnect(in, cfg->Client.ReconnectTimeout.Get());
  in.DisabledProtocols = b.Protocol.DisabledJSON();
  in.ForcePandocVersion = cfg->Applications.ForcePandocVersion;
  in.MinimumPandoc2ProsedownVersion = cfg->Applications.MinimumPandoc2ProsedownVersion;
  in.MinimumPandoc211ProsedownVersion = cfg->Applications.MinimumPandoc211ProsedownVersion;
  in.Pandoc1Dir = base.Runtime.Pandoc1Dir();
  in.Pandoc2Dir = base.Runtime.Pandoc2Dir();
  in.Pandoc211Dir = base.Runtime.Pandoc211Dir();
  in.NewParameterization = cfg->Server.NewParameterizationEnabled;
  in.RLibraryDir = dirs.Container->RLibraryDir();
  // Encoding can fail, and then Create returns before a proxy configurator or a job exists.
  HY_TRY_ASSIGN(b.Stdin, util::EncodeDCFString(in));

  HY_TRY(b.TLSCert.Setup(*sessionTLSProvider_));
  // Base values come first, then R's, then those of the TLS certificate. They go to the command as
  // its initial environment, not to the job's plain variables.
  cap::EnvironmentValues initial = base.BaseEnvironment.Values();
  initial.insert(initial.end(), b.R.Values().begin(), b.R.Values().end());
  initial.insert(initial.end(), b.TLSCert.Values().begin(), b.TLSCert.Values().end());

  // These pointers share ownership of the whole context while pointing at one member. As long as
  // the configurator holds either of them, the helpers stay alive.
  std::shared_ptr<const job::session::ListenHostPorter> proxyHP(slots, &b.Proxy);
  std::shared_ptr<const job::session::ListenHostPorter> serverHP(slots, &b.Server);
  HY_TRY_ASSIGN(auto proxyConfigurator, core_.proxyConfiguratorFactory->New(proxyHP, serverHP));

  cap::CommandSetupInput command;
  command.ctx = &ctx;
  command.logger = &log;
  command.breadcrumbs = worker::appspec::NewBreadcrumbsFromAppSpec(spec, b.Job.Key());
  command.sessionHostPorter = &base.Session;
  command.sessionWritesPIDs = base.Session.WritesPIDs();
  command.sessionKeyOnStdin = base.Session.KeyOnStdin();
  // Borrowed pointers: the configurator and the encrypter must outlive the Command.Setup call
  // below, which they do as a local and a member.
  command.proxy = proxyConfigurator.get();
  command.encrypter = core_.encrypter.get();
  command.jobMountedDir = b.Job.ContainerDir();
  command.runtimeTargetDir = base.Runtime.RuntimeDir();
  command.environmentJSON = spec.EnvironmentJson;
  command.prohibitedEnvironment = cfg->Applications.ProhibitedEnvironment;
  command.initialEnvironment = std::move(initial);
  command.supervisor = env->Supervisor();
  command.commandStdin = b.Stdin;
  // With -f, R takes its program from the script file, which leaves standard input free for the
  // record.
  command.command = {b.R.Installation()->Executable(), "--no-save", "-s", "-f",
                     util::JoinPath(base.Runtime.RuntimeDir(), "R/configure_report.R")};
  HY_TRY(base.Command.Setup(command));

  const std::string tag(job::jobtag::ConfigureReport);
  base.Annotations.annotations = cap::JobAnnotations(rc->InteractiveContentAnnotations(), cfg->Server.Address);
  // Only an R version is given; the Python and publishing system versions are left empty because
  // this job uses neither.
  HY_TRY(base.Labels.Setup(spec, ownerPtr, cfg->Server.NodeName, b.Job.Key(), tag, b.R.Version(), std::nullopt,
                           std::nullopt, std::nullopt, nullptr));

  // Thin wrappers on this stack frame, and router points at one of them, so it must not be kept
  // beyond this call.
  worker::HelperRouter proxyRouter(b.Proxy), serverRouter(b.Server);
  HY_TRY_ASSIGN(const worker::proxy::ContentRouter* router,
                core_.contentRouterSelector->Select(&proxyRouter, &serverRouter));
  cap::JobAssembly a;
  a.name = std::string(cap::jobnames::ParameterConfiguration);
  a.cluster = env->Cluster();
  a.image = env->Name();
  a.user = owners.ProcessUser.Name;
  a.workingDirectory = b.Working.ContainerDir();
  a.command = &base.Command;
  a.dirMounts = {{&b.Working, false}, {&b.Output, false}, {&b.Job, false}, {&b.R.Cache, true},
                 {&b.R.Library, true}, {&base.Temp, false}, {&base.Home, false}};
  a.runtimeMounts = base.Runtime.Mounts();
  a.maskingMounts = base.Masking.Mounts();
  // The ports come from the same router whose HostPorter goes to NewProcess. Taking them from
  // different routers could expose one port while traffic is forwarded to another.
  a.exposedPorts = router->ExposedPorts();
  a.exposedPorts.insert(a.exposedPorts.end(), base.Session.ExposedPorts().begin(), base.Session.ExposedPorts().end());
  a.homeDir = base.Home.ContainerDir();
  a.tempDir = base.Temp.ContainerDir();
  a.labels = base.Labels.Labels();
  a.annotations = base.Annotations.annotations;
  // Without a service account name these four fields keep their defaults, the debug logger
  // included.
  if (!spec.ServiceAccountName.empty()) {
    a.serviceAccount = spec.ServiceAccountName;
    a.serviceAccountFields = spec.ServiceAccountLogFields();
    a.modeDescription = std::string(spec.Mode.Description());
    a.debugLogger = launcherJobsDebugLogger_.get();
  }
  HY_TRY_ASSIGN(launcher::Job job, cap::AssembleJob(a, launcher::NewMountsBuilder(cap::MountParams(*cfg), logger)));

  // Left until the job has been assembled, so the failures above return before a job secret is set
  // up.
  HY_TRY(base.JobSecret.Setup(store_, spec.Id, b.Job.Key(), *scope));
  auto proc = core_.processFactory->NewProcess(router->HostPorter(), base.Session.HostPorter());
  // Passes the same key that went into the breadcrumbs and labels, which ties the started process
  // to them.
  return proc->Start(ctx, logger, spec.Id, spec.AppGUID, spec.VariantId, spec.BundleId, b.Job.Key(),
                     base.JobSecret.Secret(), job::jobtag::Tag(tag), job);
}

}  // namespace

// Integer division drops the fraction: 999 microseconds are 999,000 ns and give 0, so Reconnect is
// false, while 1500 ms give 1500 and true. A negative timeout also leaves Reconnect false.
void SetReconnect(configureInput& in, Duration reconnectTimeout) {
  in.ReconnectMs = reconnectTimeout.ns / 1'000'000;
  in.Reconnect = in.ReconnectMs >= 1;
}

// The decimal variant id, such as "12", names the overrides for both the export and the import, so
// what the process saves returns to the entry it came from.
Status OverridesHelper::Setup(util::CloseScope& scope, int64_t variantId, const std::string& outputDir,
                              const job::mounts::Owners& owners) {
  const OverridesManager manager = VariantOverridesManager();
  const std::string id = std::to_string(variantId);
  // Runs before the import is registered: if the export fails, no import will later read a
  // half-filled directory.
  HY_TRY(manager.Export(id, outputDir, static_cast<uid_t>(owners.ProcessUser.Id),
                        static_cast<gid_t>(owners.ProcessGroup.Gid)));
  scope.Add({manager.NewImportCloser(id, outputDir)});
  return Ok();
}

std::shared_ptr<worker::ProcessCreator> NewParameterConfigurationProcessCreator(
    std::shared_ptr<store::Store> store, std::shared_ptr<const util::crypt::CA> ca,
    std::shared_ptr<job::mounts::OwnersService> ownersService, std::shared_ptr<cruntime::Environments> environments,
    std::shared_ptr<job::runners::Context> runnerCtx, std::shared_ptr<zqlog::DebugLogger> debugLogger,
    std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider) {
  return std::make_shared<parameterConfigurationProcessCreator>(std::move(store), std::move(ca),
                                                                std::move(ownersService), std::move(environments),
                                                                std::move(runnerCtx), std::move(debugLogger),
                                                                std::move(sessionTLSProvider));
}

}  // namespace halyard::reports
