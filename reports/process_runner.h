// Starts a render job through the job execution layer, watches it while it
// runs, and hands its outcome to the runner's post-render action from a
// waiting task of its own. Used by the report runners once their job is
// assembled.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "job/hostport/hostport.h"
#include "job/jobtag/jobtag.h"
#include "job/jogger/jogger.h"
#include "job/runners/runner.h"
#include "jobopt/jobopt.h"
#include "launcher/job.h"
#include "logparser/logparser.h"
#include "reports/execution.h"
#include "store/storetypes/ids.h"
#include "util/close_scope.h"
#include "util/context.h"
#include "util/errors.h"

namespace halyard {
namespace store {
class Store;
}
namespace util::crypt {
class CA;
}
}  // namespace halyard

namespace halyard::reports {

// What becomes of a render once its job has ended; the error each returns
// is the render's final error.
class postRenderAction {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~postRenderAction() = default;
  // loggedError is the render log's primary error, none when the log
  // explained nothing.
  [[nodiscard]] virtual Status continueError(const Context& ctx, const store::storetypes::JobKey& jobKey,
                                             const Error& err,
                                             const std::optional<logparser::LoggedError>& loggedError) = 0;
  // outputDir is the render's local output directory.
  [[nodiscard]] virtual Status continueSuccess(const Context& ctx, const store::storetypes::JobKey& jobKey,
                                               const std::string& outputDir, TimePoint endTime,
                                               Duration duration) = 0;
};

// The content, bundle, variant and job one render job is started for.
struct RenderJobIdentity {
  int64_t AppId = 0;
  std::string AppGuid;
  store::storetypes::BundleId BundleId;
  store::storetypes::VariantId VariantId;
  store::storetypes::JobKey JobKey;
  job::jobtag::Tag JobTag;
};

class processRunner {
 public:
  virtual ~processRunner() = default;
  // Starts the job and returns at once. scope carries one reference taken
  // by the caller for this runner: it is released exactly once, by the
  // waiting task after the action has run, or here when the start fails
  // (the start error is then returned unchanged and no action runs).
  // sessionHP may be null (no session watchdog); metricsEnabled unset
  // leaves the choice to the server setting.
  [[nodiscard]] virtual Result<std::shared_ptr<ReportJob>> Start(
      const Context& ctx, std::shared_ptr<job::jogger::Logger> logger, std::shared_ptr<util::CloseScope> scope,
      std::shared_ptr<postRenderAction> action, std::shared_ptr<job::hostport::HostPorter> sessionHP,
      const RenderJobIdentity& id, const std::string& outputDir, launcher::Job jobIn,
      std::optional<bool> metricsEnabled, const std::vector<jobopt::Option>& options) = 0;
};

// The one implementation, over the process runner the runner context chose.
std::shared_ptr<processRunner> NewDefaultProcessRunner(std::shared_ptr<store::Store> store,
                                                       std::shared_ptr<const util::crypt::CA> ca,
                                                       std::shared_ptr<job::runners::AsynchronousProcessRunner> runner);

}  // namespace halyard::reports
