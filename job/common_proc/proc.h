// The state every locally sandboxed process shares, whatever it runs: what
// it belongs to, its job key and directory, its account and sandbox
// switches, its mount list and directories, and once launched the job
// manager's handle and the outcome. Driven by one task; the outcome is read
// only after the close channel has closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "job/jobtag/jobtag.h"
#include "job/manager.h"
#include "job/mounts/mounts.h"
#include "job/native_job.h"
#include "launcher/job.h"
#include "store/storetypes/ids.h"
#include "util/channel.h"
#include "util/errors.h"
#include "util/io.h"
#include "util/leak_checker.h"
#include "util/value.h"
#include "zqlog/logger.h"

namespace halyard::job::common_proc {

struct RelIDs {
  std::string AppGUID;
  int64_t AppID = 0;
  store::storetypes::BundleId BundleID;
  store::storetypes::VariantId VariantID;
};

enum class ProcState : int { New = 0, Started = 1 };

class Proc {
 public:
  // Prefer NewProc.
  Proc(RelIDs rels, std::shared_ptr<util::LeakChecker> checker, std::shared_ptr<util::Channel<bool>> closeChannel,
       std::string supervisor, std::string runAs, bool unprivileged, bool userNamespace, int64_t memoryLimit,
       std::shared_ptr<mounts::OwnersService> ownersService, std::shared_ptr<mounts::PermissionsManager> permissions,
       std::shared_ptr<Manager> manager, store::storetypes::JobKey jobKey, store::storetypes::JobSecret jobSecret,
       std::string jobDir, std::string jobDirMounted);

  const std::string& AppGUID() const { return appGUID_; }
  int64_t AppId() const { return appId_; }
  store::storetypes::VariantId VariantId() const { return variantId_; }
  store::storetypes::BundleId BundleId() const { return bundleId_; }
  const std::string& JobDir() const { return jobDir_; }
  const store::storetypes::JobSecret& JobSecret() const { return jobSecret_; }
  int ProcID() const { return procId_; }
  const std::optional<halyard::Error>& Error() const { return outcome_->err; }
  int ExitCode() const { return outcome_->exitCode; }
  std::chrono::system_clock::time_point EndTime() const { return outcome_->endTime; }
  halyard::Duration Duration() const { return outcome_->duration; }
  mounts::MountManager& Mounts() { return *mounts_; }
  const mounts::MountManager& Mounts() const { return *mounts_; }
  const std::string& TempDir() const { return tempDir_; }
  const std::string& SandboxTempDir() const { return sandboxTempDir_; }
  const std::string& SandboxHomeDir() const { return sandboxHomeDir_; }
  const std::string& RunAs() const { return runAs_; }
  const std::string& Supervisor() const { return supervisor_; }
  ProcState State() const { return state_; }
  bool Unprivileged() const { return unprivileged_; }
  bool UserNamespace() const { return userNamespace_; }
  int64_t MemoryLimit() const { return memoryLimit_; }
  // Closed once the launched job has ended; Error, ExitCode, EndTime and
  // Duration are final then.
  std::shared_ptr<util::Channel<bool>> CloseChannel() const { return closeChannel_; }
  // The launched job's key; empty before Launch, whatever key was given.
  store::storetypes::JobKey JobKey() const;
  // Applications.SharedRunAsUnixGroup as configured now.
  std::string RunAsGroup() const;
  bool IsStartable() const { return static_cast<int>(state_) <= 0; }
  void ClearTempDir() { tempDir_.clear(); }

  // Only while startable: "Can't set stdout after the process has been
  // started" (and stderr) afterwards.
  [[nodiscard]] Status SetStdout(std::shared_ptr<io::Writer> w);
  [[nodiscard]] Status SetStderr(std::shared_ptr<io::Writer> w);
  // "attempted to stop a nil job", "attempted to kill a nil job" and
  // "tried to find parent process ID for a nil job" before Launch.
  [[nodiscard]] Status Stop();
  [[nodiscard]] Status Kill();
  [[nodiscard]] Result<int> PPid() const;
  // Releases the leak checker and the job; never fails.
  void Close();

  // Starts theJob through the manager; a failure leaves the record
  // startable. A task waits for the job and then closes the close channel.
  [[nodiscard]] Status Launch(const jobtag::Tag& tag, const std::optional<nlohmann::json>& attachment,
                              const launcher::Job& theJob, const std::vector<Option>& options);
  // Complete the mount list and directories: bind-mounted for privileged
  // processes, host paths for unprivileged ones. The directories are empty
  // on failure.
  [[nodiscard]] Status FinalizeMounts();
  [[nodiscard]] Status FinalizeNoMounts();

 private:
  // Written by the waiter, which may outlive the record.
  struct outcome {
    std::optional<halyard::Error> err;
    int exitCode = 0;
    std::chrono::system_clock::time_point endTime{};
    halyard::Duration duration{};
  };

  [[nodiscard]] Status finalize(bool bindMounts);

  std::shared_ptr<zqlog::Logger> logger_;
  std::string appGUID_;
  int64_t appId_;
  store::storetypes::VariantId variantId_;
  store::storetypes::BundleId bundleId_;
  std::shared_ptr<util::LeakChecker> leakChecker_;
  std::shared_ptr<util::Channel<bool>> closeChannel_;
  std::shared_ptr<Job> job_;
  store::storetypes::JobKey jobKey_;
  store::storetypes::JobSecret jobSecret_;
  std::string jobDir_;
  std::string jobDirMounted_;
  int procId_ = 0;
  std::unique_ptr<mounts::MountManager> mounts_;
  std::string runAs_;
  std::string supervisor_;
  std::shared_ptr<mounts::OwnersService> ownersService_;
  std::shared_ptr<mounts::PermissionsManager> permissions_;
  std::shared_ptr<Manager> jobman_;
  std::shared_ptr<outcome> outcome_ = std::make_shared<outcome>();
  std::shared_ptr<io::Writer> stdout_, stderr_;
  ProcState state_ = ProcState::New;
  std::string tempDir_, sandboxTempDir_, sandboxHomeDir_;
  bool unprivileged_;
  bool userNamespace_;
  int64_t memoryLimit_;
};

// A record in state New whose mount list is a fresh one from the manager.
std::unique_ptr<Proc> NewProc(RelIDs rels, std::shared_ptr<util::LeakChecker> checker,
                              std::shared_ptr<util::Channel<bool>> closeChannel, std::string supervisor,
                              std::string runAs, bool unprivileged, bool userNamespace, int64_t memoryLimit,
                              std::shared_ptr<mounts::OwnersService> ownersService,
                              std::shared_ptr<mounts::PermissionsManager> permissions, std::shared_ptr<Manager> manager,
                              store::storetypes::JobKey jobKey, store::storetypes::JobSecret jobSecret,
                              std::string jobDir, std::string jobDirMounted);

}  // namespace halyard::job::common_proc
