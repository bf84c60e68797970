// The native launch behind Manager::Launch; only the manager calls it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "job/manager.h"

namespace halyard::job::internal {

// What a launch needs besides the job itself. settings is borrowed while the rest is shared, so
// its target must outlive each use of this struct.
struct LaunchContext {
  std::shared_ptr<zqlog::Logger> logger;
  std::shared_ptr<zqlog::DebugLogger> debugLogger;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<const util::crypt::CA> ca;
  const ManagerSettings* settings = nullptr;
};

// Describes one job to start. attachment, theJob and options are borrowed pointers that begin as
// null; their targets must stay alive while the request is in use.
struct LaunchRequest {
  std::string appGUID;
  int64_t appId = 0;
  store::storetypes::VariantId variantId;
  store::storetypes::BundleId bundleId;
  store::storetypes::JobKey jobKey;
  store::storetypes::JobSecret jobSecret;
  std::string jobDir;
  std::string jobDirMounted;
  jobtag::Tag tag;
  // Absence can take two forms here, a null pointer or a pointer to an empty optional.
  const std::optional<nlohmann::json>* attachment = nullptr;
  const launcher::Job* theJob = nullptr;
  std::shared_ptr<io::Writer> stdout;
  std::shared_ptr<io::Writer> stderr;
  const std::vector<Option>* options = nullptr;
};

[[nodiscard]] Result<std::shared_ptr<Job>> launchNativeJob(const LaunchContext& lc, const LaunchRequest& req);

}  // namespace halyard::job::internal
