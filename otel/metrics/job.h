// Job instruments of the telemetry metrics and the resource-sample sinks of
// session pings: the job and ping recorders (inert until the metrics service
// is made), and the sample writer and connection counter that jobs without a
// sample file use.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "otel/api/attribute.h"

#include "util/context.h"
#include "util/errors.h"

namespace halyard::otel::metrics {

// Records one in-session helper ping in whole milliseconds (truncated) in
// "session.ping.duration", without attributes, and writes "session ping
// completed" in the "job-session" debug region with "job.id" and
// "content.guid" from ctx's baggage (each left out when absent).
void RecordPingDuration(const Context& ctx, std::chrono::nanoseconds duration);

// The boundaries of "job.duration", in seconds: one second to one day.
inline const std::vector<double> JobDurationBuckets = {1,    5,     15,    30,    60,    300,  900,
                                                       1800, 3600, 10800, 21600, 43200, 86400};

// Records end minus start, in seconds, in "job.duration" and adds 1 to
// "job.completion", both with "job.status" ("success" or "failure")
// followed by attrs. Called by every runner when the wait for a job ends.
void RecordJobDuration(const Context& ctx, std::chrono::system_clock::time_point startTime,
                       std::chrono::system_clock::time_point endTime, bool success,
                       std::span<const api::KeyValue> attrs = {});

// Adds 1 to "job.timeout" with the attribute "content.guid".
void IncrementJobTimeout(const Context& ctx, std::string_view contentGuid);

// Adds 1 to "job.cancelled" with "job.cancel.reason": once per job for
// which a kill order was filed ("app_deleted", "variant_removed", "user").
void IncrementJobCancelled(const Context& ctx, std::string_view reason);

// One resource sample of a job's content process.
struct MetricSample {
  std::chrono::system_clock::time_point Timestamp{};
  double CPUFraction = 0;
  uint64_t MemoryBytes = 0;
  std::optional<int64_t> Connections;  // nullopt: no count available
  int ProcessId = 0;
};

class MetricsWriter {
 public:
  virtual ~MetricsWriter() = default;
  [[nodiscard]] virtual Status Write(const MetricSample& sample) = 0;
  [[nodiscard]] virtual Status Close() = 0;
};

// Writes nothing.
class NoOpMetricsWriter final : public MetricsWriter {
 public:
  Status Write(const MetricSample&) override { return Ok(); }
  Status Close() override { return Ok(); }
};

class ConnCounter {
 public:
  virtual ~ConnCounter() = default;
  virtual int64_t Count() const = 0;
  // Whether Count means anything.
  virtual bool HasConnCount() const = 0;
};

// Counts nothing.
class NoOpConnCounter final : public ConnCounter {
 public:
  int64_t Count() const override { return 0; }
  bool HasConnCount() const override { return false; }
};

}  // namespace halyard::otel::metrics
