// The server's telemetry metrics pipeline: one meter provider feeding a
// periodic OTLP push to the local collector and the server's Prometheus
// registry, the store-backed gauge groups and the process-wide recorders.
// Made once by the telemetry service; a second New is a misuse.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "prom/registry.h"
#include "store/store.h"
#include "util/context.h"
#include "util/errors.h"
#include "zqlog/logger.h"

namespace halyard::otel::metrics {

class Service {
 public:
  virtual ~Service() = default;
  // Creates every gauge group's instruments on the open store, then the
  // pool statistics; the first group's failure is returned at once.
  [[nodiscard]] virtual Status InitializeObservableMetrics(std::shared_ptr<store::StatementRunner> store) = 0;
  // Makes the last collection and export and stops both readers.
  [[nodiscard]] virtual Status Shutdown(const Context& ctx) = 0;
};

// One group of store-backed gauges; its callbacks read store while it
// lives and report nothing once it is gone.
class ObservableMetrics {
 public:
  virtual ~ObservableMetrics() = default;
  [[nodiscard]] virtual Status InitializeObservableMetrics(std::shared_ptr<store::StatementRunner> store) = 0;
};

struct ServiceOptions {
  // The local collector's receiver: "http://HOST:PORT".
  std::string CollectorEndpoint;
  // Server.NodeName.
  std::string NodeName;
  // OpenTelemetry.DatabaseInstrumentation.
  bool DatabaseInstrumentation = true;
  // Database.Provider: "SQLite" gives "db.system" "sqlite3", else "postgres".
  std::string DatabaseProvider;
};

// Builds the pipeline, installs its provider process-wide and fills the
// recorders' holders. Errors: a resource merge, the exporter, a family
// already in registry, or "failed to create ...: " of a recorder group.
[[nodiscard]] Result<std::unique_ptr<Service>> New(const Context& ctx, std::shared_ptr<zqlog::Logger> logger,
                                                   const ServiceOptions& o,
                                                   const std::shared_ptr<prom::Registry>& registry);

// The service used while metrics are off: both operations succeed and touch
// nothing.
std::unique_ptr<Service> NewNoopService();

}  // namespace halyard::otel::metrics
