/*
 * Builds the telemetry service from the configuration and ties the lifetimes of its parts
 * together. New creates the collector manager first, because the endpoint it reports is what the
 * metrics, tracer and log services are given to send to. A signal that is switched off, or that
 * has no endpoint, gets a no-op service instead, so callers can use the three signal services
 * without asking what is enabled. Start concerns the collector alone, while Shutdown ends the
 * signal services before the collector they send to.
 */
#include "otel/otel.h"

#include "otel/sdk/meter_provider.h"
#include "zqlog/logger.h"

namespace halyard::otel {
namespace {

// Owns the parts New built. The signal accessors dereference their pointers unchecked, so New must
// fill all three, with a no-op if need be; only the collector may be null.
class service final : public Service {
 public:
  service(std::shared_ptr<zqlog::Logger> logger, std::unique_ptr<collector::OTelCollectorManager> c,
          std::unique_ptr<metrics::Service> m, std::unique_ptr<tracer::Service> t, std::unique_ptr<logger::Service> l)
      : logger_(std::move(logger)),
        collector_(std::move(c)),
        metrics_(std::move(m)),
        tracer_(std::move(t)),
        logging_(std::move(l)) {}

  collector::OTelCollectorManager* Collector() override { return collector_.get(); }
  logger::Service& Logger() override { return *logging_; }
  metrics::Service& Metrics() override { return *metrics_; }
  void SetContentOwnerLookup(userenrich::ContentOwnerLookupFunc f) override { tracer_->SetContentOwnerLookup(std::move(f)); }
  void SetUserLookup(userenrich::UserLookupFunc f) override { tracer_->SetUserLookup(std::move(f)); }
  tracer::Service& Tracer() override { return *tracer_; }

  Status Start(const Context& ctx) override {
    if (!collector_) return Ok();
    if (Status st = collector_->Start(ctx); !st) {
      // %w keeps the collector's own error in the chain, so a caller can still match it with
      // errors::Is.
      return Unexpected(Errorf("failed to start OTel Collector: %w", st.error()));
    }
    logger_->Infof("OTel Collector started");
    return Ok();
  }

  Status Shutdown(const Context& ctx) override {
    // The signal services may send what they still hold while shutting down, so the collector has
    // to outlive all three calls. Each status is joined rather than returned early, or one failure
    // would leave the later services and the collector running.
    Status all = metrics_->Shutdown(ctx);
    all = sdk::JoinStatus(all, tracer_->Shutdown(ctx));
    all = sdk::JoinStatus(all, logging_->Shutdown(ctx));
    if (collector_) collector_->Stop();
    return all;
  }

