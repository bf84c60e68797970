// Two legacy administrator reports: GET /__api__/metrics/deploys, the bundle
// builds that started in a time range as a CSV attachment, and
// GET /__api__/metrics/procs, every content process still running with its
// content, place, account and latest sample.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/router/invoker/invoker.h"
#include "store/store.h"
#include "util/errors.h"

namespace halyard::store {
class InstrumentationStore;
struct BundleBuildMetric;
}  // namespace halyard::store

namespace halyard::api::metrics {

// The header line and one line per build; times in RFC 3339 with up to
// nine fraction digits, durations in seconds with six decimals.
[[nodiscard]] Result<std::string> BuildCSV(const std::vector<store::BundleBuildMetric>& builds);

// A null istore (instrumentation off) answers 204 once the query and the
// Accept header have passed.
router::invoker::InvokerFactory NewDeployMetricsFactory(std::shared_ptr<store::InstrumentationStore> istore);
router::invoker::InvokerFactory NewProcsFactory(std::shared_ptr<store::Store> store);

}  // namespace halyard::api::metrics
