// What the engine runner's direct-process creators share: the installation
// look-up with its rebuild request, the content's sealed environment, and
// the task that reports a process's end.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cerrors/cerrors.h"
#include "cruntime/environment.h"
#include "job/capabilities/directories.h"
#include "job/mounts/mounts.h"
#include "util/ports.h"
#include "worker/addressable_proc.h"
#include "job/jogger/jogger.h"
#include "job/sandboxed_proc/proc.h"
#include "keysmith/crypt/crypter.h"
#include "metrics/events/event.h"
#include "util/errors.h"
#include "versioning/installations.h"
#include "worker/process.h"

namespace halyard::config {
class Configuration;
}
namespace halyard::cruntime {
class Environments;
}
namespace halyard::store {
class Store;
}

namespace halyard::worker {

// The installation of exactly version, else (after the job-log line "Unable
// to locate <what> installation: <why>") the one matching requested and
// requirement; without a request, the rebuild error of kind.
[[nodiscard]] Result<versioning::InstallationPtr> locateNativeInstallation(
    job::jogger::SimpleLogger& log, const versioning::Installations& ins, const std::string& version,
    const std::string& requested, const std::string& requirement, std::string_view what, cerrors::RuntimeKind kind);

// The content's own variables from EnvironmentJson less the prohibited
// names, with the integrations' variables sealed beside them (never
// replacing one the content sets). "content environment is not a JSON
// object of texts" for anything but an object of texts.
[[nodiscard]] Result<keysmith::crypt::EnvMap> nativeContentEnvironment(job::jogger::SimpleLogger& log,
                                                                      const config::Configuration& cfg,
                                                                      store::Store* cstore, const AppSpec& spec);

// Where a direct process of the engine runs: its owners, the host
// environment "Local", the local directories and the job key.
struct NativeRun {
  job::mounts::Owners owners;
  cruntime::EnvironmentPtr environment;
  job::capabilities::Directories dirs;
  job::capabilities::JobDirHelper jobDir;
};

// The content directory must exist and the content run on the host.
[[nodiscard]] Result<NativeRun> beginNativeRun(job::jogger::SimpleLogger& log, cruntime::Environments& environments,
                                              job::mounts::OwnersService& ownersService, const AppSpec& spec);

// The process user, the user namespace setting and, with a forwarded
// password, the signed-in session profile.
job::sandboxed_proc::RunAsConfig nativeRunAs(const config::Configuration& cfg, const AppSpec& spec,
                                            const job::mounts::Owners& owners);

// A made process given its port, its output writers and the job-log and
// content mounts; closed with scope.
struct NativeProcess {
  std::shared_ptr<AddressableProc> addressable;
  std::shared_ptr<io::WriteCloser> stdoutWriter;
  std::shared_ptr<io::WriteCloser> stderrWriter;
  util::HostPort listen;
};
[[nodiscard]] Result<NativeProcess> addressNativeProcess(const config::Configuration& cfg,
                                                         std::shared_ptr<job::sandboxed_proc::Proc> proc,
                                                         std::shared_ptr<store::Store> cstore, const NativeRun& run,
                                                         const AppSpec& spec, util::CloseScope& scope,
                                                         std::shared_ptr<job::jogger::Logger> logger);

using ProcessEventMaker = std::function<events::EventPtr(events::EventSource, int, int64_t, apptypes::AppMode)>;

// Emits the launch event and raises bus's pending count, then, in a task of
// its own, waits for proc to end, emits the exit event, lowers the count and
// closes the two writers ("Error closing stdout: %s" on the job log).
void watchNativeProcess(std::shared_ptr<job::sandboxed_proc::Proc> proc, std::shared_ptr<events::PrescientEmitter> bus,
                        const WorkerId& workerId, const AppSpec& spec, const ProcessEventMaker& launch,
                        ProcessEventMaker exit, std::shared_ptr<job::jogger::Logger> logger,
                        std::shared_ptr<io::WriteCloser> stdoutWriter, std::shared_ptr<io::WriteCloser> stderrWriter);

}  // namespace halyard::worker
