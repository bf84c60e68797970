// The start-up checks and lines of the server and the engine runner: the
// version flag, the utility commands, leak detection, and the lines that
// give the process identifier and the open-file limits.
#pragma once

#include <set>
#include <span>
#include <string>

#include "util/errors.h"
#include "zqlog/logger.h"

namespace halyard::server {

// At the first argument that is exactly "-version" or "--version", writes
// "Version: %s" and "Build: %s" (and "Edition: Engine" in the engine
// runner) through out and returns true; otherwise writes nothing.
bool CheckForVersion(zqlog::DeprecatedLogger& out, std::span<const std::string> args);

// The utility commands named anywhere in the arguments (the program name
// included): "generate-config" when some argument contains that text.
std::set<std::string> CheckForUtilityFlags(std::span<const std::string> args);

// Sets leak reports up from Debug.DetectLeaks of the published
// configuration: "warn" logs each leak at warning level, "panic" at fatal
// level (ending the process); any other non-empty text is ignored with an
// info line. Never fails.
[[nodiscard]] Status ConfigureLeakChecker();

// Raises the open-file soft limit to the hard one, as a server that holds
// a descriptor per client must ("Raised the open-file limit from %d to %d"
// at info; a refusal is a warning, and the limit stays). Children keep the
// limit the process had (util::SetChildOpenFileLimit).
void RaiseOpenFileLimit(zqlog::Logger& logger);

// Logs "Resource limits: {"nofile":{"soft":N,"hard":M}}"; an unlimited
// value prints as the largest unsigned 64-bit number. Fails with "Unable to
// obtain resource limit nofile: <reason>".
[[nodiscard]] Status PrintRLimits(zqlog::Logger& logger);

// Logs "Orvane Halyard running with PID <pid>".
void PrintPid(zqlog::Logger& logger);

}  // namespace halyard::server
