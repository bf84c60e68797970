/*
 * Builds the log pipeline in one call: New describes the node as a resource, puts an OTLP exporter
 * behind a logger provider and wraps the provider in a service. Shutdown passes through to that
 * provider, while the no-op service has none and succeeds at once.
 */
#include "otel/logger/logger.h"

#include "otel/otlp/logs.h"
#include "otel/sdk/logger_provider.h"
#include "otel/sdk/resource.h"

namespace halyard::otel::logger {
namespace {

class noopService final : public Service {
 public:
  std::shared_ptr<api::LoggerProvider> LoggerProvider() override { return nullptr; }
  Status Shutdown(const Context&) override { return Ok(); }
};

class service final : public Service {
 public:
  explicit service(std::shared_ptr<sdk::LoggerProvider> p) : loggerProvider_(std::move(p)) {}
  std::shared_ptr<api::LoggerProvider> LoggerProvider() override { return loggerProvider_; }
  Status Shutdown(const Context& ctx) override { return loggerProvider_->Shutdown(ctx); }

 private:
  std::shared_ptr<sdk::LoggerProvider> loggerProvider_;
};

}  // namespace

Result<std::unique_ptr<Service>> New(const Context&, std::shared_ptr<zqlog::Logger> logger,
                                     const std::string& collectorEndpoint, const std::string& nodeName) {
  // Comes first so that a failure returns before an exporter or provider exists.
  HY_TRY_ASSIGN(sdk::Resource resource, sdk::TelemetryResource(nodeName));
  otlp::ExporterOptions eo;
  eo.URL = collectorEndpoint + "/v1/logs";
  auto provider = std::make_shared<sdk::LoggerProvider>(std::move(resource), otlp::NewLogExporter(std::move(eo)));
  logger->Infof("OpenTelemetry logger configured, exporting to %s", collectorEndpoint);
  return std::unique_ptr<Service>(std::make_unique<service>(std::move(provider)));
}

std::unique_ptr<Service> NewNoopService() { return std::make_unique<noopService>(); }

}  // namespace halyard::otel::logger
