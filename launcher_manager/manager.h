// The managed launcher's lifecycle: Setup writes its files (config_files.h)
// and says how the launcher client reaches it, Start runs it as a child for
// as long as the server lives, WaitUntilStarted and Monitor health-check it
// through the signed launcher client and shut the server down when it stops
// answering. The server's entry point calls them in that order.
#pragma once

#include <memory>
#include <string>

#include "util/context.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::config {
class Configuration;
}
namespace halyard::zqlog {
class Logger;
}
namespace halyard::launcher {
struct Config;
class Client;
}  // namespace halyard::launcher

namespace halyard::launcher_manager {

// What the launcher client needs; the two files are empty when unsecured.
struct ClientInfo {
  std::string LauncherServerURL;
  std::string LauncherCAFile;
  std::string SecureCookieKeyFile;
};

class LauncherManager {
 public:
  // root is the installation root, whose ext/ holds the launcher.
  LauncherManager(std::shared_ptr<zqlog::Logger> logger, std::string configDir, std::string root);

  // Checks and writes everything the launcher needs into Launcher.ConfigDir
  // (the directory, logging.conf, the configuration and TLS files, the
  // public half of the signing key in signingKeyFile) and finds the
  // program. Errors name their step: "the directory specified in
  // Launcher.ConfigDir could not be created or accessed: %w", "unable to
  // generate launcher's logging configuration file: %w", "unable to
  // generate launcher configuration files: %w", "unable to start the
  // launcher because the launcher binary could not be found: %w"; a setting
  // holding a line break fails before anything is written.
  [[nodiscard]] Result<ClientInfo> Setup(const config::Configuration& cfg, const std::string& signingKeyFile);

  // Runs the launcher until it ends, with payloadKey on its descriptor 3;
  // cancelling ctx kills it quietly. Any other end is logged and, when
  // unexpectedExitIsFatal, calls cancel. Never restarts it.
  void Start(const Context& ctx, const CancelFunc& cancel, const std::shared_ptr<zqlog::Logger>& baseLogger,
             bool unexpectedExitIsFatal, const std::string& payloadKey);

 private:
  std::shared_ptr<zqlog::Logger> logger_;
  std::string root_;
  std::string configFile_;
  std::string loggingConfigFile_;
  std::string location_;
};

// The manager of the installation the server runs from.
std::unique_ptr<LauncherManager> NewLauncherManager(std::shared_ptr<zqlog::Logger> logger,
                                                    const config::Configuration& cfg);

// One GET of /v1/status within 1 second: "unable to send request to %s: %s",
// "request (GET %s) - failed with status=%d".
[[nodiscard]] Status LauncherHealthCheck(const Context& ctx, const launcher::Config& launcherConfig,
                                         launcher::Client& client);
// Health checks interval apart until one passes: "timeout waiting for the
// launcher to start: last error: %s" after timeout; Ok when ctx ends first.
[[nodiscard]] Status WaitUntilStarted(const Context& ctx, const launcher::Config& launcherConfig,
                                      launcher::Client& client, Duration timeout, Duration interval);
// A check now and after each interval until ctx ends; the first failure
// logs, calls cancel and returns "launcher health check failed: %w".
[[nodiscard]] Status Monitor(const Context& ctx, const CancelFunc& cancel, const launcher::Config& launcherConfig,
                             launcher::Client& client, Duration interval);

}  // namespace halyard::launcher_manager
