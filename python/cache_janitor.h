// The package-cache janitor: prunes the download caches pip and uv keep
// under the Python environments directory. The pip caches are pruned by
// descriptors (util/dir_at.h); uv prunes its own cache, run in the sandbox
// as the run-as account, since builds can write the program and the cache.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "util/channel.h"
#include "util/errors.h"
#include "util/value.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::python {

// How long uv may take over one cache before it is killed.
inline constexpr std::chrono::seconds kUvPruneTimeLimit{300};
// The pip age when the configured one is zero or negative (180 days).
inline constexpr std::chrono::hours kDefaultPipCacheMaxAge{4320};

class UvRunner {
 public:
  virtual ~UvRunner() = default;
  // Runs program with "cache prune" over cacheDir (UV_CACHE_DIR); the
  // output is both streams together.
  virtual commands::RunResult Prune(const std::string& program, const std::string& cacheDir) = 0;
};

// Runs uv under the sandbox helper as runAs with sharedGroup, with only
// PATH and UV_CACHE_DIR in its environment, the cache bound writable, and
// limit as its time limit.
std::unique_ptr<UvRunner> NewSandboxedUvRunner(std::string runAs, std::string sharedGroup, bool userns,
                                               Duration limit);

struct PackageCacheResult {
  std::vector<std::string> pruned;  // removed pip files, then "uv-pruned:<dir>"
  std::vector<Error> errors;
};

// One sweep of <environmentsDir>/_packages_cache. A missing cache root is
// no error. uvExecutable, when usable, comes before the bootstrap copy and
// the PATH.
PackageCacheResult CleanupPackageCaches(const zqlog::DebugLogger& debugLog, const std::string& environmentsDir,
                                        const std::string& uvExecutable, Duration maxAge, UvRunner& uv);

// One sweep, logging each error ("Python package cache sweep - %s") and
// each pruned entry.
void PackageCacheJanitorPass(zqlog::Logger& logger, const zqlog::DebugLogger& debugLog,
                             const std::string& environmentsDir, const std::string& uvExecutable, Duration maxAge,
                             UvRunner& uv);

// PackageCacheJanitorPass at once and after every tick until tick is closed.
void PackageCacheJanitor(zqlog::Logger& logger, const zqlog::DebugLogger& debugLog,
                         const std::string& environmentsDir, const std::string& uvExecutable, Duration maxAge,
                         util::Channel<std::chrono::system_clock::time_point>& tick, UvRunner& uv);

}  // namespace halyard::python
