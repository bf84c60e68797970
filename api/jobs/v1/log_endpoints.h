// The job output endpoints: the latest lines as JSON entries, the whole
// output as a text attachment, and a live tail as server-sent events that
// ends when the job does. Output files are opened only through the job
// manager, which refuses links the job's account may plant.
#pragma once

#include <chrono>
#include <memory>

#include "api/permissions/permission_checker.h"
#include "api/router/invoker/invoker.h"
#include "store/store.h"

namespace halyard::job {
class Manager;
}

namespace halyard::api::jobs::v1 {

// "maxLogLines" entries per source (5000 when absent, unreadable or
// negative; 0 for all), merged in time order.
router::invoker::LayeredEndpointFactory NewLogFactory(std::shared_ptr<store::Store> store,
                                                      std::shared_ptr<permissions::PermissionChecker> checker,
                                                      std::shared_ptr<job::Manager> jobManager);
// Both outputs merged in stamp order, streamed from the blocking pool. A
// "filename" holding a control character is API error 25: it would split
// the response head.
router::invoker::RawInvokerFactory NewDownloadFactory(std::shared_ptr<store::Store> store,
                                                      std::shared_ptr<permissions::PermissionChecker> checker,
                                                      std::shared_ptr<job::Manager> jobManager);

// The tail's clock: file polls, job checks and the drain after the job is
// seen finished. Tests shorten them.
struct TailTimings {
  std::chrono::milliseconds poll{1000};
  std::chrono::milliseconds jobCheck{10000};
  std::chrono::milliseconds drain{30000};
};

// 204 for a job that is not active; otherwise the connection is taken over
// and lines written after the request arrive as "entry" events until the
// client leaves or "close" follows the drain. No thread waits on it.
router::invoker::RawInvokerFactory NewTailFactory(std::shared_ptr<store::Store> store,
                                                  std::shared_ptr<permissions::PermissionChecker> checker,
                                                  std::shared_ptr<job::Manager> jobManager,
                                                  TailTimings timings = {});

}  // namespace halyard::api::jobs::v1
