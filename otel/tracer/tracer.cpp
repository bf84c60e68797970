/*
 * Builds the export pipeline and installs it process-wide, and gives callers spans around work and
 * trace context in string maps. A finished span goes from the provider to the batch processor,
 * then through the enriching exporter when there is one, and on to the collector. The returned
 * service shares the provider and the enriching exporter, so lookups can be set after New has
 * returned. The map operations depend on a flag that New raises once the provider is installed.
 */
#include "otel/tracer/tracer.h"

#include <atomic>

#include "otel/api/baggage.h"
#include "otel/api/propagation.h"
#include "otel/otlp/traces.h"
#include "otel/sdk/resource.h"
#include "otel/sdk/tracer_provider.h"
#include "otel/visibility/visibility.h"

namespace halyard::otel::tracer {
namespace {

// Whether the W3C propagators are installed: until then, as with the
// default propagator, maps are neither written nor read.
std::atomic<bool> propagating{false};

class noopService final : public Service {
 public:
  void SetContentOwnerLookup(userenrich::ContentOwnerLookupFunc) override {}
  void SetUserLookup(userenrich::UserLookupFunc) override {}
  Status Shutdown(const Context&) override { return Ok(); }
};

class service final : public Service {
 public:
  service(std::shared_ptr<sdk::TracerProvider> provider, std::shared_ptr<userenrich::EnrichingExporter> enriching)
      : traceProvider_(std::move(provider)), enrichingExporter_(std::move(enriching)) {}

  void SetContentOwnerLookup(userenrich::ContentOwnerLookupFunc f) override {
    if (enrichingExporter_) enrichingExporter_->SetContentOwnerLookup(std::move(f));
  }
  void SetUserLookup(userenrich::UserLookupFunc f) override {
    if (enrichingExporter_) enrichingExporter_->SetUserLookup(std::move(f));
  }
  Status Shutdown(const Context& ctx) override { return traceProvider_->Shutdown(ctx); }

 private:
  std::shared_ptr<sdk::TracerProvider> traceProvider_;
  // Null unless user enrichment was asked for; otherwise the same object the batch processor
  // exports through, so a lookup set here reaches later exports.
  std::shared_ptr<userenrich::EnrichingExporter> enrichingExporter_;
};

}  // namespace

Result<std::unique_ptr<Service>> New(const Context&, std::shared_ptr<zqlog::Logger> logger, const Options& o) {
  // A resource error returns here, before the provider or the flag has been touched.
  HY_TRY_ASSIGN(sdk::Resource resource, sdk::TelemetryResource(o.NodeName));
  otlp::ExporterOptions eo;
  eo.URL = o.CollectorEndpoint + "/v1/traces";
  std::shared_ptr<sdk::SpanExporter> exporter = otlp::NewSpanExporter(std::move(eo));
  std::shared_ptr<userenrich::EnrichingExporter> enriching;
  if (o.UserEnrichment) {
    // Answers live 15 minutes, hence failures 3 minutes (a fifth), with a sweep every 5 minutes.
    enriching = std::make_shared<userenrich::EnrichingExporter>(exporter, logger, std::chrono::minutes(15),
                                                                std::chrono::minutes(5));
    // Must come before the batch processor is built, which takes whatever exporter points to at
    // that moment.
    exporter = enriching;
    logger->Infof("User enrichment enabled for trace export");
  }
  std::vector<std::shared_ptr<sdk::SpanProcessor>> processors = {sdk::NewBatchSpanProcessor(exporter)};
  if (o.PublicTracesOnly) {
    processors.push_back(std::make_shared<visibility::PublicSpanProcessor>());
    logger->Infof("Public trace filtering enabled — spans in registry will be stamped with is_public: true");
  }
  auto provider = std::make_shared<sdk::TracerProvider>(std::move(resource), std::move(processors));
  api::SetTracerProvider(provider);
  propagating = true;
  logger->Infof("OpenTelemetry tracer configured, exporting to %s", o.CollectorEndpoint);
  return std::unique_ptr<Service>(std::make_unique<service>(std::move(provider), std::move(enriching)));
}

std::unique_ptr<Service> NewNoopService() { return std::make_unique<noopService>(); }

Status WithSpanFromTracer(const Context& ctx, api::Tracer& tracer, std::string_view name,
                          const std::function<Status(const Context&, api::Span&)>& f,
                          const api::SpanStartOptions& options) {
  auto [spanCtx, span] = tracer.Start(ctx, name, options);
  // Ends the span on every way out, an exception from f included. It is declared after span, so it
  // is destroyed while the span still exists, and it runs after the error status has been set.
  struct ender {
    api::Span& s;
    ~ender() { s.End(); }
  } end{*span};
  Status st = f(spanCtx, *span);
  if (!st) {
    span->RecordError(st.error());
    span->SetStatus(api::StatusCode::Error, st.error().Message());
  }
  return st;
}

void InjectTraceContextIntoMap(const Context& ctx, std::map<std::string, std::string>& m) {
  if (!propagating) return;
  api::MapCarrier carrier(m);
  api::InjectTraceContext(ctx, carrier);
}

Context ExtractTraceContextFromMap(const std::map<std::string, std::string>& m) {
  if (!propagating) return Context::Background();
  // The carrier works on a copy, so the caller's const map is left as it was.
  auto copy = m;
  api::MapCarrier carrier(copy);
  return api::ExtractTraceContext(Context::Background(), carrier);
}

}  // namespace halyard::otel::tracer
