// The reader that pushes the metrics pipeline on its own thread: a
// collection and an export every interval, and one last one at Shutdown.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "otel/sdk/meter_provider.h"

namespace halyard::otel::sdk {

// Sends one collection; the reader bounds it by its export time-out.
using MetricExportFunc = std::function<Status(const Context&, const ResourceMetrics&)>;

struct PeriodicReaderOptions {
  std::chrono::milliseconds Interval{60000};
  std::chrono::milliseconds Timeout{30000};
  // Told about failed exports and gauge callbacks; the reader goes on.
  std::function<void(const Error&)> OnError;
};

// The defaults (60 s, 30 s) unless OTEL_METRIC_EXPORT_INTERVAL or
// OTEL_METRIC_EXPORT_TIMEOUT give positive milliseconds.
PeriodicReaderOptions PeriodicReaderOptionsFromEnv();

// Starts the reader's thread and attaches it to provider.
std::shared_ptr<MetricReader> NewPeriodicReader(const std::shared_ptr<MeterProvider>& provider,
                                                MetricExportFunc exportFn, PeriodicReaderOptions o);

}  // namespace halyard::otel::sdk
