/*
 * Renders a throw-away bundle through the document runner and returns what the render logged and
 * whether it failed. SystemCheckRunner::Run makes the bundle directory, derives the worker's spec
 * from it, fills in the runner's dependencies and passes the runner to the RunReportSystemCheck
 * hook, which blocks until the render is over. The job's logger and Run share one capturing
 * logger, so lines written during the render can be read back afterwards. The directory has to
 * exist before the spec is built and is removed only when Run returns.
 */
#include "reports/system_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "apps/apikey/provisioner.h"
#include "apps/runas/permissions.h"
#include "config/configuration.h"
#include "config/scheduler.h"
#include "job/jogger/jogger.h"
#include "job/session/payload.h"
#include "job/session/token_refresher.h"
#include "logger/debug/regions.h"
#include "manifest/manifest.h"
#include "reports/document_runner.h"
#include "util/dirtree.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/random.h"
#include "worker/jobprocess/r_api_creator.h"
#include "zqlog/capturing_logger.h"
#include "zqlog/debug_logger.h"

namespace halyard::reports {
namespace {

// A self-test publishes, activates and mails nothing. A failed render is
// handed back as it came: it is the check's failure, and returning nothing
// would make every broken installation pass.
class nullReportAction final : public postRenderAction {
 public:
  Status continueError(const Context&, const store::storetypes::JobKey&, const Error& err,
                       const std::optional<logparser::LoggedError>&) override {
    return Unexpected(err);
  }
  Status continueSuccess(const Context&, const store::storetypes::JobKey&, const std::string&, TimePoint,
                         Duration) override {
    return Ok();
  }
};

// Without Python its version stays empty. The app mode text has to agree with the XdmStatic mode
// in the app spec and the execution control, since all three describe the same render.
manifest::Manifest newSystemCheckManifest(const versioning::InstallationPtr& rInstall,
                                          const versioning::InstallationPtr& pyInstall) {
  manifest::Manifest m;
  m.Platform = rInstall->Version().String();
  m.Metadata.AppMode = "xdm-static";
  if (pyInstall) m.Python.Version = pyInstall->Version().String();
  return m;
}

// The prefix holds the executable's directory: /opt/python/3.11/bin/python3
// gives /opt/python/3.11.
std::string pythonPrefix(const versioning::InstallationPtr& pyInstall) {
  return util::DirPath(util::DirPath(pyInstall->Executable()));
}

// Both steps accept an entry that already exists, so a second call on the same directory succeeds;
// an existing env is then left as it is, wherever it points.
Status createSystemCheckPython(const config::Configuration& cfg, const std::string& dirPath,
                               const versioning::InstallationPtr& pyInstall) {
  const std::string python = util::JoinPath(dirPath, "python");
  const auto& a = cfg.Applications;
  if (Status st = util::Mkdir(python, 0750, a.RunAs, a.SharedRunAsUnixGroup); !st) {
    // An error of another type gives a null pe and is returned like any errno but EEXIST.
    const auto* pe = errors::As<util::PathError>(st.error());
    if (pe == nullptr || pe->Errno() != EEXIST) return st;
  }
  // Exactly 0750, whatever the creation mask took away.
  if (::chmod(python.c_str(), 0750) != 0) return Unexpected(util::NewPathError("chmod", python, errno));
  const std::string env = util::JoinPath(python, "env");
  const std::string prefix = pythonPrefix(pyInstall);
  if (::symlink(prefix.c_str(), env.c_str()) != 0 && errno != EEXIST) {
    return Unexpected(util::NewLinkError("symlink", prefix, env, errno));
  }
  return Ok();
}

// Fans the job's lines out to two or three listeners. The service log takes the system source
// alone, the content logger joins only when the configuration supplies one, and the capturing
// logger also takes stdout and stderr, which brings the check script's own output into the result.
std::shared_ptr<job::jogger::Logger> newSystemCheckLog(const config::Configuration& cfg,
                                                       const std::shared_ptr<zqlog::CapturingLogger>& captured) {
  std::shared_ptr<job::jogger::Logger> log = job::jogger::NewLogger();
  std::shared_ptr<zqlog::Logger> service = zqlog::DefaultLogger();
  log->AddListener(
      job::jogger::NewListener(job::jogger::NewWrappedLogger(service), {std::string(job::jogger::SourceSystem)}));
  if (auto content = cfg.ContentLogger(service, {})) log->AddListener(job::jogger::NewStreamListeners(content));
  log->AddListener(job::jogger::NewListener(
      job::jogger::NewWrappedLogger(captured),
      {std::string(job::jogger::SourceSystem), std::string(job::jogger::SourceStdout),
       std::string(job::jogger::SourceStderr)}));
  return log;
}

ExecutionControl systemCheckControl() {
  ExecutionControl c;
  c.Source.Name = "system-check";
  c.Source.AppMode = worker::apptypes::AppMode::XdmStatic;
  c.Reason = "requested";
  return c;
}

// The loop throws away what it receives and serves only to block until Receive returns false;
// Error is read after that. The background context means that no caller's cancellation or deadline
// cuts the wait short.
Status runReportSystemCheck(ReportRunner& runner, const std::vector<std::string>& systemCheck) {
  HY_TRY_ASSIGN(std::shared_ptr<ReportJob> job, runner.Run(Context::Background(), systemCheck, {}));
  while (job->CloseChannel->Receive()) {
  }
  if (job->Error) return Unexpected(*job->Error);
  return Ok();
}

}  // namespace

ReportSystemCheckFunc RunReportSystemCheck = runReportSystemCheck;

namespace internal {

// On success the caller owns the directory and has to remove it.
Result<std::string> createSystemCheckDirectory(const config::Configuration& cfg,
                                               apps::runas::OwnersService& ownersService,
                                               const versioning::InstallationPtr& rInstall,
                                               const versioning::InstallationPtr& pyInstall) {
  HY_TRY_ASSIGN(apps::runas::Owners owners, ownersService.NewOwnersForSetup(0, "", worker::apptypes::AppMode::Unknown));
  HY_TRY_ASSIGN(std::string bundleDir,
                apps::runas::NewPermissionsManager(cfg)->EnsureSystemCheckBundleDirectory(owners));
  const std::string dir = util::JoinPath(bundleDir, util::RandomString(12));
  HY_TRY(util::Mkdir(dir, 0750, cfg.Applications.RunAs, cfg.Applications.SharedRunAsUnixGroup));
  // From here on the directory exists, so a failure is kept in made and not returned at once: the
  // caller gets no path with an error and could not clean up. A failed manifest skips the Python
  // step.
  Status made = manifest::WriteManifest(dir, newSystemCheckManifest(rInstall, pyInstall));
  if (made && pyInstall) made = createSystemCheckPython(cfg, dir, pyInstall);
  if (!made) {
    (void)util::RemoveAll(dir);
    return Unexpected(made.error());
  }
  return dir;
}

worker::AppSpec newSystemCheckAppSpec(const config::Configuration& cfg, const std::string& directory,
                                      const cruntime::CompatibleEnvironment& compatible) {
  worker::AppSpec s;
  s.Mode = worker::apptypes::AppMode::XdmStatic;
  s.ContentRunAs = s.EffectiveRunAs = cfg.Applications.RunAs;
  s.AppDir = directory;
  s.EnvironmentGuid = compatible.Environment->Identifier();
  s.ClusterName = compatible.Environment->Cluster();
  s.RVersion = compatible.R->Version().String();
  // Both members are true, so the setting is present and switched on. The Python counterpart is
  // filled in only with a Python and otherwise stays unset.
  s.REnvironmentManagement = store::NullBool{true, true};
  if (compatible.Python) {
    s.PyVersion = compatible.Python->Version().String();
    s.PyEnvironmentManagement = store::NullBool{true, true};
  }
  s.EnvironmentJson = "{}";
  s.SchedOpts = config::GetSchedulerSettingsForAppMode(cfg, "xdm-static");
  s.BuildStatus = store::BuildStatus::BuildStatusComplete;
  return s;
}

}  // namespace internal

SystemCheckResult SystemCheckRunner::Run(const std::vector<std::string>& systemCheck,
                                         const cruntime::CompatibleEnvironment& compatible) const {
  Result<std::string> dir =
      internal::createSystemCheckDirectory(*cfg, *ownersService, compatible.R, compatible.Python);
  if (!dir) return {"", Unexpected(dir.error())};
  // Locals are destroyed in reverse order, so a guard declared before d and the runner still has
  // the directory in place while they are torn down. An error from the removal is dropped and does
  // not replace the render's result.
  struct removeDir {
    std::string path;
    ~removeDir() { (void)util::RemoveAll(path); }
  } cleanup{*dir};

  documentRunnerDeps d;
  d.appSpec = internal::newSystemCheckAppSpec(*cfg, *dir, compatible);
  // Held here as well as in the job's logger, because d is moved into the runner before the
  // messages are read.
  std::shared_ptr<zqlog::CapturingLogger> captured = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  d.logger = newSystemCheckLog(*cfg, captured);
  d.environments = environments;
  d.store = store;
  d.ownersService = ownersService;
  d.keyProvisioner = apps::apikey::NewDummyProvisioner();
  if (auto enc = job::session::NewEncrypter(cfg->SessionPayloadKey())) d.encrypter = *enc;
  d.contentSessionTokenCreator = job::session::NewHostTokenCreator(cfg->Server.Address);
  // ca points to a const object while this call takes a mutable one; the cast shares ownership and
  // copies nothing.
  auto backend = runnerCtx->NewProcessRunner(rprocDebugLogger, store, std::const_pointer_cast<util::crypt::CA>(ca),
                                             worker::NewNoPasswordGetter());
  d.processRunner = NewDefaultProcessRunner(store, ca, std::move(backend));
  d.runnerCtx = runnerCtx;
  d.debugLogger = zqlog::NewDebugLogger(logger::debug::LauncherJobs);
  d.control = systemCheckControl();
  d.action = std::make_shared<nullReportAction>();
  d.sessionTLSProvider = sessionTLSProvider;
  std::shared_ptr<ReportRunner> runner = newProsedownRunner(std::move(d));

  // A failure does not return early, because the lines captured up to that point are what explains
  // it.
  Status err = RunReportSystemCheck(*runner, systemCheck);
  std::string log;
  // Line breaks go between messages only, so "a" and "b" become two lines with no break after the
  // second.
  for (const std::string& line : captured->Messages()) log += (log.empty() ? "" : "\n") + line;
  return {std::move(log), std::move(err)};
}

}  // namespace halyard::reports
