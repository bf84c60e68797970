// The telemetry service: the local collector and the metrics, tracer and
// log services, each real or a no-op as the settings enable it. The
// server's start-up builds it only with OpenTelemetry.Enabled, starts it,
// hands it the lookups once the store is open and shuts it down on exit.
#pragma once

#include <memory>

#include "config/configuration.h"
#include "otel/collector/collector.h"
#include "otel/logger/logger.h"
#include "otel/metrics/service.h"
#include "otel/tracer/tracer.h"
#include "prom/registry.h"
#include "util/context.h"
#include "util/errors.h"
#include "zqlog/logger.h"

namespace halyard::otel {

class Service {
 public:
  virtual ~Service() = default;
  // The collector manager; null without OpenTelemetry.Enabled.
  virtual collector::OTelCollectorManager* Collector() = 0;
  virtual logger::Service& Logger() = 0;
  virtual metrics::Service& Metrics() = 0;
  virtual void SetContentOwnerLookup(userenrich::ContentOwnerLookupFunc f) = 0;
  virtual void SetUserLookup(userenrich::UserLookupFunc f) = 0;
  // Stops the metrics, tracer and log services, then the collector, each
  // whatever the others returned; the errors joined one per line.
  [[nodiscard]] virtual Status Shutdown(const Context& ctx) = 0;
  // Starts the collector when there is one: "failed to start OTel
  // Collector: %w".
  [[nodiscard]] virtual Status Start(const Context& ctx) = 0;
  virtual tracer::Service& Tracer() = 0;
};

// Builds the services the configuration enables; the first signal
// service's error is returned. collectorBinary is the collector program.
[[nodiscard]] Result<std::unique_ptr<Service>> New(const Context& ctx, std::shared_ptr<zqlog::Logger> logger,
                                                   std::shared_ptr<const config::Configuration> cfg,
                                                   const std::shared_ptr<prom::Registry>& registry,
                                                   const std::string& collectorBinary);

}  // namespace halyard::otel
