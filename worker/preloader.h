// Warm starts: content whose settings keep processes running is started
// ahead of its first request, at start-up and after a deployment.
#pragma once

#include <functional>
#include <memory>

#include "store/app_record.h"
#include "worker/appspec/app_spec.h"

namespace halyard::worker {

class AppPreloader {
 public:
  virtual ~AppPreloader() = default;
  // Starts a worker when the item's merged MinProcesses is above 0 and
  // waits until it runs or fails; the app spec's or the start's
  // error is returned.
  [[nodiscard]] virtual Status PreloadApp(store::AppRecord app) = 0;
};

using NewAppSpecFn =
    std::function<Result<AppSpec>(const store::AppRecord&, int64_t userId, const config::SchedulerConfig&)>;
using PreloadFn = std::function<Status(const AppSpec&)>;

std::shared_ptr<AppPreloader> NewAppPreloader(NewAppSpecFn newAppSpec, PreloadFn preloadApp);

}  // namespace halyard::worker
