/*
 * Renders an interactive document ahead of its content process by running a job through the
 * process runner. Run drives one sequence for both kinds of document: setup fills the helpers of a
 * fresh context in the order they depend on each other, define turns them into a launcher job, and
 * the process runner executes it while a parser watches standard output for an error to report.
 * The close scope handed to setup is released when Run returns, whatever the outcome. State of a
 * single run lives in its context and in Run's locals, not in the runner object.
 */
#include "worker/render/prerender.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

#include "apps/apikey/provisioner.h"
#include "auth/jwt/tokens.h"
#include "auth/passcache/passcache.h"
#include "cerrors/cerrors.h"
#include "config/configuration.h"
#include "cruntime/environments.h"
#include "job/capabilities/assembly.h"
#include "job/capabilities/integration_env.h"
#include "job/runners/context.h"
#include "job/runners/errors.h"
#include "job/session/command.h"
#include "job/session/payload.h"
#include "job/session/token_refresher.h"
#include "logger/debug/regions.h"
#include "project/project.h"
#include "util/close_scope.h"
#include "util/dcf.h"
#include "util/dir_at.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/ports.h"
#include "worker/jobprocess/job_parts.h"
#include "zqlog/debug_logger.h"

namespace halyard::worker::render {
namespace {

namespace cap = job::capabilities;

// The points in which the two pre-renders differ.
struct prerenderKind {
  bool scrivel = false;
  std::string_view jobName;
  std::string_view completed;
  std::string_view failed;
};

constexpr prerenderKind kScrivel{true, cap::jobnames::ScrivelProjectRender,
                                 "Completed Scrivel interactive document render",
                                 "Unable to render the Scrivel interactive document: %s"};
constexpr prerenderKind kBriscaXdm{false, cap::jobnames::BriscaProsedownPrerender,
                                   "Completed Brisca Prosedown interactive document render.",
                                   "Unable to render the Brisca Prosedown interactive document: %s"};

constexpr std::string_view kJobTag = "render_brisca";

// The helpers of one pre-render, filled in the order of its sequence.
struct prerenderContext {
  cap::BaseCommandContext Base;
  cap::EnvironmentPermissionsHelper EnvironmentPermissions;
  cap::ScrivelHelper Scrivel;
  ProsedownPrerenderingHelper Prerendering;
  cap::ConditionalRHelper R;
  // Stays false for a Scrivel document without a recorded R version; the steps that also serve
  // such a document test it before they use R.
  bool rSetUp = false;
  cap::ConditionalPythonHelper Python;
  cap::EnvironmentManagerRHelper EnvManagerR;
  cap::EnvironmentManagerPythonHelper EnvManagerPy;
  std::string targetXdm;
  cap::ContentWorkingDirHelper Working;
  cap::JobDirHelper Job;
  cap::AppDataDirHelper AppData;
  cap::StandardInputDCFHelper Stdin;
};

// "venv" or "none" for a recorded Python; an unset management asks for a
// Python rebuild.
Result<std::string> pythonManager(const store::NullBool& managed) {
  if (!managed.Valid) return Unexpected(cerrors::NewRebuildError(cerrors::RuntimeKind::Python));
  return std::string(managed.Bool ? "venv" : "none");
}

class prerenderRunner final : public PreflightRunner {
 public:
  prerenderRunner(PrerenderDeps deps, const prerenderKind& kind) : d_(std::move(deps)), kind_(kind) {
    auto cfg = config::Config();
    processRunner_ = d_.runnerCtx->NewProcessRunner(zqlog::NewDebugLogger(logger::debug::RProc), d_.store,
                                                    std::const_pointer_cast<util::crypt::CA>(d_.ca),
                                                    auth::passcache::NewNeverCacher());
    tokenCreator_ = job::session::NewHostTokenCreator(cfg->Server.Address);
    // A constructor cannot return a Status, so a key failure is kept and each Run returns it
    // before doing anything else. The address and the payload key read here stay fixed for the
    // runner's life, while Run reads the configuration anew.
    if (auto enc = job::session::NewEncrypter(cfg->SessionPayloadKey())) {
      encrypter_ = *enc;
    } else {
      encrypterErr_ = enc.error();
    }
  }

