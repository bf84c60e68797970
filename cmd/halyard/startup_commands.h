// The start-up command runner and the run-as check made with it.
#pragma once

#include <memory>

#include "commands/commands.h"
#include "zqlog/logger.h"

namespace halyard::config {
class Configuration;
}
namespace halyard::launcher {
struct Context;
}

namespace halyard::cmd {

// The launcher runner when jobs run through the local job launcher (its
// context given), else the sandboxed runner when start-up tasks run in the
// sandbox, else the direct one, logging which; all with the start-up time
// limit.
std::unique_ptr<commands::CommandRunner> NewStartupCommandRunner(const config::Configuration& cfg,
                                                                 zqlog::Logger& logger,
                                                                 const launcher::Context* launcherContext = nullptr);

// Runs "true" as Applications.RunAs through runner; fatal on failure.
void VerifyRunAs(const config::Configuration& cfg, commands::CommandRunner& runner, zqlog::Logger& logger);

}  // namespace halyard::cmd
