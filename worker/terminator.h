// Stopping a deleted or changed content item everywhere: its workers on
// this server, then a kill order for each of its unfinished jobs, wherever
// they run.
#pragma once

#include <functional>
#include <memory>

#include "store/store.h"
#include "util/errors.h"
#include "zqlog/logger.h"

namespace halyard::worker {

class AppJobsTerminator {
 public:
  virtual ~AppJobsTerminator() = default;
  // Only a failed job listing is returned; a kill order that cannot be made
  // is logged and the next job follows.
  [[nodiscard]] virtual Status TerminateJobs(int64_t appId) = 0;
};

std::shared_ptr<AppJobsTerminator> NewAppJobsTerminator(std::shared_ptr<zqlog::Logger> lgr,
                                                        std::shared_ptr<store::Store> store,
                                                        std::function<void(int64_t)> workerStop);

}  // namespace halyard::worker
