/*
 * Renders documents, notebooks, sites and projects as launcher jobs with one runner class, steered
 * by a constant description of the kind. Run opens the trace spans and a close scope, lets setup
 * fill a helper context and define turn it into a launcher job, and passes that to the process
 * runner. Projects take their own path through setupProject, but the opening steps, session parts
 * and programmer values are shared code. Helpers read paths, versions and keys from one another,
 * so the order of the steps matters. The scope is reference counted: Run holds one reference and
 * the process runner another, so what is registered on it can outlive Run.
 */
#include "reports/document_runner.h"

#include <optional>
#include <utility>

#include "apps/apikey/provisioner.h"
#include "auth/jwt/tokens.h"
#include "config/accessors.h"
#include "config/configuration.h"
#include "cruntime/environments.h"
#include "job/capabilities/assembly.h"
#include "job/capabilities/integration_env.h"
#include "job/runners/context.h"
#include "job/session/command.h"
#include "job/session/payload.h"
#include "project/project.h"
#include "reports/internal/tracer.h"
#include "reports/render_dirs.h"
#include "reports/render_inputs.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/ports.h"
#include "util/text_helpers.h"
#include "worker/jobprocess/job_parts.h"

namespace halyard::reports {
namespace {

namespace cap = job::capabilities;
using otel::api::BoolAttr;
using otel::api::Int64Attr;
using otel::api::StringAttr;

// Decides which helpers are set up, how the input is passed and which directories are mounted. A
// new shape needs a case in define as well, whose switch has no default and would leave dirMounts
// empty.
enum class Shape { kRDocument, kNotebook, kSite, kProject };

// The points in which the render runners differ.
struct documentKind {
  // Used only as the "report.type" attribute of the execute span.
  std::string_view reportType;
  // Goes into the labels and the job identity, unless system checks are requested; then
  // "self_test" takes its place.
  std::string_view tag;
  std::string_view jobName;
  // Below the runtime directory.
  std::string_view script;
  Shape shape = Shape::kRDocument;
};

constexpr documentKind kProsedown{"prosedown", "build_report", cap::jobnames::ProsedownRender, "R/build_report.R",
                                  Shape::kRDocument};
constexpr documentKind kJupyter{"jupyter", "build_jupyter", cap::jobnames::JupyterNotebookRender,
                                "python/build_report.py", Shape::kNotebook};
constexpr documentKind kSite{"prosedown_site", "build_site", cap::jobnames::ProsedownSiteRender, "R/build_site.R",
                             Shape::kSite};
// Shares the "build_report" tag with the R document, so the tag alone does not tell the two apart.
// Its script path is run directly, not passed to an interpreter.
constexpr documentKind kProject{"scrivel", "build_report", cap::jobnames::ScrivelProjectRender, "ext/halyard-scrivel",
                                Shape::kProject};

// The helpers of one render, filled in the order of the render sequence.
struct documentCommandContext {
  // The parts common to the render shapes, among them directories, manifest, session, temp, home,
  // command and labels.
  cap::BaseCommandContext Base;
  cap::EnvironmentPermissionsHelper EnvironmentPermissions;
  cap::ScrivelHelper Scrivel;
  // Of a project only when the content names an R version.
  cap::RHelper R;
  // For R documents, sites and projects, which may do without Python; its installation is then
  // null.
  cap::ConditionalPythonHelper ConditionalPython;
  // For notebooks, which cannot run without Python.
  cap::PythonHelper Python;
  cap::EnvironmentManagerRHelper EnvManagerR;
  cap::EnvironmentManagerPythonHelper EnvManagerPy;
  // The document of an R render.
  std::string targetXdm;
  // The notebook's two input flags.
  bool hideAllInput = false;
  bool hideTaggedInput = false;
  // Not set up for a site, whose rendering stays in the working copy; localOutputDir hides the
  // difference.
  VariantOutputDirHelper Output;
  // Set up for R documents and notebooks only.
  VariantOverridesHelper Overrides;
  VariantSourceWorkingDirHelper Working;
  JobDirHelper Job;
  cap::AppDataDirHelper AppData;
  cap::TLSCertHelper TLSCert;
  // Of the two encoded inputs a render fills at most one: DCF for R, JSON for notebooks. A project
  // fills neither, as it takes arguments.
  cap::StandardInputDCFHelper StdinDCF;
  cap::StandardInputJSONHelper StdinJSON;

