// A job's telemetry on the v1 API: the resource samples of "metrics.jsonl"
// within an inclusive time window, and the stored traces streamed newest
// first as newline-delimited JSON. Both files are content's own, so they
// are opened without links and only as regular files.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/permissions/permission_checker.h"
#include "api/router/invoker/invoker.h"
#include "otel/metrics/job.h"
#include "store/store.h"
#include "util/errors.h"
#include "util/timefmt.h"

namespace halyard::job {
class Manager;
}
namespace halyard::zqlog {
class Logger;
}

namespace halyard::api::jobs::v1 {

class JobDirectory;

// The samples of dir's "metrics.jsonl" with from <= time <= to (an absent
// bound is open), in file order; none when the file is absent or not a
// regular file. Malformed lines are skipped with a warning; a line past
// 65,535 bytes fails the read.
[[nodiscard]] Result<std::optional<std::vector<otel::metrics::MetricSample>>> ReadMetricsFile(
    const JobDirectory& dir, std::optional<util::TimePoint> from, std::optional<util::TimePoint> to,
    zqlog::Logger& lgr);

router::invoker::LayeredEndpointFactory NewMetricsFactory(std::shared_ptr<store::Store> store,
                                                          std::shared_ptr<permissions::PermissionChecker> checker,
                                                          std::shared_ptr<job::Manager> jobManager);
// "offset", "limit", "trace_id" and "since" as the query gives them; the
// totals in X-Total-Count and X-Trace-File-Size, the lines pulled from the
// blocking pool as the client takes them.
router::invoker::RawInvokerFactory NewTracesFactory(std::shared_ptr<store::Store> store,
                                                    std::shared_ptr<permissions::PermissionChecker> checker,
                                                    std::shared_ptr<job::Manager> jobManager);

}  // namespace halyard::api::jobs::v1
