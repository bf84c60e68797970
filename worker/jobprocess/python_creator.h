// Python content of the server's nine Python modes, started as one job per
// worker under the in-session helper, through the runner context's back end.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "worker/jobprocess/job_parts.h"
#include "worker/jobprocess/runner_process.h"
#include "worker/process.h"

namespace halyard {
namespace config {
// The classes in this block are only named here: the creator below holds or receives them through
// shared pointers, which do not need the full definition.
class Configuration;
}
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
namespace job::mounts {
class OwnersService;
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

// "Python is not available or not configured on this Orvane Halyard
// server.", 403.
Error NewPythonUnavailableError();

// "/" without a GUID; "/content/<guid>/_bundle<id>" for a preview;
// "/content/<guid>/" otherwise.
std::string pythonAppPrefix(const AppSpec& spec);

// The input's Prefix, ServerAddress, AppMode, the reconnect and SockJS
// settings and ErrorSanitization, in that order.
void addPythonAppClientSettings(nlohmann::ordered_json& input, const AppSpec& spec, const config::Configuration& cfg);

// Holds what does not depend on how the content is started: the store and the test of the spec.
// Create is left to the derived class.
class pythonAppBaseProcessCreator : public ProcessCreator {
 public:
  // Takes the pointer by value and moves it into place, so a caller that passes a copy keeps its
  // own.
  explicit pythonAppBaseProcessCreator(std::shared_ptr<store::Store> cstore) : cstore_(std::move(cstore)) {}
  // The nine Python modes, never a container.
  bool CanCreate(const AppSpec& spec) override;

 protected:
  // Protected because the derived creator reads it, both to build its core and to look up the
  // content's owner.
  std::shared_ptr<store::Store> cstore_;
};

// Keeps the long-lived parts that each Create draws on. What belongs to a single job lives in a
// builder local to the call, and Create assigns none of these members.
class PythonAppProcessCreator final : public pythonAppBaseProcessCreator {
 public:
  // The certificate authority and the password getter have no member of their own; they are passed
  // on to the core. The runner context must not be null, because the constructor already
  // dereferences it.
  PythonAppProcessCreator(std::shared_ptr<store::Store> cstore, std::shared_ptr<const util::crypt::CA> ca,
                          std::shared_ptr<job::mounts::OwnersService> ownersService,
                          std::shared_ptr<auth::passcache::PassGetter> passGetter,
                          std::shared_ptr<apps::apikey::Provisioner> keyProvisioner,
                          std::shared_ptr<cruntime::Environments> environments,
                          std::shared_ptr<zqlog::DebugLogger> debugLogger,
                          std::shared_ptr<job::runners::Context> runnerCtx,
                          std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider);
  ~PythonAppProcessCreator() override;

  [[nodiscard]] Result<std::shared_ptr<Process>> Create(const Context& ctx,
                                                        std::shared_ptr<job::jogger::Logger> logger,
                                                        const AppSpec& spec, const std::string& sharedSecret,
                                                        const WorkerId& workerId,
                                                        std::shared_ptr<util::CloseScope> scope,
                                                        std::shared_ptr<events::PrescientEmitter> bus) override;

 private:
  // Dereferenced whenever a job's programmatic variables are set up, so it must not be null.
  std::shared_ptr<apps::apikey::Provisioner> keyProvisioner_;
  // Shared with the core. Create passes it on as a plain pointer, and only for content with a
  // service account.
  std::shared_ptr<zqlog::DebugLogger> debugLogger_;
  // Resolves the owners of each run, which the directory helpers then need and whose process user
  // the job runs as.
  std::shared_ptr<job::mounts::OwnersService> ownersService_;
  std::shared_ptr<cruntime::Environments> environments_;
  // Dereferenced for every job that gets as far as its environment, even when content session TLS
  // is switched off in the configuration.
  std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider_;
  // Declared before core_, which is built from it, so it is destroyed after the core.
  std::shared_ptr<job::runners::Context> runnerCtx_;
  // Default constructed first and filled in the constructor's body. It may carry an encrypter
  // error, which then makes each Create fail.
  JobCreatorCore core_;
};

std::shared_ptr<PythonAppProcessCreator> NewPythonAppProcessCreator(
    std::shared_ptr<store::Store> cstore, std::shared_ptr<const util::crypt::CA> ca,
    std::shared_ptr<job::mounts::OwnersService> ownersService, std::shared_ptr<auth::passcache::PassGetter> passGetter,
    std::shared_ptr<apps::apikey::Provisioner> keyProvisioner, std::shared_ptr<cruntime::Environments> environments,
    std::shared_ptr<zqlog::DebugLogger> debugLogger, std::shared_ptr<job::runners::Context> runnerCtx,
    std::shared_ptr<const util::crypt::SessionTLSProvider> sessionTLSProvider);

}  // namespace halyard::worker
