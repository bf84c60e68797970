/*
 * Restores a bundle's R packages by running the restore script in a sandboxed job. Build prepares
 * the bundle and the directories, encodes the script's settings as DCF text for its standard
 * input, wraps R in a session command, and hands the assembled job to RunRestoreJob. Two builders
 * share the requests that need R but no container: one restores, the other only logs that nothing
 * will be installed. The system check sends a minimal manifest through the same Builder interface.
 */
#include "builders/r/builder.h"

#include "builders/python/builder.h"
#include "builders/python/restore_job.h"
#include "builders/r/bundle_prep.h"
#include "config/configuration.h"
#include "job/capabilities/assembly.h"
#include "job/jobtag/jobtag.h"
#include "job/runners/errors.h"
#include "job/session/payload.h"
#include "launcher/mounts_builder.h"
#include "logparser/logparser.h"
#include "project/project.h"
#include "util/close_scope.h"
#include "util/dcf.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/ports.h"
#include "versioning/constraint.h"
#include "zqlog/debug_logger.h"

namespace halyard::builders::r {

namespace cap = job::capabilities;

namespace {

// Gives the three numbers only, such as "4.3.1".
std::string dotted(const versioning::Version& v) { return Sprintf("%d.%d.%d", v.Major(), v.Minor(), v.Patch()); }

// The separator goes in only once something has been written, so {"a", "b"} with "," gives "a,b"
// and an empty list gives "".
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : std::string(sep)) + i;
  return out;
}

// Serves bundles that need R but have environment management turned off. Build succeeds at once,
// so the caller can treat it like a real restore.
class noOpBuilder final : public Builder {
 public:
  Status Build(JobLog lgr, const cruntime::CompatibleEnvironment&, const BuildMetadata&, store::BundleRecord,
               const manifest::Manifest&, bool, const std::vector<std::string>&) override {
    lgr->Infof("Bundle requested no R environment restore; Halyard will not perform any R package installation.");
    return {};
  }
  // Differs from the restoring builder's test only in REnvironmentManagement, so no request
  // matches both. A request with CreateContainer set matches neither.
  bool Buildable(const Requirements& req) const override {
    return req.EnvironmentRequirements.RVersionConstraint.Required() && !req.REnvironmentManagement &&
           !req.CreateContainer;
  }
};

// The dependencies and the process runner last as long as the builder; everything else belongs to
// a single Build call and lives in its local variables.
class builder final : public Builder {
 public:
  explicit builder(BuilderDeps d) : d_(std::move(d)) {
    // Reads d_ rather than d, which has already been moved from.
    runner_ = d_.runnerCtx->NewProcessRunner(d_.debugLgr, d_.store, d_.ca, nullptr);
  }

  bool Buildable(const Requirements& req) const override {
    return req.EnvironmentRequirements.RVersionConstraint.Required() && req.REnvironmentManagement &&
           !req.CreateContainer;
  }

