// The bounds of a batch span or log processor.
#pragma once

#include <chrono>
#include <cstddef>

namespace halyard::otel::sdk {

struct BatchOptions {
  size_t MaxQueueSize = 2048;
  std::chrono::milliseconds ScheduleDelay{5000};
  size_t MaxExportBatchSize = 512;
  std::chrono::milliseconds ExportTimeout{30000};
};

}  // namespace halyard::otel::sdk
