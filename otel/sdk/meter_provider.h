// The metrics pipeline behind the telemetry facade: a meter provider that
// aggregates measurements per attribute set (cumulative sums, explicit-bucket
// histograms, last values of gauge callbacks) and readers that collect it.
// Install it with api::SetMeterProvider; Shutdown stops every reader.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "otel/api/metric.h"
#include "otel/sdk/metric_data.h"
#include "util/context.h"
#include "util/errors.h"

namespace halyard::otel::sdk {

// The histogram boundaries used when an instrument names none.
extern const std::vector<double> kDefaultHistogramBounds;

// An invalid instrument name, or one taken by an instrument of another kind
// or unit in the same meter: "instrument \"NAME\": DETAIL".
extern const Error ErrInstrument;

// Collects the provider it is attached to; Shutdown ends it (the periodic
// reader exports one last time).
class MetricReader {
 public:
  virtual ~MetricReader() = default;
  [[nodiscard]] virtual Status Shutdown(const Context& ctx) = 0;
};

class MeterProvider final : public api::MeterProvider, public std::enable_shared_from_this<MeterProvider> {
 public:
  explicit MeterProvider(Resource resource);
  ~MeterProvider() override;

  std::shared_ptr<api::Meter> GetMeter(std::string_view name) override;

  // Runs every gauge callback and snapshots every instrument. The data is
  // complete even when callbacks fail; their errors come back joined.
  ResourceMetrics Collect(const Context& ctx, Status* callbackErrors = nullptr) const;

  // Every instrument made so far, without points and without running a
  // callback.
  std::vector<MetricData> Instruments() const;

  // Shuts the readers down in the order they were added; later collections
  // are empty. Errors are joined.
  [[nodiscard]] Status Shutdown(const Context& ctx);

  void AddReader(std::shared_ptr<MetricReader> reader);
  const Resource& GetResource() const { return resource_; }

  class meter;

 private:
  const Resource resource_;
  mutable std::mutex mu_;
  bool shutdown_ = false;
  std::map<std::string, std::shared_ptr<meter>> meters_;
  std::vector<std::shared_ptr<MetricReader>> readers_;
};

// Both errors, one per line, when both failed; else the one that did.
[[nodiscard]] Status JoinStatus(const Status& a, const Status& b);

// The current time in nanoseconds since the epoch.
uint64_t NowUnixNano();

}  // namespace halyard::otel::sdk