  // A non-empty systemCheck makes this a self test: the list goes to the script, the job is tagged
  // "self_test" and the closing success line is left out. The unnamed bool has no effect here.
  Status Build(JobLog lgr, const cruntime::CompatibleEnvironment& compatible, const BuildMetadata& meta,
               store::BundleRecord bundle, const manifest::Manifest& m, bool,
               const std::vector<std::string>& systemCheck) override {
    auto cfg = config::Config();
    // The callback holds its own copy of lgr, so messages from the scope end up in the job's log.
    auto scope = util::NewCloseScope([lgr](std::string_view format, std::span<const Value> args) {
      lgr->Errorf("%s", VSprintf(format, args));
    });
    // Releases the scope on every way out, including the early returns hidden in HY_TRY. It is
    // declared before the directory helpers, so they are destroyed first and the scope is released
    // after them.
    struct releaser {
      std::shared_ptr<util::CloseScope> s;
      ~releaser() { s->Release(); }
    } release{scope};

    const zqlog::Fields fields = {
        {"content_id", meta.AppId()}, {"content_guid", meta.AppGuid()}, {"bundle_id", bundle.Id.Int64()}};
    auto serviceLog = d_.serviceLgr->WithFields(fields);
    // The debug logger is optional, and fields can only be added when there is one.
    std::shared_ptr<zqlog::DebugLogger> debugLog = d_.debugLgr ? d_.debugLgr->WithFields(fields) : nullptr;
    HY_TRY_ASSIGN(auto owners, d_.ownersService->NewOwnersForBuild(meta.AppId()));
    const bool k8s = d_.runnerCtx->Kubernetes();
    auto rc = d_.runnerCtx->ConfigValue;
    cap::DirectoriesHelper dirsHelper;
    dirsHelper.Setup(*cfg, rc);
    const cap::Directories& dirs = dirsHelper.Directories();

    // Used only for the log line below; the R installation was already chosen by the caller.
    auto bundleConstraint = versioning::NewVersionConstraint(m.Platform, m.Environment.R.Requires);
    // Has to come before rIns is dereferenced in the log line and everywhere after it.
    if (compatible.R == nullptr) return Unexpected(errors::New("Unexpected; require compatible R"));
    const auto& rIns = compatible.R;
    lgr->Infof("Bundle requested R version %s; using %s from %s which has version %s",
               bundleConstraint.constraint.String(), rIns->Executable(), compatible.Environment->FullName(),
               rIns->Version().String());
    // Each helper pairs a host directory with its container path. The mounts use the helpers
    // themselves, while the script is told only the container paths.
    cap::DirHelper cache, library;
    cache.Setup(dirs.Host->StowawayCacheDir(), dirs.Container->StowawayCacheDir(), true, rc);
    library.Setup(dirs.Host->RLibraryDir(), dirs.Container->RLibraryDir(), true, rc);
    const bool engine = project::EngineEdition();
    const cap::EnvironmentValues rValues = {{"KELBROOK_PRODUCT", engine ? "" : "HALYARD"},
                                            {"ORVANE_PRODUCT", engine ? "" : "HALYARD"},
                                            {"R_PROFILE_USER", ""},
                                            {"R_ENVIRON_USER", ""}};
    cap::GitCredentialsHelper git;
    HY_TRY(git.Setup());

    // The same apps directory, app and bundle layout as the job's working directory, for example
    // /srv/apps/12/34. The bundle is prepared here before any job exists, so a failure ends the
    // build without starting R.
    const std::string bundleDir = Sprintf("%s/%d/%d", cfg->Applications.appsDir, meta.AppId(), bundle.Id.Int64());
    HY_TRY(BundleHelper().Setup(*serviceLog, debugLog.get(), *lgr, bundleDir, m, owners));

    RestoreJobDirs d;
    HY_TRY(SetupRestoreJobDirs(d, *cfg, dirs, rc, k8s, owners, *scope, meta.AppId(), bundle.Id.Int64()));

    // Environments with different cache names get separate subdirectories of the library and the
    // cache: the name "jammy" under /lib/R gives /lib/R/jammy.
    const std::string cacheName = compatible.Environment->Cache();
    // Needs the directories set up above, since the runtime directory is read from d.
    StowawayInput input = NewStowawayInput(*cfg, meta, rIns->Version(), d.runtime.RuntimeDir(),
                                           util::JoinPath(library.ContainerDir(), cacheName),
                                           util::JoinPath(cache.ContainerDir(), cacheName), systemCheck,
                                           GetRPackageRepositoryResolution(*lgr, m, *cfg));
    HY_TRY_ASSIGN(std::string stdinText, util::EncodeDCFString(input));

    auto finder = util::NewDefaultFinder();
    cap::SessionHelper session;
    HY_TRY(session.Setup(*d_.runnerCtx, finder));
    cap::TLSCertHelper tls;
    if (d_.sessionTLSProvider != nullptr) HY_TRY(tls.Setup(*d_.sessionTLSProvider));
    // Values are collected only now because the base, git and TLS helpers have to be set up first.
    // Without a TLS provider, tls contributes whatever it holds by default.
    const cap::EnvironmentValues initial = cap::Concat({&d.base.Values(), &rValues, &git.Values(), &tls.Values()});

    job::session::NoopProxyConfigurator proxy;
    HY_TRY_ASSIGN(auto encrypter, job::session::NewEncrypter(cfg->SessionPayloadKey()));
    cap::CommandHelper command;
    // R takes its program from the file named after -f, which leaves standard input free to carry
    // the encoded settings.
    HY_TRY(command.Setup(RestoreCommandInput(Context::Background(), *lgr, m, meta, bundle, d, session, proxy,
                                             *encrypter, initial, compatible.Environment->Supervisor(), stdinText,
                                             {rIns->Executable(), "--no-restore", "--no-save", "-s", "-f",
                                              util::JoinPath(d.runtime.RuntimeDir(), std::string(kRestoreScript))})));

    // The same tag goes into the job's labels and its identity, so the two agree on what kind of
    // run this was.
    const std::string tag = systemCheck.empty() ? "stowaway_restore" : "self_test";
    cap::BuildLabelHelper labels;
    // Python and Scrivel may be absent from the environment; a null installation becomes an empty
    // optional instead of being dereferenced.
    auto version = [](const versioning::InstallationPtr& i) {
      return i == nullptr ? cap::OptionalVersion(std::nullopt) : cap::OptionalVersion(i->Version());
    };
    HY_TRY(labels.Setup(meta.AppId(), meta.AppGuid(), bundle.Id.Int64(), cfg->Server.NodeName, d.jobDir.Key(), tag,
                        version(compatible.R), version(compatible.Python), version(compatible.Scrivel),
                        std::nullopt));

    // The assembly points at command and at the directory helpers rather than owning them, so
    // those locals must outlive the AssembleJob call.
    cap::JobAssembly a;
    a.name = std::string(cap::jobnames::REnvironmentRestore);
    a.cluster = compatible.Environment->Cluster();
    a.image = compatible.Environment->Name();
    a.user = owners.ProcessUser.Name;
    a.workingDirectory = d.working.ContainerDir();
    a.command = &command;
    a.dirMounts = {{&d.working, false}, {&d.jobDir, false}, {&library, false},
                   {&cache, false},     {&d.temp, false},   {&d.home, false}};
    a.runtimeMounts = d.runtime.Mounts();
    a.maskingMounts = d.masking.Mounts();
    a.exposedPorts = session.ExposedPorts();
    a.homeDir = d.home.ContainerDir();
    a.tempDir = d.temp.ContainerDir();
    a.labels = labels.Labels();
    a.annotations = cap::JobAnnotations({}, cfg->Server.Address);
    // Shares ownership with lgr while exposing it as a SimpleLogger, so the mounts builder can
    // keep the logger alive.
    auto mountLog = std::shared_ptr<job::jogger::SimpleLogger>(lgr, lgr.get());
    HY_TRY_ASSIGN(auto launcherJob, cap::AssembleJob(a, launcher::NewMountsBuilder(cap::MountParams(*cfg), mountLog)));

    // The parser must be listening before the job starts, because RunRestoreJob asks it for the
    // primary error once the job has failed. It is attached for "stdout" only.
    auto parser = logparser::NewRBuildLogParser();
    auto jobLog = lgr->Copy();
    jobLog->AddListener(job::jogger::NewListener(parser, {"stdout"}));
    const job::runners::JobIdentity id = RestoreJobIdentity(meta, bundle, owners, d.jobDir.Key(), tag);
    // The limit stays at its zero default, so an R restore may run for as long as it needs.
    RestoreRun how;
    how.store = d_.store;
    how.ca = d_.ca;
    how.session = session.HostPorter();
    // Has to equal the status the restore script exits with on a version mismatch. A run that
    // fails with 14 logs the warning below and still fails the build.
    how.mismatchExit = 14;
    // Capturing by reference is sound because RunRestoreJob calls this before it returns, while
    // the locals still exist.
    how.onMismatch = [&] {
      serviceLog->Warnf(
          "The R installation at %s claims to not have version %s. The R installation may have changed. Restart "
          "Orvane Halyard to re-analyze the available R installations.",
          rIns->Executable(), rIns->Version().String());
    };
    HY_TRY(RunRestoreJob(*runner_, jobLog, *parser, id, launcherJob, how));
    if (systemCheck.empty()) {
      jobLog->Infof("Completed stowaway build using %s against R version: '%s'", compatible.Environment->FullName(),
                    rIns->Version().String());
    }
    return {};
  }