  // Picks the helper that this shape has filled. The pointer can be null for the shapes other than
  // a notebook, so callers test it first.
  const versioning::InstallationPtr& python(bool notebook) const {
    return notebook ? Python.Installation() : ConditionalPython.Installation();
  }
};

// What the steps before the shape-specific ones found.
struct preamble {
  // The three pointers are borrowed: env and, usually, mf belong to helpers in the context, and
  // owner points into the optional held by Run. They must not be kept after those are gone.
  const cruntime::Environment* env = nullptr;
  const manifest::Manifest* mf = nullptr;
  // Null when the content has no owner.
  const store::UserRecord* owner = nullptr;
};

// Records a failure on the span it belongs to.
Status recorded(otel::api::Span& span, Status st) {
  // Hands the status back unchanged, so the call can wrap a step inside HY_TRY without altering
  // what the caller sees.
  if (!st) {
    span.RecordError(st.error());
    span.SetStatus(otel::api::StatusCode::Error, st.error().Message());
  }
  return st;
}

// The report name is given under two keys. The three URL values are literal "[[==...==]]" markers
// at this point, not addresses, so they must reach the environment unaltered.
cap::EnvironmentValues reportVariables(const std::string& reportName) {
  return {{"HLX_EMAIL_SUBJECT", reportName},
          {"HLX_REPORT_NAME", reportName},
          {"HLX_REPORT_RENDERING_URL", "[[==HLX_REPORT_RENDERING_URL==]]"},
          {"HLX_REPORT_SUBSCRIPTION_URL", "[[==HLX_REPORT_SUBSCRIPTION_URL==]]"},
          {"HLX_REPORT_URL", "[[==HLX_REPORT_URL==]]"}};
}

// One class for the four kinds. The methods below Run are const and keep their results in the
// context passed to them, so the runner itself holds no state of a single render.
class documentRunner final : public ReportRunner {
 public:
  documentRunner(documentRunnerDeps deps, const documentKind& kind) : d_(std::move(deps)), kind_(kind) {}

  // Creates the context, sets up and defines the job inside their own spans, and returns what the
  // process runner gives back. An error in either step ends the call early, and the guards then
  // end the spans and drop the scope reference.
  Result<std::shared_ptr<ReportJob>> Run(const Context& ctx, const std::vector<std::string>& systemChecks,
                                         const std::vector<jobopt::Option>& options) override {
    const worker::AppSpec& spec = d_.appSpec;
    otel::api::SpanStartOptions opts;
    opts.attributes = {StringAttr("report.type", std::string(kind_.reportType)),
                       Int64Attr("content.id", spec.Id),
                       StringAttr("content.guid", spec.AppGUID),
                       Int64Attr("content.bundle.id", spec.BundleId.Int64()),
                       Int64Attr("content.variant.id", spec.VariantId.Int64()),
                       StringAttr("content.mode", worker::apptypes::AppModeToString(spec.Mode)),
                       StringAttr("execution.reason", d_.control.Reason),
                       StringAttr("report.name", d_.control.Source.Name),
                       BoolAttr("execution.should_activate", d_.control.Activate),
                       BoolAttr("execution.should_send_email", d_.control.Email)};
    // Parent of the set-up span, and for a project also of the later ones. The attributes are
    // fixed here except the job key, which is known only after set-up.
    auto [executeCtx, executeSpan] = ReportsTracer()->Start(ctx, "report.execute", opts);
    worker::SpanEnd endExecute{executeSpan};

    auto cfg = config::Config();
    auto logger = d_.logger;
    // The callback holds its own reference to the logger because closers may run and log long
    // after Run has returned.
    auto scope = util::NewCloseScope([logger](std::string_view format, std::span<const Value> args) {
      logger->Logv(zqlog::Level::Error, format, args);
    });
    // Gives back Run's reference on every return path. If set-up fails, that is the last one and
    // the closers run at once; after a start the process runner's reference keeps the scope open.
    struct releaseScope {
      std::shared_ptr<util::CloseScope> s;
      ~releaseScope() { s->Release(); }
    } release{scope};

    auto b = std::make_shared<documentCommandContext>();
    job::mounts::Owners owners;
    // Declared out here because the preamble built during set-up points into it.
    std::optional<store::UserRecord> owner;
    launcher::Job job;
    std::string tag;
    {
      auto [setupCtx, setupSpan] = ReportsTracer()->Start(executeCtx, "report.setup");
      worker::SpanEnd endSetup{setupSpan};
      // Failures are recorded on the set-up span before HY_TRY returns them, so the trace shows
      // which step went wrong.
      HY_TRY(recorded(*setupSpan, setup(setupCtx, *cfg, *scope, systemChecks, *b, owners, owner, tag)));
      executeSpan->SetAttributes(std::vector<otel::api::KeyValue>{StringAttr("job.key", b->Job.Key().String())});
      // Ended explicitly on success, so the time measured for set-up does not include defining and
      // starting the job.
      setupSpan->End();

      // A project's job definition and process spans belong under the
      // execute span; the other renders keep them under the set-up span.
      const Context& jobCtx = kind_.shape == Shape::kProject ? executeCtx : setupCtx;
      auto [defineCtx, defineSpan] = ReportsTracer()->Start(jobCtx, "report.job.define");
      worker::SpanEnd endDefine{defineSpan};
      // Receives the set-up context, not the one of the define span. A notebook's telemetry
      // variables are built from it, so changing the argument would change the span they refer to.
      auto defined = define(setupCtx, *cfg, *b, owners);
      // recorded works on a Status, so the error is wrapped for the call and taken out again for
      // the return type of Run.
      if (!defined) return Unexpected(recorded(*defineSpan, Status(Unexpected(defined.error()))).error());
      job = std::move(*defined);
      defineSpan->End();

      // Names the render for the process runner: the application, the bundle and variant, and the
      // key and tag that the labels carry too.
      RenderJobIdentity id;
      id.AppId = spec.Id;
      id.AppGuid = spec.AppGUID;
      id.BundleId = spec.BundleId;
      id.VariantId = spec.VariantId;
      id.JobKey = b->Job.Key();
      id.JobTag = job::jobtag::Tag(tag);
      // The process runner gives this reference back once the action has
      // run, or at once when the job cannot start.
      scope->Acquire();
      // The local output directory passed here differs by shape, and the job is moved, so it must
      // not be read after this call.
      return d_.processRunner->Start(jobCtx, d_.logger, scope, d_.action, b->Base.Session.HostPorter(), id,
                                     localOutputDir(*b), std::move(job), spec.MetricsCollectionEnabled.AsRef(),
                                     options);
    }
  }

