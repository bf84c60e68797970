// The tracing pipeline behind the telemetry facade: a tracer provider whose
// spans record (always sampled) and pass, when they end, to its span
// processors; the batch processor queues them for a span exporter. Install
// it with api::SetTracerProvider; Shutdown flushes and stops the processors.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "otel/api/tracer.h"
#include "otel/sdk/batch_options.h"
#include "otel/sdk/span_data.h"

namespace halyard::otel::sdk {

// A span that is still being recorded, as a processor sees it at its start.
class ReadWriteSpan : public api::Span {
 public:
  virtual const std::string& Name() const = 0;
};

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  // Called on the starting thread before the span is handed out; may set
  // attributes on it.
  virtual void OnStart(const Context& parent, ReadWriteSpan& span) = 0;
  // Called once with the finished span; must not block.
  virtual void OnEnd(const std::shared_ptr<const SpanData>& span) = 0;
  [[nodiscard]] virtual Status ForceFlush(const Context& ctx) = 0;
  [[nodiscard]] virtual Status Shutdown(const Context& ctx) = 0;
};

// Queues ended spans (a full queue drops them) and sends them to exporter
// in batches; Shutdown sends the rest and shuts the exporter down.
std::shared_ptr<SpanProcessor> NewBatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions o = {});

class TracerProvider final : public api::TracerProvider {
 public:
  TracerProvider(Resource resource, std::vector<std::shared_ptr<SpanProcessor>> processors);
  ~TracerProvider() override;

  // A span must end while its tracer (or the provider) lives, and a
  // finished span's Res is valid while the provider lives: spans share the
  // provider without owning it, so that no count is shared across threads.
  std::shared_ptr<api::Tracer> GetTracer(std::string_view scopeName) override;
  [[nodiscard]] Status ForceFlush(const Context& ctx);
  // Shuts every processor down in order, errors joined; spans started later
  // record nothing.
  [[nodiscard]] Status Shutdown(const Context& ctx);

  struct state;

 private:
  std::shared_ptr<state> state_;
};

}  // namespace halyard::otel::sdk
