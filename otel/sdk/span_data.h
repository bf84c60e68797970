// A finished span as the tracing pipeline hands it to exporters, and the
// exporter interface the pipeline's processors feed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "otel/api/attribute.h"
#include "otel/api/trace.h"
#include "otel/api/tracer.h"
#include "otel/sdk/metric_data.h"
#include "util/context.h"
#include "util/errors.h"

namespace halyard::otel::sdk {

struct SpanEvent {
  std::string Name;
  std::chrono::system_clock::time_point Time;
  std::vector<api::KeyValue> Attributes;
};

struct SpanData {
  std::string Scope;
  std::string Name;
  api::SpanContext Context;
  api::SpanContext Parent;  // invalid for a root span
  std::vector<api::SpanContext> Links;
  api::SpanKind Kind = api::SpanKind::Internal;
  std::chrono::system_clock::time_point Start;
  std::chrono::system_clock::time_point End;
  std::vector<api::KeyValue> Attributes;  // in the order they were set
  std::vector<SpanEvent> Events;
  api::StatusCode Status = api::StatusCode::Unset;
  std::string StatusDescription;
  int DroppedAttributes = 0;
  std::shared_ptr<const Resource> Res;
};

// Receives batches of finished spans; safe for one caller at a time.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  [[nodiscard]] virtual Status ExportSpans(const Context& ctx, std::vector<std::shared_ptr<const SpanData>> spans) = 0;
  // Sends what is buffered; exporters that buffer nothing succeed at once.
  [[nodiscard]] virtual Status ForceFlush(const Context&) { return Ok(); }
  [[nodiscard]] virtual Status Shutdown(const Context& ctx) = 0;
};

}  // namespace halyard::otel::sdk
