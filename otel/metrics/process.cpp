#include "otel/metrics/process.h"

#include <memory>
#include <string>

#include "otel/api/metric.h"

namespace halyard::otel::metrics {
namespace {

struct droppingCounter final : api::Int64UpDownCounter {
  void Add(const Context&, int64_t, std::span<const api::KeyValue>) override {}
};

// Made once from the process-wide provider; it records through whatever
// provider the telemetry service installs later.
const std::shared_ptr<api::Int64UpDownCounter>& processCounter() {
  static const auto* counter = new std::shared_ptr<api::Int64UpDownCounter>([] {
    auto made = api::GetMeter("halyard/otel/metrics/process")
                    ->NewInt64UpDownCounter("process.count", {"The number of running processes", "{process}", {}});
    return made ? *made : std::make_shared<droppingCounter>();
  }());
  return *counter;
}

}  // namespace

void ProcessAdd(const Context& ctx, int64_t delta, std::string_view processTag) {
  const api::KeyValue attrs[] = {api::StringAttr("process.tag", std::string(processTag))};
  processCounter()->Add(ctx, delta, attrs);
}

}  // namespace halyard::otel::metrics