  Status Run(std::shared_ptr<job::jogger::Logger> logger, const AppSpec& spec) override {
    if (encrypterErr_) return Unexpected(*encrypterErr_);
    auto cfg = config::Config();
    auto scope = util::NewCloseScope([logger](std::string_view format, std::span<const Value> args) {
      logger->Logv(zqlog::Level::Error, format, args);
    });
    // Releases the scope on each way out of Run, including the early returns inside HY_TRY. Locals
    // are destroyed in reverse order, so the context b declared below is gone by then: nothing
    // registered in the scope may point into it.
    struct releaseScope {
      std::shared_ptr<util::CloseScope> s;
      ~releaseScope() { s->Release(); }
    } release{scope};

    auto b = std::make_shared<prerenderContext>();
    job::mounts::Owners owners;
    std::optional<store::UserRecord> owner;
    bool skip = false;
    HY_TRY(setup(*cfg, *logger, spec, *scope, *b, owners, owner, skip));
    // Nothing to render counts as success. A marked runner around this one then writes its marker
    // as after a real render, so later starts do not come here again.
    if (skip) return Ok();
    HY_TRY_ASSIGN(launcher::Job job, define(*cfg, logger, spec, *b, owners));

    auto parser = logparser::NewRenderLogParser();
    // The parser is attached to a copy, not to the caller's logger, and listens to the job's
    // standard output alone.
    auto jobLog = logger->Copy();
    jobLog->AddListener(job::jogger::NewListener(parser, {std::string(job::jogger::SourceStdout)}));
    job::runners::JobIdentity id;
    id.AppId = spec.Id;
    id.AppGuid = spec.AppGUID;
    id.BundleId = spec.BundleId;
    id.VariantId = spec.VariantId;
    id.SharedGroup = owners.SharedGroup.Name;
    id.JobKey = b->Job.Key();
    id.Tag = job::jobtag::Tag(std::string(kJobTag));
    Status ran = processRunner_->Run(jobLog, b->Base.Session.HostPorter(), id, job);
    if (ran) {
      jobLog->Infof("%s", kind_.completed);
      return Ok();
    }
    // An error found in the output is logged first, then weighed against the process result for
    // the error that is returned.
    std::optional<logparser::LoggedError> logged = parser->GetPrimaryError();
    if (logged) logged->Log(*jobLog);
    Error err = transformError(ran.error(), logged);
    jobLog->Errorf(kind_.failed, err);
    return Unexpected(std::move(err));
  }

