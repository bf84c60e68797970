#include "worker/jobprocess/r_native.h"

#include "apps/apikey/provisioner.h"
#include "config/configuration.h"
#include "job/capabilities/environment.h"
#include "job/capabilities/assembly.h"
#include "job/rproc/rproc.h"

namespace halyard::worker {

namespace cap = job::capabilities;

Result<NativeRProcess> prepareNativeR(
    const NativeRParts& parts, const config::Configuration& cfg, std::shared_ptr<job::jogger::Logger> logger,
    const AppSpec& spec, util::CloseScope& scope,
    const std::function<Status(const NativeRun&, job::mounts::MountManager&)>& extraMounts) {
  job::jogger::SimpleLogger& log = *logger;
  HY_TRY_ASSIGN(NativeRun run, beginNativeRun(log, *parts.environments, *parts.ownersService, spec));
  // Unreadable metadata counts as requesting no version.
  appspec::AppMetadata metadata;
  if (parts.metadataProvider != nullptr) {
    if (auto got = parts.metadataProvider->GetMetadata(spec.AppDir)) metadata = *got;
  }
  NativeRProcess p;
  HY_TRY_ASSIGN(p.rInstall, locateNativeInstallation(log, *run.environment->R(), spec.RVersion,
                                                     metadata.RequestedRVersion, metadata.RequestedRRequires, "an R",
                                                     cerrors::RuntimeKind::R));
  if (!spec.PyVersion.empty()) {
    HY_TRY_ASSIGN(p.pyInstall, locateNativeInstallation(log, *run.environment->Python(), spec.PyVersion,
                                                        metadata.RequestedPythonVersion,
                                                        metadata.RequestedPythonRequires, "a Python",
                                                        cerrors::RuntimeKind::Python));
  }
  // The content's own variables, then the integrations' and the programmer's
  // sealed beside them without replacing any.
  HY_TRY_ASSIGN(keysmith::crypt::EnvMap env, nativeContentEnvironment(log, cfg, parts.cstore.get(), spec));
  cap::ProgrammerHelper programmer;
  if (parts.keyProvisioner != nullptr) {
    HY_TRY(programmer.Setup(*parts.keyProvisioner, parts.contentSessionTokenCreator.get(), scope, spec.Id,
                            spec.AppGUID, run.jobDir.Key()));
  }
  if (!programmer.Values().empty()) {
    if (cfg.Crypter() == nullptr) return Unexpected(errors::New("no server key to seal the content's variables"));
    keysmith::crypt::EnvMap own;
    for (const auto& v : programmer.Values()) own.emplace(v.Name, v.Value);
    HY_TRY(keysmith::crypt::ExtendEncryptedEnv(*cfg.Crypter(), env, own, false));
  }
  cap::JobSecretHelper jobSecret;
  HY_TRY(jobSecret.Setup(parts.cstore, spec.Id, run.jobDir.Key(), scope));

  p.proc = parts.rprocf->NewRProc({spec.AppGUID, spec.Id, spec.BundleId, spec.VariantId}, p.rInstall,
                                  run.environment->Supervisor(), {}, cfg.R.ConfigActive,
                                  nativeRunAs(cfg, spec, run.owners), spec.SchedOpts.MemoryLimit.Get(),
                                  run.jobDir.Key(), jobSecret.Secret(), run.jobDir.LocalDir(),
                                  run.jobDir.ContainerDir(), env, {});
  HY_TRY_ASSIGN(p.started, addressNativeProcess(cfg, p.proc, parts.cstore, run, spec, scope, logger));
  auto& mounts = p.proc->Mounts();
  if (extraMounts) HY_TRY(extraMounts(run, mounts));
  HY_TRY(job::mounts::MountStowawayCache(cfg, run.dirs.Local->StowawayCacheDir(), mounts));
  HY_TRY(job::mounts::MountRLibrary(cfg, run.dirs.Local->RLibraryDir(), mounts));
  if (p.pyInstall != nullptr) {
    HY_TRY(job::mounts::MountPythonEnvironmentCacheDir(cfg, run.dirs.Local->PythonEnvironmentCacheDir(), mounts));
  }
  HY_TRY(p.proc->FinalizeMounts());
  p.rLibraryDir = mounts.Resolve(run.dirs.Local->RLibraryDir());

  cap::EnvironmentManagerRHelper rManager;
  HY_TRY(rManager.Setup(spec.REnvironmentManagement));
  p.rPackageManager = rManager.Manager();
  if (p.pyInstall != nullptr) {
    cap::EnvironmentManagerPythonHelper pyManager;
    HY_TRY(pyManager.Setup(spec.PyEnvironmentManagement));
    p.pyEnvironmentManager = pyManager.Manager();
  }
  return p;
}

}  // namespace halyard::worker
