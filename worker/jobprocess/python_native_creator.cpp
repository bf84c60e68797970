#include "worker/jobprocess/python_native_creator.h"

#include "apps/apikey/provisioner.h"
#include "apps/runas/permissions.h"
#include "auth/jwt/tokens.h"
#include "cerrors/cerrors.h"
#include "config/configuration.h"
#include "cruntime/environments.h"
#include "job/capabilities/assembly.h"
#include "job/jogger/jogger.h"
#include "job/mounts/mounts.h"
#include "job/pyproc/pyproc.h"
#include "job/session/token_refresher.h"
#include "logger/debug/regions.h"
#include "metrics/events/event.h"
#include "project/project.h"
#include "util/nlohmann_json.h"
#include "worker/addressable_proc.h"
#include "worker/jobprocess/native_parts.h"
#include "zqlog/debug_logger.h"

namespace halyard::worker {

namespace cap = job::capabilities;

Error NewPythonUnavailableEngineError() {
  return cerrors::NewDescriptiveError(403, "Python support is not available.", "");
}

PythonAppNativeProcessCreator::PythonAppNativeProcessCreator(
    std::shared_ptr<store::Store> cstore, std::shared_ptr<job::mounts::OwnersService> ownersService,
    std::shared_ptr<cruntime::Environments> environments, std::shared_ptr<job::pyproc::PyProcFactory> pyprocf,
    std::shared_ptr<apps::apikey::Provisioner> keyProvisioner,
    std::shared_ptr<appspec::AppMetadataProvider> metadataProvider)
    : pythonAppBaseProcessCreator(std::move(cstore)),
      debugLogger_(zqlog::NewDebugLogger(logger::debug::PyProc)),
      ownersService_(std::move(ownersService)),
      environments_(std::move(environments)),
      pyprocf_(std::move(pyprocf)),
      keyProvisioner_(std::move(keyProvisioner)),
      metadataProvider_(std::move(metadataProvider)) {
  if (cstore_ != nullptr) contentSessionTokenCreator_ = job::session::NewHostTokenCreator(config::Config()->Server.Address);
}

void PythonAppNativeProcessCreator::DebugPyAppInput(std::string_view message,
                                                    const nlohmann::ordered_json& input) const {
  if (!debugLogger_->Enabled()) return;
  nlohmann::ordered_json shown = input;
  shown["SharedSecret"] = "";
  std::string text;
  try {
    text = shown.dump();
  } catch (const nlohmann::json::exception& e) {
    debugLogger_->Debugf("Couldn't parse an Python App input for debugging: %s", e.what());
    return;
  }
  debugLogger_->Base()->WithFields({{"results", Value(text)}})->Debugf("%s", message);
}

Result<std::shared_ptr<Process>> PythonAppNativeProcessCreator::Create(const Context& ctx,
                                                                       std::shared_ptr<job::jogger::Logger> logger,
                                                                       const AppSpec& spec,
                                                                       const std::string& sharedSecret,
                                                                       const WorkerId& workerId,
                                                                       std::shared_ptr<util::CloseScope> scope,
                                                                       std::shared_ptr<events::PrescientEmitter> bus) {
  if (!project::EngineEdition()) {
    return Unexpected(errors::New("the Python application native process creator only supports halyard-engine"));
  }
  auto cfg = config::Config();
  if (!cfg->Python.Enabled) return Unexpected(NewPythonUnavailableEngineError());
  job::jogger::SimpleLogger& log = *logger;
  HY_TRY_ASSIGN(NativeRun run, beginNativeRun(log, *environments_, *ownersService_, spec));
  HY_TRY_ASSIGN(appspec::AppMetadata metadata, metadataProvider_->GetMetadata(spec.AppDir));
  HY_TRY_ASSIGN(auto pyInstall, locateNativeInstallation(log, *run.environment->Python(), spec.PyVersion,
                                                         metadata.RequestedPythonVersion,
                                                         metadata.RequestedPythonRequires, "a Python",
                                                         cerrors::RuntimeKind::Python));

  HY_TRY_ASSIGN(keysmith::crypt::EnvMap env, nativeContentEnvironment(log, *cfg, cstore_.get(), spec));
  cap::ProgrammerHelper programmer;
  if (keyProvisioner_ != nullptr) {
    HY_TRY(programmer.Setup(*keyProvisioner_, contentSessionTokenCreator_.get(), *scope, spec.Id, spec.AppGUID,
                            run.jobDir.Key()));
  }
  // One at a time: a value that cannot be sealed is left out, not fatal.
  if (cfg->Crypter() != nullptr) {
    for (const auto& v : programmer.Values()) {
      (void)keysmith::crypt::ExtendEncryptedEnv(*cfg->Crypter(), env, {{v.Name, v.Value}}, false);
    }
  }
  cap::JobSecretHelper jobSecret;
  HY_TRY(jobSecret.Setup(cstore_, spec.Id, run.jobDir.Key(), *scope));

  std::shared_ptr<job::sandboxed_proc::Proc> proc = pyprocf_->NewPyProc(
      {spec.AppGUID, spec.Id, spec.BundleId, spec.VariantId}, pyInstall, run.environment->Supervisor(),
      nativeRunAs(*cfg, spec, run.owners), spec.SchedOpts.MemoryLimit.Get(), run.jobDir.Key(), jobSecret.Secret(),
      run.jobDir.LocalDir(), run.jobDir.ContainerDir(), env, {});
  HY_TRY_ASSIGN(NativeProcess started, addressNativeProcess(*cfg, proc, cstore_, run, spec, *scope, logger));
  auto& mounts = proc->Mounts();
  std::string bookmarks;
  if (spec.Mode == apptypes::AppMode::PythonBrisca && cfg->Applications.BriscaBookmarking) {
    HY_TRY_ASSIGN(bookmarks, apps::runas::NewPermissionsManager(*cfg)->EnsureBookmarksDirectory(spec.Id, run.owners));
    HY_TRY(job::mounts::MountBookmarks(*cfg, bookmarks, mounts));
  }
  HY_TRY(job::mounts::MountPythonEnvironmentCacheDir(*cfg, run.dirs.Local->PythonEnvironmentCacheDir(), mounts));
  HY_TRY(proc->FinalizeMounts());

  cap::EnvironmentManagerPythonHelper pyManager;
  HY_TRY(pyManager.Setup(spec.PyEnvironmentManagement));
  HY_TRY_ASSIGN(Duration maxBuild, computeMaxEnvironmentBuildDuration(*cfg, spec.SchedOpts.InitTimeout.Get()));
  nlohmann::ordered_json input;
  input["HalyardDir"] = project::Path("");
  input["Version"] = project::Version();
  input["AppDir"] = mounts.Resolve(spec.AppDir);
  input["EnvironmentManager"] = pyManager.Manager();
  // The bookmark directory as the process sees it.
  input["BookmarkDir"] = bookmarks.empty() ? "" : mounts.Resolve(bookmarks);
  input["Host"] = started.listen.host;
  input["Port"] = started.listen.port;
  input["SharedSecret"] = sharedSecret;
  input["WorkerId"] = workerId;
  input["StickyWorkerCookie"] = metadata.StickyWorkerCookie;
  input["InstalledPythonVersion"] = pyInstall->Version().String();
  input["BundlePythonVersion"] = spec.PyVersion;
  input["Entrypoint"] = metadata.EntryPoint;
  input["MaxEnvironmentBuildDuration"] = static_cast<int64_t>(maxBuild.ns / 1'000'000'000);
  input["StaticPageTemplates"] = project::Path("python/templates");
  addPythonAppClientSettings(input, spec, *cfg);
  DebugPyAppInput("Sending app STDIN", input);
  HY_TRY(proc->SetExecutionParameters(project::Path("python/run_app.py"), spec.AppDir, input.dump()));

  auto [tag, tagErr] = appModeToJobTag(spec.Mode);
  if (tagErr) return Unexpected(*tagErr);
  HY_TRY(proc->Start(ctx, job::jobtag::Tag(tag), std::nullopt, {}));
  watchNativeProcess(proc, bus, workerId, spec, events::NewAPILaunchEvent, events::NewAPIExitEvent, logger,
                     started.stdoutWriter, started.stderrWriter);
  return std::shared_ptr<Process>(started.addressable);
}

std::shared_ptr<PythonAppNativeProcessCreator> NewPythonAppNativeProcessCreator(
    std::shared_ptr<store::Store> cstore, std::shared_ptr<job::mounts::OwnersService> ownersService,
    std::shared_ptr<cruntime::Environments> environments, std::shared_ptr<job::pyproc::PyProcFactory> pyprocf,
    std::shared_ptr<apps::apikey::Provisioner> keyProvisioner,
    std::shared_ptr<appspec::AppMetadataProvider> metadataProvider) {
  return std::make_shared<PythonAppNativeProcessCreator>(std::move(cstore), std::move(ownersService),
                                                         std::move(environments), std::move(pyprocf),
                                                         std::move(keyProvisioner), std::move(metadataProvider));
}

}  // namespace halyard::worker
