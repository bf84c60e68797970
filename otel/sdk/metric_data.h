// What one collection of the metrics pipeline produces: the resource, then
// per instrumentation scope the aggregated points of each instrument. Read
// by the OTLP encoder and the Prometheus bridge.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "otel/api/attribute.h"

namespace halyard::otel::sdk {

// The entity producing telemetry: its attributes (sorted by key, unique) and
// the semantic-convention schema they follow.
struct Resource {
  std::vector<api::KeyValue> Attributes;
  std::string SchemaURL;
};

struct NumberPoint {
  std::vector<api::KeyValue> Attributes;  // sorted by key
  uint64_t StartUnixNano = 0;
  uint64_t TimeUnixNano = 0;
  bool IsInt = true;
  int64_t Int = 0;
  double Double = 0;
};

struct HistogramPoint {
  std::vector<api::KeyValue> Attributes;  // sorted by key
  uint64_t StartUnixNano = 0;
  uint64_t TimeUnixNano = 0;
  uint64_t Count = 0;
  double Sum = 0;
  double Min = 0;
  double Max = 0;
  std::vector<double> Bounds;
  std::vector<uint64_t> BucketCounts;  // Bounds.size() + 1, not cumulative
};

enum class MetricKind { Sum, Gauge, Histogram };

// One instrument's points; sums and histograms are cumulative.
struct MetricData {
  std::string Name;
  std::string Description;
  std::string Unit;
  MetricKind Kind = MetricKind::Sum;
  bool Monotonic = false;  // sums only
  std::vector<NumberPoint> Numbers;
  std::vector<HistogramPoint> Histograms;
};

struct ScopeMetrics {
  std::string Name;
  std::string Version;
  std::vector<MetricData> Metrics;
};

struct ResourceMetrics {
  Resource Res;
  std::vector<ScopeMetrics> Scopes;
};

}  // namespace halyard::otel::sdk
