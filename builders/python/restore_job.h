// The parts of a package-restore job that the Python and R builders
// assemble alike: its directories, the session payload's command, the run
// and its identity.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apps/runas/owners.h"
#include "builders/builders.h"
#include "job/capabilities/command.h"
#include "job/capabilities/directories.h"
#include "job/capabilities/environment.h"
#include "job/runners/context.h"
#include "job/session/command.h"
#include "logparser/logparser.h"
#include "util/close_scope.h"

namespace halyard::builders {

// The helpers a restore job mounts and runs in, set up in a fixed order.
struct RestoreJobDirs {
  job::capabilities::WorkingDirHelper working;
  job::capabilities::TempDirHelper temp;
  job::capabilities::HomeDirHelper home;
  job::capabilities::RuntimeDirsHelper runtime;
  job::capabilities::RuntimeMaskingHelper masking;
  job::capabilities::JobDirHelper jobDir;
  job::capabilities::BaseEnvironmentHelper base;
};
[[nodiscard]] Status SetupRestoreJobDirs(RestoreJobDirs& d, const config::Configuration& cfg,
                                         const job::capabilities::Directories& dirs,
                                         std::shared_ptr<const job::capabilities::RunnerDataDirConfig> rc, bool k8s,
                                         const job::mounts::Owners& owners, util::CloseScope& scope, int64_t appId,
                                         int64_t bundleId);

// "python-matching" and "r-matching" where the manifest names a version
// without a requirement.
std::vector<std::string> RestoreSessionWarnings(const manifest::Manifest& m);

// The command of the session payload of a restore: no trace context, no
// content variables, no proxy.
job::capabilities::CommandSetupInput RestoreCommandInput(
    const Context& ctx, job::jogger::Logger& lgr, const manifest::Manifest& m, const BuildMetadata& meta,
    const store::BundleRecord& bundle, const RestoreJobDirs& d, const job::capabilities::SessionHelper& session,
    const job::session::ProxyConfigurator& proxy, const job::session::Encrypter& encrypter,
    job::capabilities::EnvironmentValues initial, std::string supervisor, std::string stdinText,
    std::vector<std::string> command);

job::runners::JobIdentity RestoreJobIdentity(const BuildMetadata& meta, const store::BundleRecord& bundle,
                                             const job::mounts::Owners& owners,
                                             const store::storetypes::JobKey& jobKey, const std::string& tag);

// How a restore's run ends early or is explained.
struct RestoreRun {
  // The job's session helper is pinged through these while it runs: without
  // pings its idle limit would end a long restore.
  std::shared_ptr<store::Store> store;
  std::shared_ptr<const util::crypt::CA> ca;
  std::shared_ptr<job::hostport::HostPorter> session;
  // Positive: the job is stopped after this long and the run fails with
  // limitMessage.
  Duration limit{};
  std::string limitMessage;
  // The exit status by which the restore script says the interpreter is not
  // the version claimed, and what to do then.
  int mismatchExit = -1;
  std::function<void()> onMismatch;
};

// Runs the job to its end, its output read by parser: a failed job gives
// the parser's primary error when it found one, else the process's.
[[nodiscard]] Status RunRestoreJob(job::runners::ProcessRunner& runner, const std::shared_ptr<job::jogger::Logger>& log,
                                   const logparser::LogParser& parser, const job::runners::JobIdentity& id,
                                   const launcher::Job& job, const RestoreRun& how);

}  // namespace halyard::builders
