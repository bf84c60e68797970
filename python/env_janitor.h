// The environment janitor: retires shared Python environments that no
// bundle links to any more and that nobody touched for 48 hours. It works
// as root in a tree builds write, so every change goes through descriptors
// (util/dir_at.h). The server starts it when environment reaping is on.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "store/bundle_record.h"
#include "store/store.h"
#include "util/channel.h"
#include "util/errors.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::python {

// The part of the store the environment janitor reads; it also writes the
// janitor's audit entries.
class CleanupStore {
 public:
  virtual ~CleanupStore() = default;
  // Every bundle whose Python version is set.
  [[nodiscard]] virtual Result<std::vector<store::BundleRecord>> GetAllBundlesWithPython() = 0;
  // The remove_python_environment entry for a retired path.
  virtual void AuditRemovedEnvironment(const std::string& path) = 0;
};

std::shared_ptr<CleanupStore> NewCleanupStore(std::shared_ptr<store::Store> store);

// An environment younger than this is never retired: a build may be about
// to link it.
inline constexpr std::chrono::hours kEnvironmentMinAge{48};

struct CleanupResult {
  std::vector<std::string> retired;  // full paths
  std::vector<Error> errors;
};

// One sweep over environmentsDir against the links of the bundle
// directories under appsDir. A bundle directory whose links cannot be read
// for any reason but absence ends the sweep before anything is retired.
CleanupResult CleanupEnvironments(const zqlog::DebugLogger& debugLog, CleanupStore& store, const std::string& appsDir,
                                  const std::string& environmentsDir);

// One sweep, logging each error ("Python env sweep - %s") and each retired
// path.
void EnvironmentJanitorPass(zqlog::Logger& logger, const zqlog::DebugLogger& debugLog, CleanupStore& store,
                            const std::string& appsDir, const std::string& environmentsDir);

// EnvironmentJanitorPass at once and after every tick until tick is closed.
void EnvironmentJanitor(zqlog::Logger& logger, const zqlog::DebugLogger& debugLog, CleanupStore& store,
                        const std::string& appsDir, util::Channel<std::chrono::system_clock::time_point>& tick,
                        const std::string& environmentsDir);

}  // namespace halyard::python
