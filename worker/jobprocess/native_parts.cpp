/*
 * Supplies the steps for starting a content process directly on the host. One pair of functions
 * settles what runs: the language installation and the content's environment variables. Another
 * prepares where it runs: beginNativeRun fills a NativeRun, and addressNativeProcess uses that
 * run's job directory to give a process its writers and mounts. The writers are then meant for
 * watchNativeProcess, which closes them once the process has ended. Setup errors are returned to
 * the caller, while errors after the exit can only be logged.
 */
#include "worker/jobprocess/native_parts.h"

#include <thread>

#include "config/configuration.h"
#include "cruntime/environments.h"
#include "job/capabilities/command.h"
#include "job/capabilities/integration_env.h"
#include "util/detached.h"
#include "util/nlohmann_json.h"
#include "versioning/constraint.h"
#include "worker/appspec/filter_environment.h"

namespace halyard::worker {

namespace {

// Adapts the job log to the interface FilterEnvironment reports through. It keeps a reference, so
// it must not outlive the logger it was given.
class jobLogFilterLogger final : public appspec::FilterEnvironmentLogger {
 public:
  explicit jobLogFilterLogger(job::jogger::SimpleLogger& log) : log_(log) {}
  // The message goes in as an argument and not as the format, so a percent sign in it is printed
  // as it stands.
  void Infof(std::string_view message) override { log_.Infof("%s", message); }

