// The reader that shows the metrics pipeline in a Prometheus registry:
// every scrape collects the provider (running the gauge callbacks) and
// translates names as the standard bridge does.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "otel/sdk/meter_provider.h"
#include "prom/registry.h"

namespace halyard::otel::sdk {

// The exposition name of an instrument: characters outside [a-zA-Z0-9_:]
// become "_", the unit's word is appended ("_seconds", "_milliseconds",
// "_ratio", ...; a unit in braces adds nothing) unless the name already
// ends with it, and counters end with "_total".
std::string PrometheusName(const MetricData& m);

// Registers a reader of provider into registry; fails as Register does (a
// family name already taken: prom::ErrAlreadyRegistered).
[[nodiscard]] Result<std::shared_ptr<MetricReader>> NewPrometheusReader(const std::shared_ptr<MeterProvider>& provider,
                                                                        const std::shared_ptr<prom::Registry>& registry);

}  // namespace halyard::otel::sdk
