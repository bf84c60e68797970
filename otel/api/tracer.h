// Tracers and the process-wide tracer provider. Until the telemetry service
// installs a real provider, tracers record nothing: their spans only carry
// the parent's span context. Tracers taken before the installation start
// recording spans through the real provider once it is installed, so
// callers take their tracer once and never test whether tracing is on.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "otel/api/attribute.h"
#include "otel/api/trace.h"
#include "util/context.h"

namespace halyard::otel::api {

enum class SpanKind { Internal, Server, Client, Producer, Consumer };

struct SpanStartOptions {
  // When the work began; now when unset.
  std::optional<std::chrono::system_clock::time_point> startTime;
  std::vector<KeyValue> attributes;
  SpanKind kind = SpanKind::Internal;
  // Spans this one follows from without being their child.
  std::vector<SpanContext> links;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  // Starts a span named name as a child of the span ctx carries (a new trace
  // when it carries none); returns ctx with the new span, and the span.
  virtual std::pair<Context, std::shared_ptr<Span>> Start(const Context& ctx, std::string_view name,
                                                          const SpanStartOptions& options = {}) = 0;
};

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  // The tracer of one instrumentation scope ("halyard/services").
  virtual std::shared_ptr<Tracer> GetTracer(std::string_view scopeName) = 0;
};

// The process-wide provider: the delegating one until SetTracerProvider.
std::shared_ptr<TracerProvider> GetTracerProvider();
// Installs provider process-wide; every tracer handed out so far delegates
// to it from now on. Null goes back to recording nothing.
void SetTracerProvider(std::shared_ptr<TracerProvider> provider);
// GetTracerProvider()->GetTracer(scopeName).
std::shared_ptr<Tracer> GetTracer(std::string_view scopeName);

// A provider whose spans record nothing and carry the parent's context.
std::shared_ptr<TracerProvider> NewNoopTracerProvider();

}  // namespace halyard::otel::api