 private:
  // A site renders in its working copy, which becomes the rendering.
  const std::string& localOutputDir(const documentCommandContext& b) const {
    // Valid only once the helper it reads is set up, which is why a site needs Working and the
    // others need Output before this is called.
    return kind_.shape == Shape::kSite ? b.Working.LocalDir() : b.Output.LocalDir();
  }

  // The first steps, alike for every render: owners, directories, bundle,
  // execution environment, content owner, permissions and manifest.
  Status begin(const config::Configuration& cfg, const std::vector<std::string>& systemChecks,
               documentCommandContext& b, job::mounts::Owners& owners, std::optional<store::UserRecord>& owner,
               preamble& pre) const {
    const worker::AppSpec& spec = d_.appSpec;
    const auto& rc = d_.runnerCtx->ConfigValue;
    job::jogger::SimpleLogger& log = *d_.logger;
    cap::BaseCommandContext& base = b.Base;
    // Comes first, so a missing encrypter stops the render before anything has been created for
    // it.
    if (!d_.encrypter) return Unexpected(errors::New("no session payload key: renders cannot start"));
    HY_TRY_ASSIGN(owners, d_.ownersService->NewOwnersForRuntime(spec.Id, spec.ContentRunAs, spec.EffectiveRunAs));
    base.Directories.Setup(cfg, rc);
    HY_TRY(cap::BundleDirExists(log, spec.AppDir));
    HY_TRY(base.Cluster.Setup(log, *d_.environments, rc->Cluster(), spec.ClusterName, spec.EnvironmentGuid));
    pre.env = base.Cluster.Environment().get();
    HY_TRY_ASSIGN(owner, worker::ContentOwner(cfg, *d_.store, spec));
    // Points into the optional owned by Run, not into a local, so it stays valid after begin
    // returns.
    pre.owner = owner ? &*owner : nullptr;
    // The last argument is true for a self-test, that is, when system checks were requested.
    HY_TRY(b.EnvironmentPermissions.Setup(*d_.store, log, pre.env->Identifier(), pre.owner, !systemChecks.empty()));
    HY_TRY(base.Manifest.Setup(spec.AppDir));
    // Must be static: the preamble keeps its address, and the pointer is used by setup after this
    // method has returned.
    static const manifest::Manifest noManifest;
    pre.mf = base.Manifest.Manifest() ? &*base.Manifest.Manifest() : &noManifest;
    return Ok();
  }

  // App data, the job secret and the session helper.
  Status sessionParts(const config::Configuration& cfg, util::CloseScope& scope,
                      const std::vector<std::string>& systemChecks, documentCommandContext& b,
                      const job::mounts::Owners& owners) const {
    const worker::AppSpec& spec = d_.appSpec;
    job::runners::Context& rctx = *d_.runnerCtx;
    const cap::Directories& dirs = b.Base.Directories.Directories();
    // Has to precede programmerParts, which asks this helper for its container directory.
    HY_TRY(b.AppData.Setup(cfg, spec.AppGUID, owners, dirs, rctx.ConfigValue));
    // A self-test renders for content 0, which has no row to hold a job
    // secret, and nothing it runs asks for one.
    if (systemChecks.empty()) HY_TRY(b.Base.JobSecret.Setup(d_.store, spec.Id, b.Job.Key(), scope));
    // One finder is shared by later renders as well; it is created when this line is first
    // reached.
    static const auto finder = util::NewDefaultFinder();
    return b.Base.Session.Setup(rctx, finder);
  }

