// At most one automatic environment rebuild per content item a minute,
// shared by every place that starts one (requests for content whose build
// failed, workers that find their environment out of date): a failed
// rebuild leaves the item unbuilt, and starting it again on every request
// would only repeat the failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "worker/registry.h"

namespace halyard::worker {

class RebuildBackoff {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit RebuildBackoff(Clock now = {});
  // True, and the item's start recorded, when a rebuild may start now.
  bool TryStart(int64_t contentId);

  static constexpr std::chrono::seconds kInterval{60};

 private:
  Clock now_;
  std::mutex mu_;
  std::map<int64_t, std::chrono::steady_clock::time_point> started_;  // guarded by mu_
};

// The registry's rebuilds through backoff: within an item's interval the
// request is dropped quietly. Null stays null.
std::shared_ptr<BuildManager> NewBackedOffBuilds(std::shared_ptr<BuildManager> builds,
                                                 std::shared_ptr<RebuildBackoff> backoff);

}  // namespace halyard::worker
