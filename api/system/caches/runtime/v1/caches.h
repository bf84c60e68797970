// GET and DELETE /__api__/v1/system/caches/runtime: the R and Python package
// caches that restores keep under the data directory, Local and per
// container image, and their deletion in a task the client polls. Builds
// write these trees as the run-as account, so every walk and removal goes
// by descriptors from the data directory and never through a link.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/router/invoker/invoker.h"
#include "store/store.h"
#include "tasks/manager.h"
#include "util/errors.h"

namespace halyard::api::system::caches::runtime::v1 {

struct runtimeCache {
  std::string Language;   // "R" or "Python"
  std::string Version;    // the version directory's name
  std::string ImageName;  // "Local" or the image's cache name
  friend bool operator==(const runtimeCache&, const runtimeCache&) = default;
};

// The R caches of <dataDir>/stowaway, then the Python caches of
// <dataDir>/python-environments/_packages_cache (a version cached by pip and
// uv once). Nothing reached through a link is listed.
[[nodiscard]] Result<std::vector<runtimeCache>> FindCaches(const std::string& dataDir);

// Removes rel beneath dataDir and everything below it, opening every
// element beneath the one before without following a link; a missing path
// succeeds. Replaced by tests that need a removal to fail.
using RemoveFn = std::function<Status(const std::string& dataDir, const std::string& rel)>;
extern RemoveFn osRemoveAll;

// Administrators only; both answer 194 while Server.AllowRuntimeCacheManagement
// is off. The listing walks dataDir as given; the deletion reads
// Server.DataDir at each request.
router::invoker::LayeredEndpointFactory NewListFactory(bool cacheManagementEnabled, std::string dataDir);
router::invoker::LayeredEndpointFactory NewDeleteFactory(bool cacheManagementEnabled,
                                                         std::shared_ptr<store::Store> store,
                                                         std::shared_ptr<::halyard::tasks::Manager> taskManager);

}  // namespace halyard::api::system::caches::runtime::v1