 private:
  // Fills the context and ends with a complete base.Command and labels. Results also leave through
  // owners, owner and skip; when skip is set the context is only partly filled and must not be
  // passed to define.
  Status setup(const config::Configuration& cfg, job::jogger::SimpleLogger& log, const AppSpec& spec,
               util::CloseScope& scope, prerenderContext& b, job::mounts::Owners& owners,
               std::optional<store::UserRecord>& owner, bool& skip) const {
    job::runners::Context& rctx = *d_.runnerCtx;
    const auto& rc = rctx.ConfigValue;
    const bool k8s = rctx.Kubernetes();
    cap::BaseCommandContext& base = b.Base;
    static const manifest::Manifest noManifest;

    HY_TRY_ASSIGN(owners, d_.ownersService->NewOwnersForRuntime(spec.Id, spec.ContentRunAs, spec.EffectiveRunAs));
    base.Directories.Setup(cfg, rc);
    const cap::Directories& dirs = base.Directories.Directories();
    HY_TRY(cap::BundleDirExists(log, spec.AppDir));
    // The Prosedown kind needs its manifest at once to decide whether there is anything to render.
    // The test comes before the environment, the temporary directory and the job secret are set
    // up, so a skip costs little. The Scrivel kind has no such test and reads its manifest further
    // down.
    if (!kind_.scrivel) {
      HY_TRY(base.Manifest.Setup(spec.AppDir));
      const manifest::Manifest& mf = base.Manifest.Manifest() ? *base.Manifest.Manifest() : noManifest;
      HY_TRY(b.Prerendering.Setup(spec.Mode, spec.AppDir, mf));
      if (!b.Prerendering.Active()) {
        skip = true;
        return Ok();
      }
    }
    HY_TRY(base.Cluster.Setup(log, *d_.environments, rc->Cluster(), spec.ClusterName, spec.EnvironmentGuid));
    const cruntime::EnvironmentPtr& env = base.Cluster.Environment();
    HY_TRY_ASSIGN(owner, ContentOwner(cfg, *d_.store, spec));
    const store::UserRecord* ownerPtr = owner ? &*owner : nullptr;
    HY_TRY(b.EnvironmentPermissions.Setup(*d_.store, log, env->Identifier(), ownerPtr, false));
    if (kind_.scrivel) HY_TRY(base.Manifest.Setup(spec.AppDir));
    const manifest::Manifest* mf = base.Manifest.Manifest() ? &*base.Manifest.Manifest() : nullptr;
    if (kind_.scrivel) {
      HY_TRY(b.Scrivel.Setup(log, *env, mf, spec.ScrivelVersion, dirs));
      // An empty version means the Scrivel document uses no R: it gets no R values, no R mounts
      // and no R arguments. The Prosedown branch has no such choice, since its command is the R
      // executable itself.
      if (!spec.RVersion.empty()) {
        HY_TRY(b.R.Setup(log, *env, mf, spec.RVersion, dirs, spec.REnvironmentManagement, rc));
        b.rSetUp = true;
      }
    } else {
      // Set up here because encodeInput reads the manager later; for the Scrivel kind
      // scrivelCommand does it, and only when R is in use.
      HY_TRY(b.EnvManagerR.Setup(spec.REnvironmentManagement));
      HY_TRY(b.R.Setup(log, *env, mf, spec.RVersion, dirs, spec.REnvironmentManagement, rc));
      b.rSetUp = true;
    }
    // This helper takes the manifest by reference, so an empty one stands in when the bundle has
    // none.
    HY_TRY(b.Python.Setup(log, *env, mf != nullptr ? *mf : noManifest, spec.PyVersion, dirs,
                          spec.PyEnvironmentManagement, rc));
    if (!kind_.scrivel) b.targetXdm = mf != nullptr ? mf->PrimaryXdm() : "";
    b.Working.Setup(spec, k8s, dirs, rc);
    // Temp comes first because Home is set up from it.
    HY_TRY(base.Temp.Setup(k8s, owners, scope, rc));
    HY_TRY(base.Home.Setup(k8s, owners, base.Temp, rc));
    base.Runtime.Setup(cfg.Launcher.HalyardDir, cfg.Launcher.HalyardExtDir, cfg.Launcher.HalyardDir,
                       cfg.Launcher.RuntimeProvidesHalyard);
    base.Masking.Setup(k8s);
    // From here on the job key can be read. The job secret, the programmer credentials, the
    // breadcrumbs, the labels and Run's job identity all use this one key, so this step must come
    // before them.
    HY_TRY(b.Job.Setup(spec.Id, owners, dirs, rc));
    HY_TRY(b.AppData.Setup(cfg, spec.AppGUID, owners, dirs, rc));
    HY_TRY(base.JobSecret.Setup(d_.store, spec.Id, b.Job.Key(), scope));
    static const auto finder = util::NewDefaultFinder();
    // The two kinds take these steps in opposite order; should both fail, the order decides which
    // error is returned.
    if (kind_.scrivel) {
      HY_TRY(base.Session.Setup(rctx, finder));
      HY_TRY(base.BaseEnvironment.Setup(k8s));
    } else {
      HY_TRY(base.BaseEnvironment.Setup(k8s));
      HY_TRY(base.Session.Setup(rctx, finder));
    }
    HY_TRY(base.Programmer.Setup(*d_.keyProvisioner, tokenCreator_.get(), scope, spec.Id, spec.AppGUID,
                                 b.Job.Key()));
    // This variable and the session token file must be added before InitialEnvironment below,
    // which builds the job's variables from Programmer.
    if (!project::EngineEdition() && cfg.EarlyAccess.PersistentDataDirectories && !b.AppData.ContainerDir().empty()) {
      base.Programmer.Append("HALYARD_CONTENT_DATA_DIR", b.AppData.ContainerDir());
    }
    base.Programmer.SetSessionTokenFile(cfg, b.Job.ContainerDir());
    base.Volumes = cap::VolumeHelper(config::Config(), std::make_shared<EnvironmentVolumes>(env));

    std::vector<std::string> command;
    // The Scrivel command carries its inputs as arguments. The Prosedown command is a fixed R call
    // that gets them on standard input, so encodeInput must run before b.Stdin.encoded is copied
    // into the command input; for Scrivel that text is left as it was.
    if (kind_.scrivel) {
      HY_TRY_ASSIGN(command, scrivelCommand(spec, b));
    } else {
      HY_TRY(encodeInput(cfg, spec, b));
      command = {b.R.Installation()->Executable(), "--no-save", "-s", "-f",
                 util::JoinPath(base.Runtime.RuntimeDir(), "R/prerender.R")};
    }

    cap::IntegrationEnvHelper integrations;
    if (cfg.Crypter() != nullptr) HY_TRY(integrations.Setup(cfg, *d_.store, spec.AppGUID, *cfg.Crypter()));
    // Stands in for the values of a runtime that is not in use, so one Concat call serves both
    // kinds.
    const cap::EnvironmentValues none;
    const cap::EnvironmentValues runtimeValues =
        cap::Concat({kind_.scrivel ? &b.Scrivel.Values() : &none, b.rSetUp ? &b.R.Values() : &none});
    cap::EnvironmentValues sessionEnv =
        cap::InitialEnvironment(base.BaseEnvironment, base.Programmer, runtimeValues, integrations.Values(), nullptr);

    static const job::session::NoopProxyConfigurator noProxy;
    cap::CommandSetupInput in;
    // Run receives no context from its caller, so a background one is used and a cancelled request
    // does not end this step.
    const Context background = Context::Background();
    in.ctx = &background;
    in.logger = &log;
    in.breadcrumbs = appspec::NewBreadcrumbsFromAppSpec(spec, b.Job.Key());
    in.sessionHostPorter = &base.Session;
    in.sessionWritesPIDs = base.Session.WritesPIDs();
    in.sessionKeyOnStdin = base.Session.KeyOnStdin();
    in.proxy = &noProxy;
    in.encrypter = encrypter_.get();
    in.jobMountedDir = b.Job.ContainerDir();
    in.runtimeTargetDir = base.Runtime.RuntimeDir();
    in.environmentJSON = spec.EnvironmentJson;
    in.prohibitedEnvironment = cfg.Applications.ProhibitedEnvironment;
    in.initialEnvironment = std::move(sessionEnv);
    in.supervisor = env->Supervisor();
    in.commandStdin = b.Stdin.encoded;
    in.command = std::move(command);
    HY_TRY(base.Command.Setup(in));

    base.Constraints = cap::ConstraintsFromSchedOpts(spec.SchedOpts, k8s);
    base.Annotations.annotations =
        cap::JobAnnotations(kind_.scrivel ? rc->RenderedContentAnnotations() : rc->InteractiveContentAnnotations(),
                            cfg.Server.Address);
    // Labels get an R or Scrivel version only when that helper has been set up.
    const cap::OptionalVersion r = b.rSetUp ? b.R.Version() : std::nullopt;
    const cap::OptionalVersion scrivel = kind_.scrivel ? b.Scrivel.Version() : std::nullopt;
    return base.Labels.Setup(spec, ownerPtr, cfg.Server.NodeName, b.Job.Key(), std::string(kJobTag), r,
                             b.Python.Version(), scrivel, std::nullopt, nullptr);
  }