 private:
  BuilderDeps d_;
  std::shared_ptr<job::runners::ProcessRunner> runner_;
};

}  // namespace

// A strict server cannot be overridden: server "strict" with manifest "lax" gives "strict".
// Otherwise a known value wins, so server "lax" with manifest "legacy" gives "legacy", and an
// unknown one such as "newest" falls back to "lax".
std::string GetRPackageRepositoryResolution(job::jogger::SimpleLogger& logger, const manifest::Manifest& m,
                                            const config::Configuration& cfg) {
  const std::string server = cfg.R.PackageRepositoryResolution.String();
  const std::string& asked = m.Environment.R.PackageRepositoryResolution;
  // A manifest that asks for nothing gets the server's value without a log line.
  if (asked.empty()) return server;
  if (server == "strict") {
    logger.Warnf("Ignoring manifest package repository resolution '%s' because server is set to strict mode "
                 "(server='%s')",
                 asked, server);
    return server;
  }
  // The match is exact and case-sensitive, so "Lax" ends in the warning below.
  if (asked == "lax" || asked == "strict" || asked == "legacy" || asked == "lockfile") {
    logger.Infof("Using R package repository resolution from manifest: '%s' (server default: '%s')", asked, server);
    return asked;
  }
  logger.Warnf("Invalid package repository resolution in manifest: '%s'. Must be 'lax', 'strict', 'legacy', or "
               "'lockfile'. Using server default: '%s'",
               asked, server);
  return server;
}

