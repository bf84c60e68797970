#include "cmd/halyard/startup_commands.h"

#include "config/configuration.h"
#include "launcher/context.h"

namespace halyard::cmd {

std::unique_ptr<commands::CommandRunner> NewStartupCommandRunner(const config::Configuration& cfg,
                                                                 zqlog::Logger& logger,
                                                                 const launcher::Context* launcherContext) {
  const auto& a = cfg.Applications;
  if (cfg.Launcher.Enabled && cfg.Launcher.Local && launcherContext != nullptr) {
    logger.Infof("Running startup tasks using local launcher.");
    return commands::NewLauncherCommandRunner(zqlog::DefaultLogger(), launcherContext->Config, launcherContext->Client,
                                              a.RunAs, a.SharedRunAsUnixGroup, commands::kStartupTimeLimit);
  }
  if (a.SandboxedStartupTasks) {
    logger.Infof("Running startup tasks using cellwarden.");
    return commands::NewSandboxedCommandRunner(a.RunAs, a.SharedRunAsUnixGroup, a.SandboxUserNamespace,
                                               commands::kStartupTimeLimit);
  }
  logger.Infof("Running startup tasks outside of cellwarden.");
  return commands::NewDirectCommandRunner(a.RunAs, a.SharedRunAsUnixGroup, commands::kStartupTimeLimit);
}

void VerifyRunAs(const config::Configuration& cfg, commands::CommandRunner& runner, zqlog::Logger& logger) {
  commands::RunResult res = runner.Run(commands::NewCommand("true").WithDescription("Verify Applications.RunAs"));
  if (!res.err) {
    logger.Fatalf(
        "Error: Unable to execute commands with Applications.RunAs as '%s'; may not be a real user or may not have "
        "sufficient permission: %s; output: %s",
        cfg.Applications.RunAs, res.err.error(), res.combined);
  }
}

}  // namespace halyard::cmd