  // Base environment, programmer values, the data directory and volumes.
  Status programmerParts(const config::Configuration& cfg, util::CloseScope& scope, documentCommandContext& b) const {
    const worker::AppSpec& spec = d_.appSpec;
    cap::BaseCommandContext& base = b.Base;
    HY_TRY(base.BaseEnvironment.Setup(d_.runnerCtx->Kubernetes()));
    // Takes the job key, so the Job helper must be set up before this method is called.
    HY_TRY(base.Programmer.Setup(*d_.keyProvisioner, d_.contentSessionTokenCreator.get(), scope, spec.Id,
                                 spec.AppGUID, b.Job.Key()));
    // Three conditions must hold: this is not the engine edition, the early access switch is on,
    // and the app data helper has a directory. An empty directory therefore never shows up as a
    // blank variable.
    if (!project::EngineEdition() && cfg.EarlyAccess.PersistentDataDirectories && !b.AppData.ContainerDir().empty()) {
      base.Programmer.Append("HALYARD_CONTENT_DATA_DIR", b.AppData.ContainerDir());
    }
    // Only prepared here; the mounts are worked out in define, where a failure is recorded on the
    // define span.
    base.Volumes =
        cap::VolumeHelper(config::Config(), std::make_shared<worker::EnvironmentVolumes>(base.Cluster.Environment()));
    return Ok();
  }

  // The command's input, less the command, its standard input and its
  // environment.
  cap::CommandSetupInput commandInput(const Context& setupCtx, const config::Configuration& cfg,
                                      documentCommandContext& b, const preamble& pre) const {
    const worker::AppSpec& spec = d_.appSpec;
    // Static because the returned input carries its address out of this method. Renders serve no
    // traffic, so nothing is configured for a proxy.
    static const job::session::NoopProxyConfigurator noProxy;
    cap::CommandSetupInput in;
    in.ctx = &setupCtx;
    in.logger = d_.logger.get();
    in.breadcrumbs = worker::appspec::NewBreadcrumbsFromAppSpec(spec, b.Job.Key());
    // The input stores plain pointers to the session helper, the logger, the encrypter and the
    // context, so it has to be used while b and setupCtx are still alive.
    in.sessionHostPorter = &b.Base.Session;
    in.sessionWritesPIDs = b.Base.Session.WritesPIDs();
    in.sessionKeyOnStdin = b.Base.Session.KeyOnStdin();
    in.proxy = &noProxy;
    in.encrypter = d_.encrypter.get();
    in.jobMountedDir = b.Job.ContainerDir();
    in.runtimeTargetDir = b.Base.Runtime.RuntimeDir();
    in.environmentJSON = spec.EnvironmentJson;
    in.prohibitedEnvironment = cfg.Applications.ProhibitedEnvironment;
    in.supervisor = pre.env->Supervisor();
    return in;
  }

  // Without a crypter the set-up is skipped and the values of an untouched helper are returned, so
  // a missing crypter does not fail the render.
  Result<std::map<std::string, std::string>> integrationValues(const config::Configuration& cfg) const {
    cap::IntegrationEnvHelper integrations;
    if (cfg.Crypter() != nullptr) {
      HY_TRY(integrations.Setup(cfg, *d_.store, d_.appSpec.AppGUID, *cfg.Crypter()));
    }
    return integrations.Values();
  }

