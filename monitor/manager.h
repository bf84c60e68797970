// The manager of the outside resource-metrics helper: it runs the helper
// under the metrics account with the arguments and environment it expects,
// and restarts it with growing delays when it exits. Runs only when the
// deprecated Metrics.Enabled is set to true.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "util/context.h"
#include "util/errors.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::monitor {

// "could not lookup metrics user"
extern const Error ErrMetricsUserLookup;

// The helper's arguments, each option followed by its value: 14, or 16 with
// a Graphite client id.
std::vector<std::string> GetArgs(const config::MetricsConfig& m);

// The child's environment: env (without its "HALYARD_" entries when
// removeHalyardVars), then "LC_NUMERIC=C" and "ZQ_LOGGER_TYPE=stderr".
std::vector<std::string> BuildEnv(std::vector<std::string> env, bool removeHalyardVars);

// The wait before the next start after a run that began at start: runs of
// at most 5 seconds step through delays (1, 10, 60, 600 s by default), a
// longer run resets to the first entry (0 s).
class RestartDelayer {
 public:
  explicit RestartDelayer(std::vector<std::chrono::milliseconds> delays = kDelays) : delays_(std::move(delays)) {}
  std::chrono::milliseconds GetDelay(std::chrono::steady_clock::time_point start,
                                     std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  static inline const std::vector<std::chrono::milliseconds> kDelays{
      std::chrono::seconds(0), std::chrono::seconds(1), std::chrono::seconds(10), std::chrono::seconds(60),
      std::chrono::seconds(600)};

 private:
  std::vector<std::chrono::milliseconds> delays_;
  size_t shortRuns_ = 0;
};

// Prepares the socket's directory for the account uid:gid and removes a
// stale socket. A directory named by the setting is handed to the account
// (a missing one is no error). The default one lies in the shared temporary
// directory, where anyone could have made it first: an existing one is
// refused when it is a link, owned by another than root or the account, or
// writable by others; a missing one is made with mode 0700.
[[nodiscard]] Status Setup(const std::string& socketPath, bool defaultPath, uid_t uid, gid_t gid);

struct ManagerOptions {
  std::string monitorPath;  // empty: ext/corvel-monitor of the installation
  std::vector<std::chrono::milliseconds> delays = RestartDelayer::kDelays;
};

class Manager {
 public:
  Manager(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<zqlog::DebugLogger> debug,
          std::shared_ptr<const config::Configuration> cfg, ManagerOptions options = {});
  // Runs and restarts the helper until ctx ends; the helper is killed then.
  void Run(const Context& ctx);
  // One run: the account, the socket directory, the child until it exits.
  [[nodiscard]] Status RunOnce(const Context& ctx);

 private:
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<zqlog::DebugLogger> debug_;
  std::shared_ptr<const config::Configuration> cfg_;
  ManagerOptions options_;
};

// With Metrics.Enabled set and true: the manager's Run in a task of its own
// (not joined; it ends with ctx). Otherwise nothing.
void StartMonitor(const Context& ctx, std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<zqlog::DebugLogger> debug);

}  // namespace halyard::monitor
