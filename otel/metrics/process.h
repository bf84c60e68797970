// The running-process counter of the telemetry metrics: job runners add one
// when a process starts and take it away when it exits.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/context.h"

namespace halyard::otel::metrics {

// Adds delta to the up-down counter "process.count" (meter
// "halyard/otel/metrics/process") with the attribute "process.tag". Never
// fails or blocks; dropped while no meter provider is installed.
void ProcessAdd(const Context& ctx, int64_t delta, std::string_view processTag);

}  // namespace halyard::otel::metrics
