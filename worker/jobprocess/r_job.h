// The job of one R content process (an interactive application or
// document, or a web API), assembled from the capability helpers in one
// fixed sequence and started as a runner-backed process.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "job/capabilities/command.h"
#include "job/capabilities/directories.h"
#include "job/capabilities/environment.h"
#include "job/mounts/mounts.h"
#include "worker/jobprocess/job_parts.h"
#include "worker/jobprocess/runner_process.h"
#include "worker/process.h"

namespace halyard {
namespace apps::apikey {
class Provisioner;
}
namespace auth::jwt {
class ContentSessionTokenCreator;
}
namespace auth::passcache {
class PassGetter;
}
namespace cruntime {
class Environments;
}
namespace job::runners {
class Context;
}
namespace job::session {
class Encrypter;
class ProxyConfiguratorFactory;
}  // namespace job::session
namespace util::crypt {
class CA;
class SessionTLSProvider;
}  // namespace util::crypt
namespace worker::proxy {
class ContentRouterSelector;
}
namespace zqlog {
class DebugLogger;
}
}  // namespace halyard

namespace halyard::worker {

// The helpers of one R job, one slot each, in the order the interactive
// application fills them; a web API's job leaves Bookmark and Protocol
// unset.
struct RCommandContext {
  job::capabilities::DirectoriesHelper Directories;
  job::capabilities::ClusterHelper Cluster;
  job::capabilities::EnvironmentPermissionsHelper EnvironmentPermissions;
  job::capabilities::AnnotationHelper Annotations;
  job::capabilities::RuntimeLabelHelper Labels;
  job::capabilities::ManifestHelper Manifest;
  job::capabilities::RHelper R;
  job::capabilities::ConditionalPythonHelper Python;
  job::capabilities::EnvironmentManagerRHelper EnvManagerR;
  job::capabilities::EnvironmentManagerPythonHelper EnvManagerPy;
  job::capabilities::BookmarkDirHelper Bookmark;
  job::capabilities::ProtocolHelper Protocol;
  job::capabilities::ContentWorkingDirHelper Working;
  job::capabilities::TempDirHelper Temp;
  job::capabilities::HomeDirHelper Home;
  job::capabilities::JobDirHelper Job;
  job::capabilities::JobSecretHelper JobSecret;
  job::capabilities::RuntimeDirsHelper Runtime;
  job::capabilities::RuntimeMaskingHelper Masking;
  job::capabilities::BaseEnvironmentHelper BaseEnvironment;
  job::capabilities::ProgrammerHelper Programmer;
  job::capabilities::VolumeHelper Volumes;
  job::capabilities::AppDataDirHelper AppData;
  job::capabilities::SessionHelper Session;
  job::capabilities::ProxyHelper Proxy;
  job::capabilities::ServerHelper Server;
  job::capabilities::StandardInputDCFHelper Stdin;
  job::capabilities::CommandHelper Command;
  job::capabilities::ResourceConstraintHelper Constraints;
  job::capabilities::TLSCertHelper TLSCert;
};

// The points in which the interactive application's job and the web API's
// job differ.
struct RJobFamily {
  std::string_view creatorType;
  std::string_view runtimeType;
  std::string_view jobName;
  // Below the runtime dir.
  std::string_view script;
  // Bookmark and protocol slots, the bookmark mount, the viewer's account
  // flag and trace collection.
  bool interactive = false;
  // Run before the context setup, when set.
  Status (*check)() = nullptr;
};

// "R is not available or not configured on this Orvane Halyard server.",
// 403, while R is off.
Error NewRUnavailableError();
[[nodiscard]] Status CheckRAvailable();

inline constexpr RJobFamily kBriscaJob{"brisca", "r", "run-brisca-application", "R/run_app.R", true,
                                       &CheckRAvailable};
inline constexpr RJobFamily kPipewrightJob{"pipewright", "pipewright", "run-pipewright-api", "R/run_api.R", false,
                                           nullptr};

// The DCF text of the process's input record, from the filled slots.
using RJobInput = std::function<Result<std::string>(const RCommandContext&)>;

// The fields both job-based R creators are built with, and the sequence
// that turns one app spec into a started process.
class RJobAssembler {
 public:
  RJobAssembler(std::shared_ptr<store::Store> cstore, std::shared_ptr<const util::crypt::CA> ca,
                std::shared_ptr<job::mounts::OwnersService> ownersService,
                std::shared_ptr<auth::passcache::PassGetter> passGetter,
                std::shared_ptr<apps::apikey::Provisioner> keyProvisioner,
                std::shared_ptr<cruntime::Environments> environments, std::shared_ptr<zqlog::DebugLogger> debugLogger,
                std::shared_ptr<job::runners::Context> runnerCtx,
                std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider);
  ~RJobAssembler();
  RJobAssembler(const RJobAssembler&) = delete;
  RJobAssembler& operator=(const RJobAssembler&) = delete;

  [[nodiscard]] Result<std::shared_ptr<Process>> Create(const Context& ctx, std::shared_ptr<job::jogger::Logger> logger,
                                                        const AppSpec& spec, const WorkerId& workerId,
                                                        std::shared_ptr<util::CloseScope> scope,
                                                        const RJobFamily& family, const RJobInput& input) const;

 private:
  [[nodiscard]] Status setupContext(const Context& createCtx, std::shared_ptr<job::jogger::Logger> logger,
                                    const AppSpec& spec, util::CloseScope& scope, const RJobFamily& family,
                                    const RJobInput& input, const std::shared_ptr<RCommandContext>& slots,
                                    job::mounts::Owners& owners, std::string& tag,
                                    std::optional<store::UserRecord>& owner) const;

  std::shared_ptr<store::Store> cstore_;
  std::shared_ptr<apps::apikey::Provisioner> keyProvisioner_;
  std::shared_ptr<zqlog::DebugLogger> debugLogger_;
  std::shared_ptr<job::mounts::OwnersService> ownersService_;
  std::shared_ptr<cruntime::Environments> environments_;
  std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider_;
  std::shared_ptr<job::runners::Context> runnerCtx_;
  JobCreatorCore core_;
};

}  // namespace halyard::worker