// The directories passed in must be container paths, since the script uses them from inside the
// job. The lists are flattened differently: external packages are joined with commas, system check
// items with spaces.
StowawayInput NewStowawayInput(const config::Configuration& cfg, const BuildMetadata& meta,
                               const versioning::Version& rVersion, const std::string& runtimeDir,
                               const std::string& rLibraryDir, const std::string& cacheDir,
                               const std::vector<std::string>& systemCheck, std::string resolution) {
  StowawayInput in;
  in.HalyardDir = runtimeDir;
  in.Version = project::Version();
  in.InstalledRVersion = dotted(rVersion);
  in.RLibraryDir = rLibraryDir;
  in.StowawayCacheDir = cacheDir;
  in.HTTPProxy = cfg.Packages.HTTPProxy;
  in.HTTPSProxy = cfg.Packages.HTTPSProxy;
  in.ExternalPackages = joined(cfg.R.Externals, ",");
  in.CompilationConcurrency = cfg.Server.CompilationConcurrency;
  in.RepositoryOverrides = cfg.GetRPackageRepositories();
  in.SystemCheck = joined(systemCheck, " ");
  in.TestLoadBinaryPackages = cfg.R.TestLoadBinaryPackages;
  in.RestoreUsesGitCredentials = cfg.R.RestoreUsesGitCredentials;
  in.CrateyardURLRewriting = cfg.R.CrateyardURLRewriting.String();
  in.CrateyardManylinuxVersion = cfg.R.CrateyardManylinuxVersion.String();
  in.PackageRepositoryResolution = std::move(resolution);
  // Needs both the server's permission and the content's own setting; either one being off leaves
  // the package out.
  in.InjectOtelPackage = cfg.Applications.AllowTraceCollection && meta.TraceCollectionEnabled();
  return in;
}

std::shared_ptr<Builder> NewBuilder(BuilderDeps deps) { return std::make_shared<builder>(std::move(deps)); }
std::shared_ptr<Builder> NewNoOpBuilder() { return std::make_shared<noOpBuilder>(); }

// The manifest carries just an app mode and, when R is present, its exact version as the platform.
// The constraint that Build derives therefore comes from the very installation being checked.
std::pair<std::string, std::optional<Error>> BuilderSystemCheck(apps::runas::OwnersService& ownersService,
                                                                Builder& b, const std::vector<std::string>& systemCheck,
                                                                const config::Configuration& cfg,
                                                                const cruntime::CompatibleEnvironment& compatible) {
  manifest::Manifest m;
  m.Metadata.AppMode = worker::apptypes::AppMode::Unknown.String();
  if (compatible.R != nullptr) m.Platform = compatible.R->Version().String();
  return python::SystemCheckBuild(ownersService, b, systemCheck, cfg, compatible, m);
}

}  // namespace halyard::builders::r
