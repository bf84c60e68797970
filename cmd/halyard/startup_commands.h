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

// Warns when Applications.RunAs is an account that serves more than the
// server's content: "nobody", or one with processes before the server has
// started any job. Such a process can trace the content's own.
void WarnSharedRunAs(const config::Configuration& cfg, zqlog::Logger& logger);

// Warns that the framework modes whose child serves in a network of its own
// cannot start when content does not run under the sandbox helper and this
// host's unprivileged user namespaces are off, naming both settings; and,
// under the sandbox helper, that they reach only their loopback without
// pasta.
// procSys is /proc/sys, or a test's stand-in.
void WarnFrameworkNetwork(const config::Configuration& cfg, zqlog::Logger& logger,
                          const std::string& procSys = "/proc/sys");

}  // namespace halyard::cmd