 private:
  // Members are destroyed in reverse order, so the signal services go before the collector manager
  // and the logger goes last. Keep this order when adding a member.
  std::shared_ptr<zqlog::Logger> logger_;
  std::unique_ptr<collector::OTelCollectorManager> collector_;
  std::unique_ptr<metrics::Service> metrics_;
  std::unique_ptr<tracer::Service> tracer_;
  std::unique_ptr<logger::Service> logging_;
};

// One warning for each signal ClickHouse is enabled for but will not
// receive, naming what decides it: the exporter alone sends nothing.
void warnSignalsClickHouseMisses(zqlog::Logger& logger, const config::Configuration& cfg) {
  if (!cfg.ClickHouse.Enabled) return;
  std::string traces;
  if (!cfg.TracingEnabled()) {
    traces = "tracing is off without OpenTelemetry.PersistenceEnabled or an OTLPEndpoint with Traces on";
  }
  if (cfg.OpenTelemetry.PublicTracesOnly) {
    // Both reasons can hold at once; the separator is added only after a first one, so they form a
    // single warning: "tracing is off ...; OpenTelemetry.PublicTracesOnly is on, ...".
    traces += traces.empty() ? "" : "; ";
    traces += "OpenTelemetry.PublicTracesOnly is on, which sends the public spans to the OTLP endpoints only";
  }
  if (!traces.empty()) logger.Warnf("ClickHouse receives no traces: %s.", traces);
  if (!cfg.MetricsEnabled()) {
    logger.Warnf("ClickHouse receives no metrics: metrics are off without Metrics.PrometheusListen (or "
                 "Metrics.PrometheusUnixDomainSocket) with Metrics.PrometheusCollectorOTelEnabled, or an "
                 "OTLPEndpoint with Metrics on.");
  }
  if (!cfg.LoggingEnabled()) {
    logger.Warnf("ClickHouse receives no logs: logs are off without an OTLPEndpoint with Logs on.");
  }
}

}  // namespace

Result<std::unique_ptr<Service>> New(const Context& ctx, std::shared_ptr<zqlog::Logger> logger,
                                     std::shared_ptr<const config::Configuration> cfg,
                                     const std::shared_ptr<prom::Registry>& registry,
                                     const std::string& collectorBinary) {
  const std::string& node = cfg->Server.NodeName;
  std::unique_ptr<collector::OTelCollectorManager> manager;
  std::string endpoint;
  // With telemetry off the endpoint stays empty, and that alone turns every signal below into its
  // no-op.
  if (cfg->OpenTelemetry.Enabled) {
    warnSignalsClickHouseMisses(*logger, *cfg);
    manager = std::make_unique<collector::OTelCollectorManager>(logger, cfg, collectorBinary);
    // The endpoint is known before the collector is started, so the services can be built against
    // it here and Start can follow later.
    endpoint = manager->ReceiverEndpoint();
    logger->Infof("OTel Collector configured, will receive at %s", endpoint);
  }

  // A signal that is enabled is off only because no collector endpoint exists.
  auto disabled = [&](std::string_view signal, bool enabled) {
    logger->Infof(enabled ? "OpenTelemetry %s disabled (collector not running)" : "OpenTelemetry %s disabled",
                  std::string(signal));
  };

  std::unique_ptr<metrics::Service> m;
  if (cfg->MetricsEnabled() && !endpoint.empty()) {
    metrics::ServiceOptions o;
    o.CollectorEndpoint = endpoint;
    o.NodeName = node;
    o.DatabaseInstrumentation = cfg->OpenTelemetry.DatabaseInstrumentation;
    o.DatabaseProvider = cfg->Database.Provider.String();
    // A failure returns from New at once, and the local owners release what was built so far.
    HY_TRY_ASSIGN(m, metrics::New(ctx, logger, o, registry));
    logger->Infof("OpenTelemetry metrics enabled");
  } else {
    m = metrics::NewNoopService();
    disabled("metrics", cfg->MetricsEnabled());
  }

  std::unique_ptr<tracer::Service> t;
  if (cfg->TracingEnabled() && !endpoint.empty()) {
    tracer::Options o;
    o.CollectorEndpoint = endpoint;
    o.NodeName = node;
    o.PublicTracesOnly = cfg->OpenTelemetry.PublicTracesOnly;
    o.UserEnrichment = cfg->OpenTelemetry.TraceUserEnrichmentEnabled;
    HY_TRY_ASSIGN(t, tracer::New(ctx, logger, o));
    logger->Infof("OpenTelemetry tracing enabled");
  } else {
    t = tracer::NewNoopService();
    disabled("tracing", cfg->TracingEnabled());
  }

  std::unique_ptr<logger::Service> l;
  if (cfg->LoggingEnabled() && !endpoint.empty()) {
    HY_TRY_ASSIGN(l, logger::New(ctx, logger, endpoint, node));
    // Only a LoggerImpl can pass its records on to the log service. With another logger the
    // service is still built, but nothing is attached to it and no line reports logging as
    // enabled.
    if (auto impl = std::dynamic_pointer_cast<zqlog::LoggerImpl>(logger)) {
      impl->EnableOTelLogging(l->LoggerProvider());
      logger->Infof("OpenTelemetry logging enabled");
    }
  } else {
    l = logger::NewNoopService();
    disabled("logging", cfg->LoggingEnabled());
  }
  return std::unique_ptr<Service>(
      std::make_unique<service>(logger, std::move(manager), std::move(m), std::move(t), std::move(l)));
}

}  // namespace halyard::otel