  // Fills the context for R documents, notebooks and sites, and passes projects on after the
  // common beginning. On return the command, labels, annotations and tag are ready for define.
  Status setup(const Context& setupCtx, const config::Configuration& cfg, util::CloseScope& scope,
               const std::vector<std::string>& systemChecks, documentCommandContext& b, job::mounts::Owners& owners,
               std::optional<store::UserRecord>& owner, std::string& tag) const {
    preamble pre;
    HY_TRY(begin(cfg, systemChecks, b, owners, owner, pre));
    if (kind_.shape == Shape::kProject) return setupProject(setupCtx, cfg, scope, systemChecks, b, owners, pre, tag);
    const worker::AppSpec& spec = d_.appSpec;
    job::runners::Context& rctx = *d_.runnerCtx;
    const auto& rc = rctx.ConfigValue;
    job::jogger::SimpleLogger& log = *d_.logger;
    cap::BaseCommandContext& base = b.Base;
    const cap::Directories& dirs = base.Directories.Directories();
    const bool notebook = kind_.shape == Shape::kNotebook;
    const bool site = kind_.shape == Shape::kSite;
    // Comes before the Job helper because a site's output directory is this working copy.
    HY_TRY(b.Working.Setup(spec.AppDir, spec.Id, spec.VariantId.Int64(), owners, scope, dirs, rc));
    base.Runtime.Setup(cfg.Launcher.HalyardDir, cfg.Launcher.HalyardExtDir, cfg.Launcher.HalyardDir,
                       cfg.Launcher.RuntimeProvidesHalyard);
    base.Masking.Setup(rctx.Kubernetes());
    if (!site) HY_TRY(b.Output.Setup(spec.Id, spec.VariantId.Int64(), owners, scope, dirs, rc));
    // Reads localOutputDir, so both Working and, except for a site, Output must be ready. Its key
    // is in turn needed by the job secret, the programmer values and the labels.
    HY_TRY(b.Job.Setup(spec.Id, localOutputDir(b), owners, dirs, rc));
    HY_TRY(sessionParts(cfg, scope, systemChecks, b, owners));
    base.Constraints = cap::ConstraintsFromSchedOpts(spec.SchedOpts, rctx.Kubernetes());

    // Installation and environment manager are chosen here because encodeInput below copies their
    // versions, paths and names into the script's input.
    if (notebook) {
      HY_TRY(b.EnvManagerPy.Setup(spec.PyEnvironmentManagement));
      HY_TRY(b.Python.Setup(log, *pre.env, *pre.mf, spec.PyVersion, dirs, spec.PyEnvironmentManagement, rc));
      b.hideAllInput = pre.mf->Jupyter.HideAllInput;
      b.hideTaggedInput = pre.mf->Jupyter.HideTaggedInput;
    } else {
      HY_TRY(b.EnvManagerR.Setup(spec.REnvironmentManagement));
      HY_TRY(b.R.Setup(log, *pre.env, pre.mf, spec.RVersion, dirs, spec.REnvironmentManagement, rc));
      HY_TRY(b.ConditionalPython.Setup(log, *pre.env, *pre.mf, spec.PyVersion, dirs, spec.PyEnvironmentManagement,
                                       rc));
      // Without a primary document in the manifest, "index.Xdm" is rendered.
      b.targetXdm = pre.mf->PrimaryXdm().empty() ? "index.Xdm" : pre.mf->PrimaryXdm();
    }
    // Needs the output directory made above. A site has none and is skipped.
    if (!site) HY_TRY(b.Overrides.Setup(log, spec.VariantId.Int64(), b.Output.LocalDir(), owners));
    HY_TRY(base.Temp.Setup(rctx.Kubernetes(), owners, scope, rc));
    HY_TRY(base.Home.Setup(rctx.Kubernetes(), owners, base.Temp, rc));
    HY_TRY(programmerParts(cfg, scope, b));
    // Placed after the runtime, output and installation helpers, since it reads from them, and
    // before the command, which takes the encoded text as standard input.
    HY_TRY(encodeInput(cfg, systemChecks, b));
    HY_TRY(b.TLSCert.Setup(*d_.sessionTLSProvider));

    HY_TRY_ASSIGN(auto integrations, integrationValues(cfg));
    // A notebook never sets up the R helper, so it contributes no runtime values.
    cap::EnvironmentValues runtimeValues = notebook ? cap::EnvironmentValues{} : b.R.Values();
    cap::EnvironmentValues sessionEnv =
        cap::InitialEnvironment(base.BaseEnvironment, base.Programmer, runtimeValues, integrations, nullptr);
    // The report variables are appended after the initial environment and left out for a site,
    // whose job gets none of the five.
    if (!site) {
      for (auto& v : reportVariables(d_.control.Source.Name)) sessionEnv.push_back(std::move(v));
    }
    // Added last, after the report variables, in the same order as for a project.
    for (const auto& v : b.TLSCert.Values()) sessionEnv.push_back(v);

    cap::CommandSetupInput in = commandInput(setupCtx, cfg, b, pre);
    in.initialEnvironment = std::move(sessionEnv);
    const std::string script = util::JoinPath(base.Runtime.RuntimeDir(), std::string(kind_.script));
    if (notebook) {
      in.commandStdin = b.StdinJSON.encoded;
      // The script is an argument to the Python executable, and the JSON input arrives on standard
      // input.
      in.command = {b.Python.Installation()->Executable(), script};
    } else {
      in.commandStdin = b.StdinDCF.encoded;
      // R reads its program from the script file because of -f, so standard input can carry the
      // DCF record.
      in.command = {b.R.Installation()->Executable(), "--no-save", "-s", "-f", script};
    }
    HY_TRY(base.Command.Setup(in));

    base.Annotations.annotations = cap::JobAnnotations(rc->RenderedContentAnnotations(), cfg.Server.Address);
    // A request with system checks is tagged "self_test" whatever its kind; otherwise an R
    // document gets "build_report" and a site "build_site".
    tag = !systemChecks.empty() ? "self_test" : std::string(kind_.tag);
    const cap::OptionalVersion r = notebook ? cap::OptionalVersion() : b.R.Version();
    const auto& py = b.python(notebook);
    // Left empty when the render uses no Python, so that the null pointer is not dereferenced.
    const cap::OptionalVersion pyVersion = py != nullptr ? cap::OptionalVersion(py->Version()) : std::nullopt;
    return base.Labels.Setup(spec, pre.owner, cfg.Server.NodeName, b.Job.Key(), tag, r, pyVersion, std::nullopt,
                             std::nullopt, nullptr);
  }

