// The content process of a job-based creator: a job started through one of
// the job runners, seen by the worker code as a Process until it ends.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "job/hostport/hostport.h"
#include "job/jobtag/jobtag.h"
#include "job/jogger/jogger.h"
#include "job/runners/runner.h"
#include "launcher/job.h"
#include "store/storetypes/ids.h"
#include "util/context.h"
#include "util/errors.h"
#include "worker/process.h"

namespace halyard::store {
class Store;
}
namespace halyard::util::crypt {
class CA;
}

namespace halyard::worker {

class ProcessFactory {
 public:
  virtual ~ProcessFactory() = default;
  // sessionHostPorter may be null: the content runs without the in-session
  // helper.
  virtual std::shared_ptr<StartableProcess> NewProcess(std::shared_ptr<job::hostport::HostPorter> serverHostPorter,
                                                       std::shared_ptr<job::hostport::HostPorter> sessionHostPorter) = 0;
};

std::shared_ptr<ProcessFactory> NewRunnerProcessFactory(std::shared_ptr<store::Store> store,
                                                        std::shared_ptr<const util::crypt::CA> ca,
                                                        std::shared_ptr<job::runners::ProcessRunner> runner);

}  // namespace halyard::worker
