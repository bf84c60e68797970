// The start-up command runner and the run-as check made with it.
#pragma once

#include <memory>

#include "commands/commands.h"
#include "zqlog/logger.h"

namespace halyard::config {
class Configuration;
}

namespace halyard::cmd {

// The sandboxed runner when start-up tasks run in the sandbox, else the
// direct one, logging which; both with the start-up time limit. The launcher
// runner is a refused setting of this build.
std::unique_ptr<commands::CommandRunner> NewStartupCommandRunner(const config::Configuration& cfg,
                                                                 zqlog::Logger& logger);

// Runs "true" as Applications.RunAs through runner; fatal on failure.
void VerifyRunAs(const config::Configuration& cfg, commands::CommandRunner& runner, zqlog::Logger& logger);

}  // namespace halyard::cmd
