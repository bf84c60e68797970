// The entry point's checks of the supervisor and of the declared external
// R and Python packages, over the execution environments.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "config/configuration.h"
#include "cruntime/environments.h"
#include "util/errors.h"
#include "zqlog/logger.h"

namespace halyard::cmd {

// The three supervisor checks, replaceable so that validateSupervisor can
// be tried on its own.
class supervisorValidator {
 public:
  virtual ~supervisorValidator() = default;
  [[nodiscard]] virtual Status validateSupervisorLocation(const config::Configuration& cfg) = 0;
  [[nodiscard]] virtual Status validateSupervisorOutput(const std::vector<std::string>& args) = 0;
  [[nodiscard]] virtual Status validateSupervisorOperation(const std::vector<std::string>& args,
                                                           const versioning::Installation& r) = 0;
};

// Runs the supervisor through runner (the start-up command runner), which
// must outlive it.
std::unique_ptr<supervisorValidator> NewSupervisorValidator(zqlog::Logger& logger, commands::CommandRunner& runner);

// Applications.Supervisor outside the protected locations, silent on
// standard output and able to run R with the latest R of "Local".
[[nodiscard]] Status validateSupervisor(zqlog::Logger& logger, const config::Configuration& cfg,
                                        const cruntime::Environments& envs, supervisorValidator& validator);
// The external package checks over the "Local" installations; a fatal
// check ends the process itself.
[[nodiscard]] Status validateRPackages(zqlog::Logger& logger, const config::Configuration& cfg,
                                       const cruntime::Environments& envs, commands::CommandRunner& runner);
// With R content run on this host: the library R applications and APIs
// load to listen (listen-pin.so in the runtime's ext folder). Its absence
// is logged as an error rather than fatal, as R documents render without it.
void checkRListenLibrary(zqlog::Logger& logger, const config::Configuration& cfg);
// Each path under the host's /tmp, /var/tmp or /dev/shm that sandboxed
// content on this host is handed and cannot see, since every job has those
// folders of its own: the
// interpreters and repositories of the settings, and the paths in the
// variables content inherits from environment (the server's). Each is
// logged at warning level, naming where it came from. What lies in the
// installation root (root) is left out: jobs carry it over.
void noticeHostTmpPaths(zqlog::Logger& logger, const config::Configuration& cfg,
                        const std::vector<std::string>& environment, const std::string& root);

[[nodiscard]] Status validatePythonPackages(zqlog::Logger& logger, const config::Configuration& cfg,
                                            const cruntime::Environments& envs, commands::CommandRunner& runner);

}  // namespace halyard::cmd