  Result<std::vector<std::string>> scrivelCommand(const AppSpec& spec, prerenderContext& b) const {
    // Six words are always present. R adds six more and Python another six, so a document with
    // both has 18: the fixed part, then -r, -rv and --r-package-manager with their values, then
    // -p, -pv and --py-env-manager with theirs.
    std::vector<std::string> command = {util::JoinPath(b.Base.Runtime.RuntimeDir(), "ext/halyard-scrivel"),
                                        "-cv",
                                        project::Version(),
                                        "-i",
                                        "-q",
                                        b.Scrivel.Installation()->Executable()};
    if (b.rSetUp) {
      HY_TRY(b.EnvManagerR.Setup(spec.REnvironmentManagement));
      for (std::string arg : {std::string("-r"), b.R.Installation()->Executable(), std::string("-rv"),
                              b.R.Installation()->Version().String(), std::string("--r-package-manager"),
                              b.EnvManagerR.Manager()}) {
        command.push_back(std::move(arg));
      }
    }
    // The recorded Python management matters only when an installation was found: left unset, it
    // is no error for a document without Python, but asks for a rebuild for one with it.
    if (const auto& py = b.Python.Installation(); py != nullptr) {
      HY_TRY_ASSIGN(std::string manager, pythonManager(spec.PyEnvironmentManagement));
      for (std::string arg : {std::string("-p"), py->Executable(), std::string("-pv"), py->Version().String(),
                              std::string("--py-env-manager"), manager}) {
        command.push_back(std::move(arg));
      }
    }
    return command;
  }

