// Builds application specifications from stored content records, combining
// the server's scheduler defaults with the item's own settings. One factory
// is made at start-up and shared by every task.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "apps/runas/run_as_fn.h"
#include "config/record_gen.h"
#include "store/app_record.h"
#include "util/errors.h"
#include "worker/appspec/app_spec.h"

namespace halyard::zqlog {
class Logger;
}

namespace halyard::worker::appspec {

class Factory {
 public:
  virtual ~Factory() = default;
  // One app spec per record, in order, each with the scheduler
  // defaults of its mode; a record whose run-as lookup fails is logged and
  // left out.
  virtual std::vector<AppSpec> AppRecordsToAppSpecs(const std::vector<store::AppRecord>& records) = 0;
  // userId 0 means no visitor. The run-as function's error is returned as
  // it is.
  [[nodiscard]] virtual Result<AppSpec> NewAppSpecForUser(const store::AppRecord& app, int64_t userId,
                                                          const config::SchedulerConfig& defaults) = 0;
  [[nodiscard]] virtual Result<RoutingAppSpec> NewRoutingAppSpecForUser(const store::AppRecord& app,
                                                                        int64_t userId) = 0;
};

// serviceAccountsEnabled: copy the record's Kubernetes service account.
std::shared_ptr<Factory> NewFactory(std::shared_ptr<zqlog::Logger> logger, apps::runas::GetRunAsFn getRunAs,
                                    const std::vector<std::string>& prohibitedEnvironment,
                                    bool serviceAccountsEnabled);

// defaults with each setting the record holds applied. Process and GPU
// counts are capped by their limits even at 0; memory and CPU only by a
// non-zero maximum. A parameterised xdm-static item always gets one
// single-connection process at most.
config::SchedulerConfig NewSchedOpts(const config::SchedulerConfig& defaults, const store::AppRecord& app);

}  // namespace halyard::worker::appspec
