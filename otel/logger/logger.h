// The log service: a log provider exporting to the local collector, which
// the telemetry service attaches to the service logger so that its lines
// also leave as log records.
#pragma once

#include <memory>
#include <string>

#include "otel/api/logs.h"
#include "util/context.h"
#include "util/errors.h"
#include "zqlog/logger.h"

namespace halyard::otel::logger {

class Service {
 public:
  virtual ~Service() = default;
  // The provider; null for the no-op service.
  virtual std::shared_ptr<api::LoggerProvider> LoggerProvider() = 0;
  // Sends what is queued and shuts the provider down.
  [[nodiscard]] virtual Status Shutdown(const Context& ctx) = 0;
};

// A batch log processor over the OTLP log exporter to
// collectorEndpoint + "/v1/logs". Errors: the resource merge.
[[nodiscard]] Result<std::unique_ptr<Service>> New(const Context& ctx, std::shared_ptr<zqlog::Logger> logger,
                                                   const std::string& collectorEndpoint, const std::string& nodeName);

// No provider; Shutdown succeeds.
std::unique_ptr<Service> NewNoopService();

}  // namespace halyard::otel::logger