 private:
  job::jogger::SimpleLogger& log_;
};

}  // namespace

Result<versioning::InstallationPtr> locateNativeInstallation(job::jogger::SimpleLogger& log,
                                                             const versioning::Installations& ins,
                                                             const std::string& version, const std::string& requested,
                                                             const std::string& requirement, std::string_view what,
                                                             cerrors::RuntimeKind kind) {
  // An exact hit wins outright; requested and requirement are looked at only after this look-up
  // fails.
  auto got = ins.Get(version);
  if (got) return *got;
  log.Errorf("Unable to locate %s installation: %s", what, got.error().Message());
  if (!requested.empty()) {
    // A request that cannot be parsed returns its own error, not the rebuild error, which is kept
    // for the case where there is no request to fall back on.
    auto constraint = versioning::NewVersionConstraint(requested, requirement);
    if (!constraint.status) return Unexpected(constraint.status.error());
    return ins.Match(constraint.constraint);
  }
  return Unexpected(cerrors::NewRebuildError(kind));
}

Result<keysmith::crypt::EnvMap> nativeContentEnvironment(job::jogger::SimpleLogger& log,
                                                         const config::Configuration& cfg, store::Store* cstore,
                                                         const AppSpec& spec) {
  keysmith::crypt::EnvMap env;
  if (!spec.EnvironmentJson.empty()) {
    // The false argument turns exceptions off, so malformed text comes back as a discarded value
    // and is refused below together with arrays, numbers and other non-objects.
    auto parsed = nlohmann::json::parse(spec.EnvironmentJson, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      return Unexpected(errors::New("content environment is not a JSON object of texts"));
    }
    for (const auto& [name, value] : parsed.items()) {
      // One wrong value refuses the whole environment: {"A":"1","B":2} fails at B, and the entry
      // already stored for A is dropped with the local map.
      if (!value.is_string()) return Unexpected(errors::New("content environment is not a JSON object of texts"));
      env[name] = value.get<std::string>();
    }
  }
  jobLogFilterLogger filterLog(log);
  // Runs before the integrations are added, so the prohibited names are applied to the content's
  // own variables only.
  appspec::FilterEnvironment(filterLog, env, cfg.Applications.ProhibitedEnvironment);
  job::capabilities::IntegrationEnvHelper integrations;
  // Without a crypter or a store the integrations are skipped and the content's filtered variables
  // are returned as a success.
  if (cfg.Crypter() != nullptr && cstore != nullptr) {
    HY_TRY(integrations.Setup(cfg, *cstore, spec.AppGUID, *cfg.Crypter()));
    HY_TRY(keysmith::crypt::ExtendEncryptedEnv(*cfg.Crypter(), env, integrations.Values(), false));
  }
  return env;
}

Result<NativeRun> beginNativeRun(job::jogger::SimpleLogger& log, cruntime::Environments& environments,
                                 job::mounts::OwnersService& ownersService, const AppSpec& spec) {
  NativeRun run;
  // Comes first so that a missing content directory fails before owners or a job directory are set
  // up.
  HY_TRY(job::capabilities::BundleDirExists(log, spec.AppDir));
  HY_TRY_ASSIGN(run.owners, ownersService.NewOwnersForRuntime(spec.Id, spec.ContentRunAs, spec.EffectiveRunAs));
  job::capabilities::ClusterHelper cluster;
  HY_TRY(cluster.Setup(log, environments, "Local", spec.ClusterName, "Local"));
  run.environment = cluster.Environment();
  run.dirs = job::capabilities::LocalDirectories();
  // Reads run.owners and run.dirs, so both must be filled in by now.
  HY_TRY(run.jobDir.Setup(spec.Id, run.owners, run.dirs, nullptr));
  return run;
}

job::sandboxed_proc::RunAsConfig nativeRunAs(const config::Configuration& cfg, const AppSpec& spec,
                                            const job::mounts::Owners& owners) {
  // Both conditions must hold. Content that runs as the current user while forwarding is off still
  // gets the Standard profile.
  const bool forwardPassword = spec.RunningAsCurrentUser && cfg.PAM.ForwardPassword;
  return {owners.ProcessUser.Name, false, cfg.Applications.SandboxUserNamespace,
          forwardPassword ? job::sandboxed_proc::SessionProfile::Authenticated
                          : job::sandboxed_proc::SessionProfile::Standard};
}

Result<NativeProcess> addressNativeProcess(const config::Configuration& cfg,
                                           std::shared_ptr<job::sandboxed_proc::Proc> proc,
                                           std::shared_ptr<store::Store> cstore, const NativeRun& run,
                                           const AppSpec& spec, util::CloseScope& scope,
                                           std::shared_ptr<job::jogger::Logger> logger) {
  NativeProcess p;
  p.addressable = NewAddressableProc(proc, std::move(cstore));
  // Registered ahead of the first step that can fail, so that a process left half set up by an
  // early return is still closed with the scope.
  scope.Add({job::sandboxed_proc::NewProcCloser(proc)});
  p.stdoutWriter = job::jogger::NewLoggerWriter(logger, job::jogger::SourceStdout);
  p.stderrWriter = job::jogger::NewLoggerWriter(logger, job::jogger::SourceStderr);
  // The writers are shared with the process and also kept in the result, because the caller needs
  // them to close them after the exit.
  HY_TRY(proc->SetStdout(p.stdoutWriter));
  HY_TRY(proc->SetStderr(p.stderrWriter));
  HY_TRY_ASSIGN(p.listen, p.addressable->GetServerHostPorter()->ListenHostPort());
  // A reference to the process's own mounts, so the two calls below change the process itself.
  auto& mounts = proc->Mounts();
  HY_TRY(job::mounts::MountJobLogs(run.jobDir.LocalDir(), run.jobDir.ContainerDir(), mounts));
  HY_TRY(job::mounts::MountApplication(cfg, spec.AppDir, mounts));
  return p;
}

void watchNativeProcess(std::shared_ptr<job::sandboxed_proc::Proc> proc, std::shared_ptr<events::PrescientEmitter> bus,
                        const WorkerId& workerId, const AppSpec& spec, const ProcessEventMaker& launch,
                        ProcessEventMaker exit, std::shared_ptr<job::jogger::Logger> logger,
                        std::shared_ptr<io::WriteCloser> stdoutWriter, std::shared_ptr<io::WriteCloser> stderrWriter) {
  // Read here because proc is moved into the task; the launch and exit events then carry the same
  // pid.
  const int pid = proc->ProcID();
  const events::EventSource source{std::string(events::SourceWorker), workerId};
  if (bus != nullptr) {
    bus->Emit(launch(source, pid, spec.Id, spec.Mode));
    // Raised before the task starts, so the pending exit event is counted by the time this
    // function returns, however late the task gets to run.
    bus->AddPendingEmit();
  }
  // The exit event, then the writers' last partial lines.
  util::Detach([proc = std::move(proc), bus = std::move(bus), source, pid, id = spec.Id, mode = spec.Mode,
               exit = std::move(exit), logger = std::move(logger), stdoutWriter = std::move(stdoutWriter),
               stderrWriter = std::move(stderrWriter)] {
    // Waits on a background context, so a cancelled request does not cut the wait short. Until the
    // channel answers, the task keeps the process, bus, logger and writers alive.
    proc->CloseChannel()->Receive(Context::Background());
    if (bus != nullptr) {
      // Emitted before the count is lowered, so whoever sees the count drop can rely on the exit
      // event having been handed to the bus.
      bus->Emit(exit(source, pid, id, mode));
      bus->DonePendingEmit();
    }
    // A failed close is only logged, and the second writer is closed whether or not the first one
    // succeeded.
    if (Status st = stdoutWriter->Close(); !st) logger->Errorf("Error closing stdout: %s", st.error().Message());
    if (Status st = stderrWriter->Close(); !st) logger->Errorf("Error closing stderr: %s", st.error().Message());
  });
}

}  // namespace halyard::worker
