// The server's entry point: runs the start-up sequence in its fixed order,
// says which later steps are not built yet, then waits for a signal.

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logger/debug/signal_dumper.h"
#include "logger/line_logger.h"
#include "project/project.h"
#include "util/channel.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/signals.h"
#include "zqlog/logger.h"

namespace halyard {
namespace {

using Clock = std::chrono::steady_clock;

// Fatal steps end the process with status 1 after their message.
template <class... Args>
[[noreturn]] void fatal(zqlog::Logger& logger, std::string_view format, const Args&... args) {
  const Value values[] = {Value(args)...};
  logger.Fatalv(format, values);
  std::exit(1);  // Fatalv does not return; this keeps the compiler sure of it.
}

void notBuilt(zqlog::Logger& logger, std::string_view step) { logger.Infof("Not built yet: %s", step); }

void completePhase(zqlog::Logger& logger, std::string_view phase, Clock::time_point& start) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  logger.WithFields({{"startup.phase", std::string(phase)}, {"startup.duration_s", seconds}})
      ->Infof("Startup phase complete");
  start = Clock::now();
}

// Prints the version and build lines when asked to.
bool checkForVersion(zqlog::DeprecatedLogger& out, std::span<const std::string> args) {
  for (const std::string& a : args) {
    if (a == "-version" || a == "--version") {
      out.Logf("Version: %s", project::Version());
      out.Logf("Build: %s", project::Build());
      return true;
    }
  }
  return false;
}

Result<std::string> currentUserName() {
  const uid_t uid = ::getuid();
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return Unexpected(Errorf("user: lookup userid %d: %s", uid, util::ErrnoText(rc)));
  if (found == nullptr) return Unexpected(Errorf("user: unknown userid %d", uid));
  return std::string(pw.pw_name);
}

void logCurrentUser(zqlog::Logger& logger) {
  auto name = currentUserName();
  if (!name) fatal(logger, "Error: Cannot determine the current user: %s", name.error());
  if (*name == "root") {
    logger.Infof("Running as: %s", *name);
  } else {
    logger.Warnf("Warning: Running as: %s; Halyard must run as a privileged user (root) in most installations",
                 *name);
  }
}

// The configuration files named on the command line ("--config F",
// "-config=F", repeatable) or, without any, in KELBROOK_HALYARD_CONFIG.
Result<std::vector<std::string>> configFiles(std::span<const std::string> args) {
  std::vector<std::string> names;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.starts_with("-config") && !a.starts_with("--config")) continue;
    if (size_t eq = a.find('='); eq != std::string::npos) {
      size_t next = a.find('=', eq + 1);
      names.push_back(a.substr(eq + 1, next == std::string::npos ? std::string::npos : next - eq - 1));
    } else {
      names.push_back(i + 1 < args.size() ? args[i + 1] : std::string());
    }
  }
  if (names.empty()) {
    if (const char* env = std::getenv("KELBROOK_HALYARD_CONFIG"); env && *env) {
      std::string_view rest(env);
      for (;;) {
        size_t comma = rest.find(',');
        names.emplace_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  std::vector<std::string> files;
  for (const std::string& n : names) {
    auto abs = util::AbsPath(n);
    if (!abs) return Unexpected(Errorf("Couldn't determine file absolute path for '%s': %w", n, abs.error()));
    files.push_back(*abs);
  }
  return files;
}

// "--debug-stacks" alone or with a boolean value; the setting's default is on.
bool debugStacks(std::span<const std::string> args) {
  bool on = true;
  for (const std::string& a : args) {
    for (std::string_view prefix : {"--debug-stacks", "-debug-stacks"}) {
      if (a == prefix) {
        on = true;
      } else if (a.starts_with(std::string(prefix) + "=")) {
        std::string_view v = std::string_view(a).substr(prefix.size() + 1);
        on = v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True";
      }
    }
  }
  return on;
}

bool hasUtilityCommand(std::span<const std::string> args) {
  for (const std::string& a : args) {
    if (a.find("generate-config") != std::string::npos) return true;
  }
  return false;
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return Sprintf("signal %d", sig);
  }
}

int run(const std::vector<std::string>& args) {
  project::SetEditionOnPremises();
  Clock::time_point phaseStart = Clock::now();

  std::shared_ptr<zqlog::Logger> logger = zqlog::DefaultLogger();

  logger::lineLogger versionOut;
  if (checkForVersion(versionOut, args)) return 0;

  if (auto st = util::signals::StartSignalThread(); !st) {
    fatal(*logger, "Error: Unable to start the signal thread: %s", st.error());
  }

  logCurrentUser(*logger);
  notBuilt(*logger, "early logging from the HALYARD_LOGGING_* environment variables (pre-configuration)");

  // Interrupt and terminate end the wait below; hang-up is reported there.
  auto signals = util::MakeChannel<int>(4);
  util::signals::Notify(signals, {SIGINT, SIGTERM, SIGHUP});
  ::umask(077);

  const bool generateConfig = hasUtilityCommand(args);
  auto files = configFiles(args);
  if (!files) fatal(*logger, "Error: Unable to load configuration: %s", files.error());
  if (files->empty() && !generateConfig) {
    fatal(*logger, "Error: Unable to load configuration: %s",
          errors::New("No configuration loaded. Specify a configuration file using --config file.gcfg."));
  }
  for (const std::string& f : *files) {
    if (auto st = util::Stat(f); !st) {
      fatal(*logger, "Error: Unable to load configuration: %s",
            Errorf("Couldn't read configuration file '%s': %w", f, st.error()));
    }
    logger->Infof("Found configuration file '%s'", f);
  }
  if (generateConfig) notBuilt(*logger, "utility commands (generate-config)");
  notBuilt(*logger, "configuration loading: defaults, files, HALYARD_<SECTION>_<KEY> overrides and flags");
  notBuilt(*logger, "the out-of-memory score adjustment");
  notBuilt(*logger, "the Prometheus registry");
  notBuilt(*logger, "the service log from the Logging settings and debug regions");

  if (!generateConfig) logger->Infof("Starting %s", project::ServerFullDisplayName());
  logger->Infof("Orvane Halyard running with PID %d", ::getpid());

  notBuilt(*logger, "configuration resolution and the configuration tasks");
  // Resolution starts the stack dumper; Debug.Stacks is on by default.
  if (debugStacks(args)) {
    logger::debug::StartSignalDumper(logger);
    logger->Infof("Stack dumps of all threads are written on SIGUSR1");
  }
  completePhase(*logger, "configuration", phaseStart);

  notBuilt(*logger, "OpenTelemetry");
  completePhase(*logger, "otel.init", phaseStart);
  notBuilt(*logger, "resource limit report, configuration reload on hang-up, leak checking and port authority");
  notBuilt(*logger, "the database, its schema and the server key check");
  notBuilt(*logger, "the role-based access policy");
  notBuilt(*logger, "the job launcher and the Kubernetes back end");
  notBuilt(*logger, "the start-up command runner and the run-as, data and temporary directory checks");
  notBuilt(*logger, "discovery of R, Python and other installations and execution environments");
  notBuilt(*logger, "the mail sender, the name service and the authentication provider");
  notBuilt(*logger, "the metrics bus and the stall detector");
  notBuilt(*logger, "the job manager, process factories, builders, worker registry and deployers");
  notBuilt(*logger, "the background loops");
  notBuilt(*logger, "the work-queue consumers");
  notBuilt(*logger, "content preloading");
  notBuilt(*logger, "the web layer: filter chain, services, cluster registration and listeners");

  for (;;) {
    std::optional<int> sig = signals->Receive();
    if (!sig) break;
    if (*sig == SIGHUP) {
      logger->Infof("Received signal %s; configuration reload is not built yet", signalName(*sig));
      continue;
    }
    logger->Infof("Received signal %s; shutting down", signalName(*sig));
    break;
  }
  // The helper threads must be gone before static destruction begins.
  logger::debug::StopSignalDumper();
  util::signals::Stop(signals);
  util::signals::StopSignalThread();
  return 0;
}

}  // namespace
}  // namespace halyard

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask.
  halyard::util::signals::BlockProcessSignals();
  std::vector<std::string> args(argv, argv + argc);
  return halyard::run(args);
}
