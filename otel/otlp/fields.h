// The field numbers of the OTLP messages this codec writes, one table for
// the whole codec; share/otel/otlp.proto declares the same numbers.
#pragma once

#include <cstdint>

namespace halyard::otel::otlp::fields {

enum class AnyValue : uint32_t { StringValue = 1, BoolValue = 2, IntValue = 3, DoubleValue = 4 };
enum class KeyValue : uint32_t { Key = 1, Value = 2 };
enum class InstrumentationScope : uint32_t { Name = 1, Version = 2, Attributes = 3, DroppedAttributesCount = 4 };
enum class Resource : uint32_t { Attributes = 1, DroppedAttributesCount = 2 };
enum class NumberDataPoint : uint32_t {
  StartTimeUnixNano = 2,
  TimeUnixNano = 3,
  AsDouble = 4,
  AsInt = 6,
  Attributes = 7,
  Flags = 8
};
enum class HistogramDataPoint : uint32_t {
  StartTimeUnixNano = 2,
  TimeUnixNano = 3,
  Count = 4,
  Sum = 5,
  BucketCounts = 6,
  ExplicitBounds = 7,
  Attributes = 9,
  Flags = 10,
  Min = 11,
  Max = 12
};
enum class Gauge : uint32_t { DataPoints = 1 };
enum class Sum : uint32_t { DataPoints = 1, AggregationTemporality = 2, IsMonotonic = 3 };
enum class Histogram : uint32_t { DataPoints = 1, AggregationTemporality = 2 };
enum class Metric : uint32_t { Name = 1, Description = 2, Unit = 3, Gauge = 5, Sum = 7, Histogram = 9 };
enum class ScopeMetrics : uint32_t { Scope = 1, Metrics = 2, SchemaUrl = 3 };
enum class ResourceMetrics : uint32_t { Resource = 1, ScopeMetrics = 2, SchemaUrl = 3 };
enum class ExportMetricsServiceRequest : uint32_t { ResourceMetrics = 1 };

// AggregationTemporality values.
inline constexpr uint64_t kCumulative = 2;

}  // namespace halyard::otel::otlp::fields
