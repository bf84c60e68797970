// The single run of a scheduled render: what the scheduled render worker
// calls when a "ScheduledRender" item comes up. It checks the schedule, its
// variant, content, owner and bundle and hands one render to the report
// runner.
#pragma once

#include <memory>
#include <vector>

#include "jobopt/jobopt.h"
#include "store/storetypes/ids.h"
#include "util/context.h"
#include "util/errors.h"

namespace halyard::zqlog {
class Logger;
}
namespace halyard::store {
class Store;
}
namespace halyard::reports {
class RunnerFactory;
}
namespace halyard::auth::authcontext {
class AuthProvider;
}

namespace halyard::schedule {

class SingleRunner {
 public:
  virtual ~SingleRunner() = default;
  // Renders the schedule once; returns when the render has finished. A
  // schedule without a next run and locked content render nothing and are
  // no errors. The options go unchanged to the report runner.
  [[nodiscard]] virtual Status Run(const Context& ctx, store::storetypes::ScheduleRecordId scheduleId,
                                   const std::vector<jobopt::Option>& options) = 0;
};

// provider is carried for the worker and not consulted by Run.
std::shared_ptr<SingleRunner> NewDefaultSingleRunner(std::shared_ptr<zqlog::Logger> logger,
                                                     std::shared_ptr<store::Store> store,
                                                     std::shared_ptr<auth::authcontext::AuthProvider> provider,
                                                     std::shared_ptr<reports::RunnerFactory> reportRunnerFactory);

}  // namespace halyard::schedule
