/*
 * Drives one process of a job from its preparation to its end. The finalize methods ready the
 * mounts and record the temporary and home directories, the setters attach output writers, and
 * Launch hands everything to the manager. A detached waiter then records the outcome and closes
 * closeChannel_. Until Launch has succeeded job_ is empty, and the methods that need it return an
 * error or an empty value.
 */
#include "job/common_proc/proc.h"

#include <thread>

#include "config/configuration.h"
#include "util/detached.h"
#include "util/nlohmann_json.h"

namespace halyard::job::common_proc {

// The manager must not be null, as its mounts are read here. That read has to happen before the
// pointer is moved into jobman_, and members are initialised in the order the class declares them,
// not the order of this list, so mounts_ must stay declared ahead of jobman_.
Proc::Proc(RelIDs rels, std::shared_ptr<util::LeakChecker> checker, std::shared_ptr<util::Channel<bool>> closeChannel,
           std::string supervisor, std::string runAs, bool unprivileged, bool userNamespace, int64_t memoryLimit,
           std::shared_ptr<mounts::OwnersService> ownersService,
           std::shared_ptr<mounts::PermissionsManager> permissions, std::shared_ptr<Manager> manager,
           store::storetypes::JobKey jobKey, store::storetypes::JobSecret jobSecret, std::string jobDir,
           std::string jobDirMounted)
    : logger_(zqlog::DefaultLogger()),
      appGUID_(std::move(rels.AppGUID)),
      appId_(rels.AppID),
      variantId_(rels.VariantID),
      bundleId_(rels.BundleID),
      leakChecker_(std::move(checker)),
      closeChannel_(std::move(closeChannel)),
      jobKey_(std::move(jobKey)),
      jobSecret_(std::move(jobSecret)),
      jobDir_(std::move(jobDir)),
      jobDirMounted_(std::move(jobDirMounted)),
      mounts_(manager->GetMounts()),
      runAs_(std::move(runAs)),
      supervisor_(std::move(supervisor)),
      ownersService_(std::move(ownersService)),
      permissions_(std::move(permissions)),
      jobman_(std::move(manager)),
      unprivileged_(unprivileged),
      userNamespace_(userNamespace),
      memoryLimit_(memoryLimit) {}

std::unique_ptr<Proc> NewProc(RelIDs rels, std::shared_ptr<util::LeakChecker> checker,
                              std::shared_ptr<util::Channel<bool>> closeChannel, std::string supervisor,
                              std::string runAs, bool unprivileged, bool userNamespace, int64_t memoryLimit,
                              std::shared_ptr<mounts::OwnersService> ownersService,
                              std::shared_ptr<mounts::PermissionsManager> permissions, std::shared_ptr<Manager> manager,
                              store::storetypes::JobKey jobKey, store::storetypes::JobSecret jobSecret,
                              std::string jobDir, std::string jobDirMounted) {
  return std::make_unique<Proc>(std::move(rels), std::move(checker), std::move(closeChannel), std::move(supervisor),
                                std::move(runAs), unprivileged, userNamespace, memoryLimit, std::move(ownersService),
                                std::move(permissions), std::move(manager), std::move(jobKey), std::move(jobSecret),
                                std::move(jobDir), std::move(jobDirMounted));
}

// Reports the key of the launched job and not the jobKey_ passed to the constructor, so it is
// empty before Launch.
store::storetypes::JobKey Proc::JobKey() const {
  return job_ ? job_->Key() : store::storetypes::JobKey();
}

// Reads the current configuration on each call, so the answer follows a newly published one; with
// none published it is empty.
std::string Proc::RunAsGroup() const {
  auto cfg = config::Config();
  return cfg ? cfg->Applications.SharedRunAsUnixGroup : std::string();
}

// Launch passes the writers on to the manager, so they have to be in place before it runs.
Status Proc::SetStdout(std::shared_ptr<io::Writer> w) {
  if (!IsStartable()) return Unexpected(errors::New("Can't set stdout after the process has been started"));
  stdout_ = std::move(w);
  return Ok();
}

Status Proc::SetStderr(std::shared_ptr<io::Writer> w) {
  if (!IsStartable()) return Unexpected(errors::New("Can't set stderr after the process has been started"));
  stderr_ = std::move(w);
  return Ok();
}

Status Proc::Stop() {
  if (!job_) return Unexpected(errors::New("attempted to stop a nil job"));
  return job_->Stop();
}

Status Proc::Kill() {
  if (!job_) return Unexpected(errors::New("attempted to kill a nil job"));
  return job_->Kill();
}

Result<int> Proc::PPid() const {
  if (!job_) return Unexpected(errors::New("tried to find parent process ID for a nil job"));
  return job_->PPid();
}

// Unlike Stop and Kill, this accepts a process that was never launched and skips whichever part is
// absent. Errors from closing are dropped.
void Proc::Close() {
  if (leakChecker_) (void)leakChecker_->Close();
  if (job_) (void)job_->Close();
}

// The waiter started at the end captures copies of outcome_, job_ and closeChannel_ instead of
// this, so it does not reach into the Proc while it waits.
Status Proc::Launch(const jobtag::Tag& tag, const std::optional<nlohmann::json>& attachment,
                    const launcher::Job& theJob, const std::vector<Option>& options) {
  auto launched = jobman_->Launch(appGUID_, appId_, variantId_, bundleId_, jobKey_, jobSecret_, jobDir_,
                                  jobDirMounted_, tag, attachment, theJob, stdout_, stderr_, options);
  // A failed launch leaves job_ and state_ as they were and starts no waiter, so nothing in this
  // method closes the channel in that case.
  if (!launched) return Unexpected(launched.error());
  job_ = *launched;
  state_ = ProcState::Started;
  procId_ = job_->Pid();
  // The waiter is the only writer of the outcome, and closes the channel
  // after it: readers that waited for the close see the final values.
  util::Detach([out = outcome_, job = job_, done = closeChannel_] {
    // The job's end is stored: the stop signal kills it rather than leave
    // the wait running under the exit.
    const Context stop = util::StopSignal();
    // Registered before the wait begins, so that a stop signal arriving during it kills the job
    // and lets Wait return.
    const uint64_t kill = stop.OnDone([job] { (void)job->Kill(); });
    Status waited = job->Wait();
    // Once the job has ended, a later stop signal has nothing left to kill.
    stop.RemoveOnDone(kill);
    // An empty err means the wait succeeded. The exit code and times are copied in either case, so
    // a reader should look at err first.
    out->err = waited ? std::nullopt : std::optional<halyard::Error>(waited.error());
    out->exitCode = job->ExitCode();
    out->endTime = job->EndTime();
    out->duration = job->Duration();
    done->Close();
  });
  return Ok();
}

Status Proc::finalize(bool bindMounts) {
  auto cfg = config::Config();
  if (!cfg) return Unexpected(errors::New("no configuration"));
  // The finalizer is built from dereferenced pointers, so both services must be set; the local cfg
  // keeps the configuration alive until the work is done.
  mounts::Finalizer f{*ownersService_, *permissions_, *cfg};
  auto dirs = bindMounts ? mounts::FinalizeMounts(f, *mounts_, appId_, runAs_)
                         : mounts::FinalizeNoMounts(f, *mounts_, appId_, runAs_);
  if (!dirs) {
    // The three directories are set together or cleared together, so a failed attempt does not
    // leave paths from an earlier successful one.
    sandboxTempDir_.clear();
    tempDir_.clear();
    sandboxHomeDir_.clear();
    return Unexpected(dirs.error());
  }
  sandboxTempDir_ = dirs->SandboxTemp;
  tempDir_ = dirs->HostTemp;
  sandboxHomeDir_ = dirs->SandboxHome;
  return Ok();
}

Status Proc::FinalizeMounts() { return finalize(true); }
Status Proc::FinalizeNoMounts() { return finalize(false); }

}  // namespace halyard::job::common_proc