  // A project: the publishing system first, R only when the content names
  // a version, and the driver's command line instead of a script's input.
  Status setupProject(const Context& setupCtx, const config::Configuration& cfg, util::CloseScope& scope,
                      const std::vector<std::string>& systemChecks, documentCommandContext& b,
                      const job::mounts::Owners& owners, const preamble& pre, std::string& tag) const {
    const worker::AppSpec& spec = d_.appSpec;
    job::runners::Context& rctx = *d_.runnerCtx;
    const auto& rc = rctx.ConfigValue;
    job::jogger::SimpleLogger& log = *d_.logger;
    cap::BaseCommandContext& base = b.Base;
    const cap::Directories& dirs = base.Directories.Directories();
    // The same test on spec.RVersion is repeated in define for the mounts. The two must agree, or
    // the job would mount R directories that were never set up.
    const bool useR = !spec.RVersion.empty();
    HY_TRY(b.Scrivel.Setup(log, *pre.env, pre.mf, spec.ScrivelVersion, dirs));
    if (useR) HY_TRY(b.R.Setup(log, *pre.env, pre.mf, spec.RVersion, dirs, spec.REnvironmentManagement, rc));
    HY_TRY(b.ConditionalPython.Setup(log, *pre.env, *pre.mf, spec.PyVersion, dirs, spec.PyEnvironmentManagement, rc));
    // A reference to the helper's pointer; null means that the project needs no Python, and the -p
    // arguments are then left out.
    const versioning::InstallationPtr& py = b.ConditionalPython.Installation();
    HY_TRY(b.Working.Setup(spec.AppDir, spec.Id, spec.VariantId.Int64(), owners, scope, dirs, rc));
    HY_TRY(b.Output.Setup(spec.Id, spec.VariantId.Int64(), owners, scope, dirs, rc));
    HY_TRY(base.Temp.Setup(rctx.Kubernetes(), owners, scope, rc));
    HY_TRY(base.Home.Setup(rctx.Kubernetes(), owners, base.Temp, rc));
    base.Runtime.Setup(cfg.Launcher.HalyardDir, cfg.Launcher.HalyardExtDir, cfg.Launcher.HalyardDir,
                       cfg.Launcher.RuntimeProvidesHalyard);
    base.Masking.Setup(rctx.Kubernetes());
    // Placed after Output, whose local directory it takes, and before the session and programmer
    // parts, which use its key.
    HY_TRY(b.Job.Setup(spec.Id, b.Output.LocalDir(), owners, dirs, rc));
    HY_TRY(sessionParts(cfg, scope, systemChecks, b, owners));
    HY_TRY(programmerParts(cfg, scope, b));
    HY_TRY(b.TLSCert.Setup(*d_.sessionTLSProvider));

    HY_TRY_ASSIGN(auto integrations, integrationValues(cfg));
    // The publishing system's values come first and R's follow only if R is used.
    cap::EnvironmentValues runtimeValues = b.Scrivel.Values();
    if (useR) runtimeValues.insert(runtimeValues.end(), b.R.Values().begin(), b.R.Values().end());
    cap::EnvironmentValues sessionEnv =
        cap::InitialEnvironment(base.BaseEnvironment, base.Programmer, runtimeValues, integrations, nullptr);
    for (auto& v : reportVariables(d_.control.Source.Name)) sessionEnv.push_back(std::move(v));
    for (const auto& v : b.TLSCert.Values()) sessionEnv.push_back(v);

    cap::CommandSetupInput in = commandInput(setupCtx, cfg, b, pre);
    in.initialEnvironment = std::move(sessionEnv);
    // Everything the driver needs is passed as arguments; commandStdin is left unset. The output
    // path is the one seen inside the job.
    in.command = {util::JoinPath(base.Runtime.RuntimeDir(), std::string(kind_.script)),
                  "-cv",
                  project::Version(),
                  "-o",
                  b.Output.ContainerDir(),
                  "-q",
                  b.Scrivel.Installation()->Executable()};
    // Adds six arguments. With R 4.3.1, for instance, they are -r and the executable, -rv and
    // 4.3.1, then --r-package-manager and the manager. The manager helper is set up just before,
    // because its value is read in the list.
    if (useR) {
      HY_TRY(b.EnvManagerR.Setup(spec.REnvironmentManagement));
      for (const std::string& w : {std::string("-r"), b.R.Installation()->Executable(), std::string("-rv"),
                                   b.R.Installation()->Version().String(), std::string("--r-package-manager"),
                                   b.EnvManagerR.Manager()}) {
        in.command.push_back(w);
      }
    }
    // The Python counterpart, again six arguments, added independently of R: a project may have
    // both, one or neither.
    if (py != nullptr) {
      HY_TRY(b.EnvManagerPy.Setup(spec.PyEnvironmentManagement));
      for (const std::string& w : {std::string("-p"), py->Executable(), std::string("-pv"), py->Version().String(),
                                   std::string("--py-env-manager"), b.EnvManagerPy.Manager()}) {
        in.command.push_back(w);
      }
    }
    HY_TRY(base.Command.Setup(in));
    // define reads its resource limits from here, so this must be set before set-up ends.
    base.Constraints = cap::ConstraintsFromSchedOpts(spec.SchedOpts, rctx.Kubernetes());

    base.Annotations.annotations = cap::JobAnnotations(rc->RenderedContentAnnotations(), cfg.Server.Address);
    tag = !systemChecks.empty() ? "self_test" : std::string(kind_.tag);
    const cap::OptionalVersion pyVersion = py != nullptr ? cap::OptionalVersion(py->Version()) : std::nullopt;
    return base.Labels.Setup(spec, pre.owner, cfg.Server.NodeName, b.Job.Key(), tag, b.R.Version(), pyVersion,
                             b.Scrivel.Version(), std::nullopt, nullptr);
  }

