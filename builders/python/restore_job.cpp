/*
 * Assembles and runs the job that restores a bundle's packages. SetupRestoreJobDirs has to come
 * first, because RestoreCommandInput reads the job key, the container path and the runtime
 * directory from the helpers it sets up. The caller builds a launcher job from that command, and
 * RunRestoreJob starts it, waits for its end and turns a failure into a single error. An expired
 * limit outranks an error parsed from the output, which outranks the process's own result.
 */
#include "builders/python/restore_job.h"

#include "config/configuration.h"
#include "job/jobtag/jobtag.h"
#include "job/runners/errors.h"
#include "util/fmt.h"
#include "worker/appspec/breadcrumbs.h"

namespace halyard::builders {

Status SetupRestoreJobDirs(RestoreJobDirs& d, const config::Configuration& cfg,
                           const job::capabilities::Directories& dirs,
                           std::shared_ptr<const job::capabilities::RunnerDataDirConfig> rc, bool k8s,
                           const job::mounts::Owners& owners, util::CloseScope& scope, int64_t appId,
                           int64_t bundleId) {
  // With apps directory /srv/apps, app 12 and bundle 34 the working directory is /srv/apps/12/34.
  d.working.Setup(Sprintf("%s/%d/%d", dirs.Host->AppsDir(), appId, bundleId), dirs, rc);
  HY_TRY(d.temp.Setup(k8s, owners, scope, rc));
  // The home helper is given d.temp, so temp has to be set up before it.
  HY_TRY(d.home.Setup(k8s, owners, d.temp, rc));
  d.runtime.Setup(cfg.Launcher.HalyardDir, cfg.Launcher.HalyardExtDir, cfg.Launcher.HalyardDir,
                  cfg.Launcher.RuntimeProvidesHalyard);
  d.masking.Setup(k8s);
  HY_TRY(d.jobDir.Setup(appId, owners, dirs, rc));
  return d.base.Setup(k8s);
}

// The two checks are independent, so a manifest can earn both warnings. Python version 3.11 with
// an empty requirement gives "python-matching"; with the requirement ">=3.9" it gives nothing.
std::vector<std::string> RestoreSessionWarnings(const manifest::Manifest& m) {
  std::vector<std::string> warnings;
  if (!m.Python.Version.empty() && m.Environment.Python.Requires.empty()) warnings.push_back("python-matching");
  if (!m.Platform.empty() && m.Environment.R.Requires.empty()) warnings.push_back("r-matching");
  return warnings;
}

// The result keeps plain pointers to ctx, lgr, session, proxy and encrypter, so the caller must
// keep those alive for as long as it uses the result.
job::capabilities::CommandSetupInput RestoreCommandInput(
    const Context& ctx, job::jogger::Logger& lgr, const manifest::Manifest& m, const BuildMetadata& meta,
    const store::BundleRecord& bundle, const RestoreJobDirs& d, const job::capabilities::SessionHelper& session,
    const job::session::ProxyConfigurator& proxy, const job::session::Encrypter& encrypter,
    job::capabilities::EnvironmentValues initial, std::string supervisor, std::string stdinText,
    std::vector<std::string> command) {
  job::capabilities::CommandSetupInput in;
  in.ctx = &ctx;
  in.logger = &lgr;
  in.warnings = worker::appspec::WarningMessages(RestoreSessionWarnings(m));
  in.breadcrumbs = worker::appspec::NewBreadcrumbsFromFields(meta.AppGuid(), meta.AppId(), bundle.Id,
                                                             store::storetypes::VariantId(0), d.jobDir.Key());
  in.sessionHostPorter = &session;
  in.sessionWritesPIDs = session.WritesPIDs();
  in.sessionKeyOnStdin = session.KeyOnStdin();
  in.proxy = &proxy;
  in.encrypter = &encrypter;
  in.jobMountedDir = d.jobDir.ContainerDir();
  in.runtimeTargetDir = d.runtime.RuntimeDir();
  in.environmentJSON = "{}";
  in.initialEnvironment = std::move(initial);
  in.supervisor = std::move(supervisor);
  in.commandStdin = std::move(stdinText);
  in.command = std::move(command);
  return in;
}

job::runners::JobIdentity RestoreJobIdentity(const BuildMetadata& meta, const store::BundleRecord& bundle,
                                             const job::mounts::Owners& owners,
                                             const store::storetypes::JobKey& jobKey, const std::string& tag) {
  job::runners::JobIdentity id;
  id.AppId = meta.AppId();
  id.AppGuid = meta.AppGuid();
  id.BundleId = bundle.Id;
  id.SharedGroup = owners.SharedGroup.Name;
  id.JobKey = jobKey;
  id.Tag = job::jobtag::Tag(tag);
  return id;
}

Status RunRestoreJob(job::runners::ProcessRunner& runner, const std::shared_ptr<job::jogger::Logger>& log,
                     const logparser::LogParser& parser, const job::runners::JobIdentity& id,
                     const launcher::Job& job, const RestoreRun& how) {
  // How long a stopped job may take to end before it is killed.
  constexpr auto kStopGrace = std::chrono::seconds(10);
  auto started = runner.Start(log, id, job, {});
  // The job never started, so there is no exit status and -1 takes its place.
  if (!started) return Unexpected(job::runners::NewPrestartError(-1, started.error()));
  auto process = *started;
  auto [jobCtx, cancel] = WithCancel(Context::Background());
  job::runners::SessionWatch watch =
      job::runners::WatchSession(how.store, how.ca, log, how.session, id, *process, jobCtx, cancel);
  // A hung install must not hold the build and its lock for ever; whatever
  // the output said, the limit is why it ended.
  if (how.limit.ns > 0 && !process->WaitDone(how.limit)) {
    (void)process->Stop();
    // With a limit of 600 seconds, a job that ignores Stop is killed after about 610. The wait
    // that follows has no bound, so the function returns only once the process has ended.
    if (!process->WaitDone(Duration(kStopGrace))) (void)process->Kill();
    process->WaitDone();
    return Unexpected(errors::New(how.limitMessage));
  }
  // Without a limit this is where the whole run is waited for; a job that ended within its limit
  // passes straight through.
  process->WaitDone();
  auto err = process->Error();
  if (!err) return Ok();
  // This is the fallback, returned only when the parser found no primary error in the output.
  Error failed = job::runners::NewProcessResultError(process->ExitCode(), *err);
  // The callback only reports: the run still fails with one of the errors below.
  if (process->ExitCode() == how.mismatchExit && how.onMismatch) how.onMismatch();
  if (auto logged = parser.GetPrimaryError()) return Unexpected(NewLoggedBuildError(*logged));
  return Unexpected(failed);
}

}  // namespace halyard::builders
