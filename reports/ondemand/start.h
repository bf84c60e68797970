// The start of an on-demand render, shared by the variant render, content
// render and parameter endpoints: the task, the render's job log, the
// runner's start and the audit entry. The endpoints make their own checks
// first; nothing here refuses a render.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "reports/ondemand/runner.h"
#include "store/app_record.h"
#include "store/bundle_record.h"
#include "store/store.h"
#include "store/user_record.h"
#include "store/variants.h"
#include "tasks/manager.h"
#include "tasks/task.h"
#include "util/context.h"
#include "util/errors.h"
#include "zqlog/fields.h"
#include "zqlog/logger.h"

namespace halyard::reports::ondemand {

// What differs between the endpoints.
struct StartOptions {
  // Where the render's "system" lines go, already carrying logFields.
  std::shared_ptr<zqlog::Logger> serviceLogger;
  // The fields of the content log, when it is written to.
  zqlog::Fields logFields;
  // The process's output goes to the content log (when one is configured).
  bool contentLog = true;
  // The job log sources the client sees in the task.
  std::vector<std::string> taskSources{"system"};
  // The audit entry names the content as its subject as well.
  bool auditContent = true;
};

struct StartInputs {
  const store::AppRecord* app = nullptr;
  const store::Variant* variant = nullptr;
  const store::BundleRecord* bundle = nullptr;
  const store::UserRecord* caller = nullptr;
  store::Store* db = nullptr;
  tasks::Manager* taskManager = nullptr;
  ReportRunner* runner = nullptr;
};

// Starts the render of the inputs' variant (reason "requested", activated,
// no mail) and audits "variant_render" by the caller. Returns the task as
// the client sees it right after the start, normally unfinished. A failure
// to make the task starts nothing; a failure to read the started task's
// view is returned with the render running on, unaudited.
[[nodiscard]] Result<tasks::ClientTask> StartRender(const Context& ctx, const StartInputs& in,
                                                    const StartOptions& options);

}  // namespace halyard::reports::ondemand