  // Turns what the helpers found into the script's standard input: JSON for a notebook, DCF for a
  // site or an R document. A project never gets here.
  Status encodeInput(const config::Configuration& cfg, const std::vector<std::string>& systemChecks,
                     documentCommandContext& b) const {
    const cap::Directories& dirs = b.Base.Directories.Directories();
    if (kind_.shape == Shape::kNotebook) {
      buildPyReportInput in;
      in.PyVersion = b.Python.Installation()->Version().String();
      in.EnvironmentManager = b.EnvManagerPy.Manager();
      in.Entrypoint = b.Python.EntryPoint();
      in.OutputDir = b.Output.ContainerDir();
      // Converts nanoseconds to whole seconds and drops the rest, so 90.5 seconds become 90 and a
      // limit below one second becomes 0.
      in.MaxEnvironmentBuildDuration = cfg.Python.MaxEnvironmentBuildDuration.Get().ns / 1'000'000'000;
      in.Version = project::Version();
      in.JupyterHideAllInput = b.hideAllInput;
      in.JupyterHideTaggedInput = b.hideTaggedInput;
      b.StdinJSON.encoded = in.JSON();
      return Ok();
    }
    if (kind_.shape == Shape::kSite) {
      // A site's input has no document name and no output directory set here, because it renders
      // inside its working copy.
      buildSiteInput in;
      HY_TRY(fillRInput(cfg, b, in));
      in.RLibraryDir = dirs.Container->RLibraryDir();
      HY_TRY_ASSIGN(b.StdinDCF.encoded, in.DCF());
      return Ok();
    }
    buildRReportInput in;
    HY_TRY(fillRInput(cfg, b, in));
    in.XdmFile = b.targetXdm;
    in.OutputDir = b.Output.ContainerDir();
    // Joins the names with single spaces: "a" and "b" become "a b". The separator is empty while
    // the string is, so there is no leading space, and with no checks the field stays empty.
    for (const auto& check : systemChecks) in.SystemCheck += (in.SystemCheck.empty() ? "" : " ") + check;
    in.RLibraryDir = dirs.Container->RLibraryDir();
    HY_TRY_ASSIGN(b.StdinDCF.encoded, in.DCF());
    return Ok();
  }

  // The fields an R document's input and a site's input share.
  template <class Input>
  Status fillRInput(const config::Configuration& cfg, documentCommandContext& b, Input& in) const {
    // Written against field names rather than a base class: an input type must have all the
    // members assigned here to be used with this template.
    in.HalyardDir = b.Base.Runtime.RuntimeDir();
    in.Version = project::Version();
    in.InstalledRVersion = b.R.Installation()->Version().String();
    in.RPackageManager = b.EnvManagerR.Manager();
    in.ForcePandocVersion = cfg.Applications.ForcePandocVersion;
    in.MinimumPandoc2ProsedownVersion = cfg.Applications.MinimumPandoc2ProsedownVersion;
    in.MinimumPandoc211ProsedownVersion = cfg.Applications.MinimumPandoc211ProsedownVersion;
    in.Pandoc1Dir = b.Base.Runtime.Pandoc1Dir();
    in.Pandoc2Dir = b.Base.Runtime.Pandoc2Dir();
    in.Pandoc211Dir = b.Base.Runtime.Pandoc211Dir();
    // Without Python the three fields keep their defaults. The manager is set up here because the
    // R branch of setup leaves it untouched.
    if (const auto& py = b.ConditionalPython.Installation(); py != nullptr) {
      HY_TRY(b.EnvManagerPy.Setup(d_.appSpec.PyEnvironmentManagement));
      in.InstalledPythonVersion = py->Version().String();
      in.PythonExecutable = py->Executable();
      in.PythonEnvironmentManager = b.EnvManagerPy.Manager();
    }
    return Ok();
  }