  // Called for the Prosedown kind alone, after setup has run R.Setup unconditionally, which is why
  // R is used here without looking at rSetUp. EnvManagerR, targetXdm, Runtime and Directories must
  // be filled as well.
  Status encodeInput(const config::Configuration& cfg, const AppSpec& spec, prerenderContext& b) const {
    const cap::RuntimeDirsHelper& runtime = b.Base.Runtime;
    prerenderInput in;
    in.HalyardDir = runtime.RuntimeDir();
    in.Version = project::Version();
    in.InstalledRVersion = b.R.Installation()->Version().String();
    in.RPackageManager = b.EnvManagerR.Manager();
    in.XdmFile = b.targetXdm;
    in.ForcePandocVersion = cfg.Applications.ForcePandocVersion;
    in.MinimumPandoc2ProsedownVersion = cfg.Applications.MinimumPandoc2ProsedownVersion;
    in.MinimumPandoc211ProsedownVersion = cfg.Applications.MinimumPandoc211ProsedownVersion;
    in.Pandoc1Dir = runtime.Pandoc1Dir();
    in.Pandoc2Dir = runtime.Pandoc2Dir();
    in.Pandoc211Dir = runtime.Pandoc211Dir();
    if (const auto& py = b.Python.Installation(); py != nullptr) {
      HY_TRY_ASSIGN(in.PythonEnvironmentManager, pythonManager(spec.PyEnvironmentManagement));
      in.InstalledPythonVersion = py->Version().String();
      in.PythonExecutable = py->Executable();
    }
    in.RLibraryDir = b.Base.Directories.Directories().Container->RLibraryDir();
    // Errors in encoding end the setup, so no job is started with partial input.
    HY_TRY_ASSIGN(b.Stdin.encoded, util::EncodeDCFString(in));
    return Ok();
  }

  Result<launcher::Job> define(const config::Configuration& cfg, const std::shared_ptr<job::jogger::Logger>& logger,
                               const AppSpec& spec, prerenderContext& b, const job::mounts::Owners& owners) const {
    cap::BaseCommandContext& base = b.Base;
    HY_TRY_ASSIGN(auto volumes, base.Volumes.Mounts());
    const cruntime::EnvironmentPtr& env = base.Cluster.Environment();
    // The assembly borrows pointers into the context, such as the command and the directory
    // helpers, so b must outlive the AssembleJob call below.
    cap::JobAssembly a;
    a.name = std::string(kind_.jobName);
    a.cluster = env->Cluster();
    a.image = env->Name();
    a.user = owners.ProcessUser.Name;
    a.workingDirectory = b.Working.ContainerDir();
    a.command = &base.Command;
    a.limits = base.Constraints.ResourceLimits();
    const bool withR = b.rSetUp;
    if (kind_.scrivel) {
      // Without R its two entries are null rather than left out, so the list keeps its length of
      // eight and AssembleJob has to accept a null helper.
      a.dirMounts = {{&b.Working, false},
                     {&b.Job, false},
                     {withR ? &b.R.Cache : nullptr, true},
                     {withR ? &b.R.Library : nullptr, true},
                     {&b.Python.Cache, true},
                     {&base.Temp, false},
                     {&base.Home, false},
                     {&b.AppData, false}};
    } else {
      a.dirMounts = {{&b.Working, false},       {&b.Job, false},       {&b.Python.Cache, true},
                     {&b.R.Cache, true},        {&b.R.Library, true},  {&base.Temp, false},
                     {&base.Home, false},       {&b.AppData, false}};
    }
    a.runtimeMounts = base.Runtime.Mounts();
    a.maskingMounts = base.Masking.Mounts();
    a.volumeMounts = std::move(volumes);
    a.exposedPorts = base.Session.ExposedPorts();
    a.homeDir = base.Home.ContainerDir();
    a.tempDir = base.Temp.ContainerDir();
    // The job's API key and session token stay sealed in the session
    // payload: the job description travels in clear to the launcher.
    a.labels = base.Labels.Labels();
    a.annotations = base.Annotations.annotations;
    // The account, its log fields, the mode description and the debug logger go together: with no
    // account name none of the four is set.
    if (!spec.ServiceAccountName.empty()) {
      a.serviceAccount = spec.ServiceAccountName;
      a.serviceAccountFields = spec.ServiceAccountLogFields();
      a.modeDescription = std::string(spec.Mode.Description());
      a.debugLogger = d_.launcherJobsDebugLgr.get();
    }
    return cap::AssembleJob(a, launcher::NewMountsBuilder(cap::MountParams(cfg), logger));
  }

