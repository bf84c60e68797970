// The polling endpoint of long operations: GET /__api__/v1/tasks/:key with
// first (status lines from) and wait (seconds, up to 20) until finished.
// Only the user who started a task may poll it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "api/router/invoker/invoker.h"
#include "tasks/manager.h"
#include "zqlog/logger.h"

namespace halyard::api::tasks::v1 {

// Logs requests for unknown tasks, at most once per interval per route.
class MissReporter {
 public:
  virtual ~MissReporter() = default;
  // logger gives the request's logger; it is called only for a miss that is
  // logged, since making a request's correlation logger costs far more than
  // the miss itself.
  virtual void Miss(const std::function<zqlog::Logger&()>& logger) = 0;
};

class defaultMissReporter final : public MissReporter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit defaultMissReporter(Duration frequency, Clock clock = {});
  void Miss(const std::function<zqlog::Logger&()>& logger) override;

 private:
  std::mutex mu_;
  Duration missLogFrequency_;
  std::chrono::system_clock::time_point missNextLog_{};
  // missNextLog_'s count, read without the lock.
  std::atomic<std::chrono::system_clock::rep> nextLog_{std::chrono::system_clock::time_point{}.time_since_epoch().count()};
  Clock clock_;
};

// The reporter the router shares between the route's requests (300 s).
std::shared_ptr<MissReporter> NewDefaultMissReporter();

// A fresh endpoint per request over the shared manager and reporter.
router::invoker::LayeredEndpointFactory NewGetEndpointFactory(std::shared_ptr<::halyard::tasks::Manager> manager,
                                                              std::shared_ptr<MissReporter> reporter);

}  // namespace halyard::api::tasks::v1