  // Reads the finished context and assembles the job. Apart from the volume mounts and a
  // notebook's telemetry values, it prepares nothing new, so set-up must have succeeded first.
  Result<launcher::Job> define(const Context& setupCtx, const config::Configuration& cfg, documentCommandContext& b,
                               const job::mounts::Owners& owners) const {
    const worker::AppSpec& spec = d_.appSpec;
    cap::BaseCommandContext& base = b.Base;
    // Done first, so a volume that cannot be resolved ends the method before the assembly is
    // filled.
    HY_TRY_ASSIGN(auto volumes, base.Volumes.Mounts());
    const cruntime::EnvironmentPtr& env = base.Cluster.Environment();
    cap::JobAssembly a;
    a.name = std::string(kind_.jobName);
    a.cluster = env->Cluster();
    a.image = env->Name();
    a.user = owners.ProcessUser.Name;
    a.workingDirectory = b.Working.ContainerDir();
    a.command = &base.Command;
    a.limits = base.Constraints.ResourceLimits();
    // The lists name only directories whose helpers the shape has set up, so a change to setup or
    // setupProject usually needs a matching change here.
    switch (kind_.shape) {
      case Shape::kNotebook:
        // No R cache or library here, and the Python cache comes from the notebook's own helper,
        // not from ConditionalPython.
        a.dirMounts = {{&b.Working, false}, {&b.Output, false}, {&b.Job, false}, {&b.Python.Cache, true},
                       {&base.Temp, false}, {&base.Home, false}};
        break;
      case Shape::kRDocument:
        a.dirMounts = {{&b.Working, false},         {&b.Output, false},   {&b.Job, false},
                       {&b.ConditionalPython.Cache, true}, {&b.R.Cache, true}, {&b.R.Library, true},
                       {&base.Temp, false},          {&base.Home, false}};
        break;
      case Shape::kSite:
        // Has no Output entry: the rendering is written to Working, which is mounted already.
        a.dirMounts = {{&b.Working, false},       {&b.Job, false},       {&b.ConditionalPython.Cache, true},
                       {&b.R.Cache, true},        {&b.R.Library, true},  {&base.Temp, false},
                       {&base.Home, false}};
        break;
      case Shape::kProject:
        a.dirMounts = {{&b.Working, false}, {&b.Output, false}, {&b.Job, false}};
        // The R directories are inserted between the job directory and the Python cache, and only
        // when the content names an R version.
        if (!spec.RVersion.empty()) a.dirMounts.insert(a.dirMounts.end(), {{&b.R.Cache, true}, {&b.R.Library, true}});
        a.dirMounts.insert(a.dirMounts.end(),
                           {{&b.ConditionalPython.Cache, true}, {&base.Temp, false}, {&base.Home, false}});
        break;
    }
    // The app-data directory comes after the runtime mounts, before masking.
    a.runtimeMounts = base.Runtime.Mounts();
    // Appended to the assembly's list, after the runtime's own mounts, and only when the helper
    // asks for it.
    if (b.AppData.NeedsMount()) a.runtimeMounts.push_back(b.AppData.Mount());
    a.maskingMounts = base.Masking.Mounts();
    a.volumeMounts = std::move(volumes);
    a.exposedPorts = base.Session.ExposedPorts();
    a.homeDir = base.Home.ContainerDir();
    a.tempDir = base.Temp.ContainerDir();
    // Only notebooks get telemetry variables, and they are put in the job's plain environment
    // rather than in the command's.
    if (kind_.shape == Shape::kNotebook) {
      cap::PythonOTelHelper otel;
      otel.Setup(setupCtx, b.Job.Key(),
                 cap::RelIDs{spec.AppGUID, spec.Id, spec.BundleId.Int64(), spec.VariantId.Int64()});
      a.plainEnvironment = otel.Values();
    }
    a.labels = base.Labels.Labels();
    a.annotations = base.Annotations.annotations;
    // With no name given, the account, its log fields, the mode description and the debug logger
    // all keep their defaults.
    if (!spec.ServiceAccountName.empty()) {
      a.serviceAccount = spec.ServiceAccountName;
      a.serviceAccountFields = spec.ServiceAccountLogFields();
      a.modeDescription = std::string(spec.Mode.Description());
      a.debugLogger = d_.debugLogger.get();
    }
    return cap::AssembleJob(a, launcher::NewMountsBuilder(cap::MountParams(cfg), d_.logger));
  }

  documentRunnerDeps d_;
  // A reference, not a copy: the object passed in must outlive the runner. The four constants
  // above have static storage and meet this.
  const documentKind& kind_;
};

}  // namespace

std::shared_ptr<ReportRunner> newProsedownRunner(documentRunnerDeps deps) {
  return std::make_shared<documentRunner>(std::move(deps), kProsedown);
}

std::shared_ptr<ReportRunner> newJupyterRunner(documentRunnerDeps deps) {
  return std::make_shared<documentRunner>(std::move(deps), kJupyter);
}

// Choosing kSite is what leaves out the output directory, the overrides and the report variables.
std::shared_ptr<ReportRunner> newProsedownSiteRunner(documentRunnerDeps deps) {
  return std::make_shared<documentRunner>(std::move(deps), kSite);
}

// kProject is the one kind that sends set-up through setupProject and puts the later spans
// directly under the execute span.
std::shared_ptr<ReportRunner> newScrivelProjectRunner(documentRunnerDeps deps) {
  return std::make_shared<documentRunner>(std::move(deps), kProject);
}

}  // namespace halyard::reports
