/*
 * Answers whether logs, traces and metrics are exported, from the record's fields and one
 * environment variable. Each switch tests OpenTelemetry.Enabled first, then any route that needs
 * no endpoint, and last the map GetOTLPEndpoints builds anew per call, where one endpoint with the
 * signal on is enough.
 */
#include "config/observability.h"

#include <cstdlib>

#include "config/configuration.h"

namespace halyard::config {

Status Validate(const OTLPEndpointConfig& endpoint) {
  if (endpoint.Endpoint.empty()) return Unexpected(errors::New("endpoint URL is required"));
  return Ok();
}

std::map<std::string, OTLPEndpointConfig> Configuration::GetOTLPEndpoints() const {
  std::map<std::string, OTLPEndpointConfig> out = OTLPEndpoint;
  const char* env = std::getenv("OTEL_EXPORTER_OTLP_ENDPOINT");
  // A configured "default" entry wins over the variable, and a variable set to nothing counts as
  // unset.
  if (env != nullptr && *env != '\0' && !out.contains("default")) {
    // The variable supplies the address alone; the signal switches come from the template.
    OTLPEndpointConfig e = Default_OTLPEndpoint;
    e.Endpoint = env;
    out.emplace("default", std::move(e));
  }
  return out;
}

bool Configuration::LoggingEnabled() const {
  if (!OpenTelemetry.Enabled) return false;
  for (const auto& [name, e] : GetOTLPEndpoints()) {
    if (e.Logs) return true;
  }
  return false;
}

bool Configuration::TracingEnabled() const {
  if (!OpenTelemetry.Enabled) return false;
  // Persisted traces need no endpoint.
  if (OpenTelemetry.PersistenceEnabled) return true;
  for (const auto& [name, e] : GetOTLPEndpoints()) {
    if (e.Traces) return true;
  }
  return false;
}

bool Configuration::MetricsEnabled() const {
  if (!OpenTelemetry.Enabled) return false;
  const bool prometheus = !Metrics.PrometheusListen.empty() || !Metrics.PrometheusUnixDomainSocket.empty();
  // Without PrometheusCollectorOTelEnabled a listener does not count, and the endpoints decide.
  if (prometheus && Metrics.PrometheusCollectorOTelEnabled) return true;
  for (const auto& [name, e] : GetOTLPEndpoints()) {
    if (e.Metrics) return true;
  }
  return false;
}

}  // namespace halyard::config