  PrerenderDeps d_;
  // Refers to one of the two constants above, which last for the whole program; a temporary passed
  // to the constructor would leave this dangling.
  const prerenderKind& kind_;
  std::shared_ptr<job::runners::ProcessRunner> processRunner_;
  std::shared_ptr<auth::jwt::ContentSessionTokenCreator> tokenCreator_;
  std::shared_ptr<job::session::Encrypter> encrypter_;
  // Set when the encrypter could not be built; encrypter_ is then null, and Run returns before
  // using it.
  std::optional<Error> encrypterErr_;
};

}  // namespace

Status ProsedownPrerenderingHelper::Setup(apptypes::AppMode mode, const std::string& bundleDir,
                                          const manifest::Manifest& m) {
  // Each reason not to render returns Ok and leaves active_ alone: another mode, no primary
  // document, a path outside the bundle, a missing or irregular file, or a runtime other than
  // "server". A document that cannot be found is thus a skip, not an error.
  if (mode != apptypes::AppMode::XdmBrisca || m.PrimaryXdm().empty()) return Ok();
  // The server reads the document's front matter itself: a name or link
  // leading out of the bundle is no document of it.
  const std::string& primary = m.PrimaryXdm();
  // The path is cleaned before the test: "docs/../../a.xdm" becomes "../a.xdm" and is refused,
  // while "docs/../a.xdm" becomes "a.xdm" and goes on.
  if (primary.starts_with('/') || util::CleanPath(primary).starts_with("..")) return Ok();
  auto dir = util::OpenDirBeneath(bundleDir, util::DirPath(primary));
  if (!dir) return Ok();
  struct stat st{};
  // Looks the name up relative to the directory just opened. A symbolic link is examined itself
  // rather than followed, so it fails the regular-file test, as a directory or a pipe does.
  if (::fstatat(dir->get(), util::BasePath(primary).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return Ok();
  }
  if (manifest::GetRuntimeKindFile(util::JoinPath(bundleDir, primary)) == "server") active_ = true;
  return Ok();
}

Error transformError(const Error& executionErr, const std::optional<logparser::LoggedError>& loggedErr) {
  // The first cause that applies wins: an exit status with a mapped error, then the error found in
  // the output, then a general message. A process that ends with an unmapped status after printing
  // a recognised error yields the printed one; with nothing recognised, the text begins "Rendering
  // exited abnormally:". Failures that are not process results skip the first test.
  if (const auto* p = errors::As<job::runners::ProcessResultError>(executionErr)) {
    if (auto mapped = cerrors::FromExitStatus(p->ExitCode())) return *mapped;
  }
  if (loggedErr) return errors::New(loggedErr->Error());
  return errors::New(Sprintf("Rendering exited abnormally: %s", executionErr.Message()));
}

std::shared_ptr<PreflightRunner> NewScrivelRunner(PrerenderDeps deps) {
  return std::make_shared<prerenderRunner>(std::move(deps), kScrivel);
}

std::shared_ptr<PreflightRunner> NewBriscaXdmRunner(PrerenderDeps deps) {
  return std::make_shared<prerenderRunner>(std::move(deps), kBriscaXdm);
}

}  // namespace halyard::worker::render
