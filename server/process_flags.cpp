/*
 * Reads the process's arguments, limits and published configuration at start-up and reports on
 * them in log lines. The functions do not call one another and share no state here, but two of
 * them change the whole process: ConfigureLeakChecker through util::SetLeakCheckMode,
 * RaiseOpenFileLimit through setrlimit and util::SetChildOpenFileLimit. PrintRLimits shows the
 * limits as they are when it is called, so after a successful RaiseOpenFileLimit it gives the
 * raised value.
 */
#include "server/process_flags.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/accessors.h"
#include "config/configuration.h"
#include "project/project.h"
#include "util/fmt.h"
#include "util/leak_checker.h"
#include "util/spawn.h"

namespace halyard::server {

bool CheckForVersion(zqlog::DeprecatedLogger& out, std::span<const std::string> args) {
  for (const std::string& a : args) {
    if (a == "-version" || a == "--version") {
      out.Logf("Version: %s", project::Version());
      out.Logf("Build: %s", project::Build());
      if (project::EngineEdition()) out.Logf("Edition: Engine");
      // Returns at the first match, so a repeated flag prints the lines once.
      return true;
    }
  }
  return false;
}

std::set<std::string> CheckForUtilityFlags(std::span<const std::string> args) {
  std::set<std::string> found;
  for (const std::string& a : args) {
    // A search inside the argument, so that "--generate-config=/tmp/out" counts; the set keeps one
    // entry however many arguments match.
    if (a.find("generate-config") != std::string::npos) found.insert("generate-config");
  }
  return found;
}

Status ConfigureLeakChecker() {
  // May be null, when no configuration is published: the mode then stays Off and the default
  // logger is used.
  auto cfg = config::Config();
  std::string mode = cfg ? cfg->Debug.DetectLeaks.String() : std::string();
  std::shared_ptr<zqlog::Logger> logger = cfg ? cfg->Logger() : zqlog::DefaultLogger();
  util::LeakCheckMode m = util::LeakCheckMode::Off;
  if (mode == "warn") {
    m = util::LeakCheckMode::Warn;
  } else if (mode == "panic") {
    m = util::LeakCheckMode::Panic;
  } else if (!mode.empty()) {
    logger->Infof("Ignoring unknown leak detection mode: %s", mode);
  }
  if (m == util::LeakCheckMode::Off) {
    // Set even when off, so that a mode from an earlier call does not stay in force.
    util::SetLeakCheckMode(m);
    return Ok();
  }
  // The report carries the whole message; a panic report ends the process.
  util::SetLeakCheckMode(m, [logger](util::LeakCheckMode mode, const std::string& message) {
    if (mode == util::LeakCheckMode::Panic) logger->Fatalf("%s", message);
    logger->Warnf("%s", message);
  });
  // Checkers report when they are destroyed unclosed, so no collection
  // task is needed; the line stays as operators know it.
  logger->Infof("Leak detection: '%s'; GC will be invoked every second", mode);
  return Ok();
}

void RaiseOpenFileLimit(zqlog::Logger& logger) {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  const rlim_t was = rl.rlim_cur;
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
    logger.Warnf("Unable to raise the open-file limit from %d to %d: %s", static_cast<uint64_t>(was),
                 static_cast<uint64_t>(rl.rlim_max), std::strerror(errno));
    return;
  }
  // Only after the raise has worked: with a soft limit of 1024 and a hard one of 4096, the server
  // runs with 4096 and its children get 1024.
  util::SetChildOpenFileLimit(was);
  logger.Infof("Raised the open-file limit from %d to %d", static_cast<uint64_t>(was),
               static_cast<uint64_t>(rl.rlim_max));
}

Status PrintRLimits(zqlog::Logger& logger) {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    return Unexpected(Errorf("Unable to obtain resource limit %s: %s", "nofile", std::strerror(errno)));
  }
  // RLIM_INFINITY is the largest 64-bit value, printed as such.
  std::string json = Sprintf("{\"nofile\":{\"soft\":%d,\"hard\":%d}}", static_cast<uint64_t>(rl.rlim_cur),
                             static_cast<uint64_t>(rl.rlim_max));
  logger.Infof("Resource limits: %v", json);
  return Ok();
}

void PrintPid(zqlog::Logger& logger) { logger.Infof("Orvane Halyard running with PID %d", ::getpid()); }

}  // namespace halyard::server
