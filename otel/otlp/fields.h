// The field numbers of the OTLP messages this codec writes, one table for
// the whole codec; share/otel/otlp.proto declares the same numbers.
#pragma once

#include <cstdint>

namespace halyard::otel::otlp::fields {

// The numbers are the wire format: a changed one makes receivers misread or skip the field. A new
// attribute kind needs a number here and a case in the codec's AnyValue writer.
enum class AnyValue : uint32_t { StringValue = 1, BoolValue = 2, IntValue = 3, DoubleValue = 4 };
enum class KeyValue : uint32_t { Key = 1, Value = 2 };
enum class InstrumentationScope : uint32_t { Name = 1, Version = 2, Attributes = 3, DroppedAttributesCount = 4 };
enum class Resource : uint32_t { Attributes = 1, DroppedAttributesCount = 2 };
// AsDouble and AsInt are alternatives, and a point carries one of them. The gaps in the numbering
// belong to the protocol and must stay.
enum class NumberDataPoint : uint32_t {
  StartTimeUnixNano = 2,
  TimeUnixNano = 3,
  AsDouble = 4,
  AsInt = 6,
  Attributes = 7,
  Flags = 8
};
// BucketCounts has one entry more than ExplicitBounds: bounds 1 and 5 go with three counts.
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
// IsMonotonic tells a counter, which only grows, from an up-down counter; both travel as sums.
enum class Sum : uint32_t { DataPoints = 1, AggregationTemporality = 2, IsMonotonic = 3 };
enum class Histogram : uint32_t { DataPoints = 1, AggregationTemporality = 2 };
// Gauge, Sum and Histogram are alternatives, so a metric holds one of them.
enum class Metric : uint32_t { Name = 1, Description = 2, Unit = 3, Gauge = 5, Sum = 7, Histogram = 9 };
enum class ScopeMetrics : uint32_t { Scope = 1, Metrics = 2, SchemaUrl = 3 };
enum class ResourceMetrics : uint32_t { Resource = 1, ScopeMetrics = 2, SchemaUrl = 3 };
enum class ExportMetricsServiceRequest : uint32_t { ResourceMetrics = 1 };

enum class Status : uint32_t { Message = 2, Code = 3 };
enum class Event : uint32_t { TimeUnixNano = 1, Name = 2, Attributes = 3 };
enum class Link : uint32_t { TraceId = 1, SpanId = 2, Flags = 6 };
// Listed by meaning and not by number, as with Flags = 16 here; protobuf readers accept fields in
// any order.
enum class Span : uint32_t {
  TraceId = 1,
  SpanId = 2,
  ParentSpanId = 4,
  Flags = 16,
  Name = 5,
  Kind = 6,
  StartTimeUnixNano = 7,
  EndTimeUnixNano = 8,
  Attributes = 9,
  DroppedAttributesCount = 10,
  Events = 11,
  Links = 13,
  Status = 15
};
enum class ScopeSpans : uint32_t { Scope = 1, Spans = 2, SchemaUrl = 3 };
enum class ResourceSpans : uint32_t { Resource = 1, ScopeSpans = 2, SchemaUrl = 3 };
enum class ExportTraceServiceRequest : uint32_t { ResourceSpans = 1 };
// ObservedTimeUnixNano is 11 although it stands second, so do not infer a number from the
// position.
enum class LogRecord : uint32_t {
  TimeUnixNano = 1,
  ObservedTimeUnixNano = 11,
  SeverityNumber = 2,
  SeverityText = 3,
  Body = 5,
  Attributes = 6,
  Flags = 8,
  TraceId = 9,
  SpanId = 10,
  EventName = 12
};
enum class ScopeLogs : uint32_t { Scope = 1, LogRecords = 2, SchemaUrl = 3 };
enum class ResourceLogs : uint32_t { Resource = 1, ScopeLogs = 2, SchemaUrl = 3 };
enum class ExportLogsServiceRequest : uint32_t { ResourceLogs = 1 };

// AggregationTemporality values.
inline constexpr uint64_t kCumulative = 2;

}  // namespace halyard::otel::otlp::fields
