// The environments file reconciler: keeps the config-managed environments of
// the store in line with the environments file, once at start-up and then
// whenever the file's modification time changes or the file goes away.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cruntime/environments.h"
#include "store/store.h"
#include "util/context.h"
#include "util/errors.h"
#include "zqlog/logger.h"

namespace halyard::config {
class Configuration;
}

namespace halyard::cruntime {

// Makes the stored config-managed environments match the definitions in
// contents, in one transaction. The whole file is checked first: a parse
// error, an invalid definition, a name repeated without GUIDs or a GUID
// repeated (in any spelling of the same value) fails before the store is
// touched. Definitions match stored environments by GUID, else by name
// (taking over an unmanaged one); config-managed environments the file no
// longer holds are removed. A store failure rolls everything back.
[[nodiscard]] Status syncEnvironments(zqlog::Logger& logger, store::Store& cstore, const config::Configuration& cfg,
                                      std::string_view contents);

// Watches one environments file. The logger and the configuration are held
// by reference and must outlive Watch.
class EnvironmentReconciler final : public Reconciler {
 public:
  EnvironmentReconciler(zqlog::Logger& logger, std::shared_ptr<store::Store> cstore, const config::Configuration& cfg,
                        std::string path, Duration pollInterval);

  // Looks at the file's status every poll interval until ctx is done: a new
  // modification time syncs the file, a deletion removes every
  // config-managed environment. Failures are logged; Watch goes on.
  void Watch(const Context& ctx) override;

  // Reads the file and syncs it under the lock; failures are logged.
  void syncFromFile();

 private:
  // Guards the syncs the watch starts against each other.
  std::mutex mu_;
  zqlog::Logger& lgr_;
  std::shared_ptr<store::Store> cstore_;
  const config::Configuration& cfg_;
  const std::string filePath_;
  const Duration pollInterval_;
};

inline constexpr Duration kEnvironmentPollInterval = std::chrono::seconds(5);

// pollInterval is the production 5 seconds unless a test asks for less.
std::shared_ptr<EnvironmentReconciler> NewEnvironmentReconciler(zqlog::Logger& logger,
                                                                std::shared_ptr<store::Store> cstore,
                                                                const config::Configuration& cfg, std::string path,
                                                                Duration pollInterval = kEnvironmentPollInterval);

}  // namespace halyard::cruntime
