// The helper's HTTP endpoint: "/ping" keeps the session alive and answers
// the latest measurement of the child, "/metrics" serves the session's own
// registry; the server task and its graceful stop.
#pragma once

#include <memory>

#include "prom/registry.h"
#include "session/http_server.h"
#include "session/logger.h"
#include "session/process_metrics.h"
#include "session/supervise.h"
#include "util/context.h"

namespace halyard::session {

struct PingHandler {
  SessionLogger& logger;
  SessionLogger& debug;
  Context ctx;
  Duration idle;
  std::shared_ptr<PingQueue> pings;  // closed when the session is cancelled
  std::shared_ptr<prom::Gauge> lastPing;
  std::shared_ptr<prom::Counter> pingCount;
  std::shared_ptr<MetricsHolder> metrics;

  Response Serve(const Request& req) const;
};

// The "/metrics" answer of reg, gzip when the request accepts it, counted in
// the handler's own two metrics (registered in reg).
class MetricsHandler {
 public:
  explicit MetricsHandler(std::shared_ptr<prom::Registry> reg);
  Response Serve(const Request& req) const;
  // The handler's own metrics, for unregistering.
  std::vector<std::shared_ptr<const prom::Collector>> Collectors() const { return {requests_, inFlight_}; }

 private:
  std::shared_ptr<prom::Registry> reg_;
  std::shared_ptr<prom::CounterVec> requests_;
  std::shared_ptr<prom::Gauge> inFlight_;
};

// "/ping" and "/metrics"; anything else is 404.
Handler Routes(std::shared_ptr<PingHandler> ping, std::shared_ptr<MetricsHandler> metrics);

// Serves on the listener until ctx is cancelled, then stops gracefully
// within one second. A serving failure logs "Unable to initialize the HTTP
// server: %s" and cancels the session.
void Server(const Context& ctx, SessionLogger& logger, SessionLogger& debug, const CancelFunc& cancel,
            const std::shared_ptr<Serving>& server);

// The measuring task: first measurement at once, then every interval.
void ProcessMonitor(const Context& ctx, SessionLogger& logger, SessionLogger& debug, Duration interval,
                    const std::shared_ptr<MetricsHolder>& holder, pid_t pid);

// One label per breadcrumb whose key, with "-" as "_", is a valid label
// name of at least two characters; others are logged and skipped.
prom::Labels BreadcrumbsToPrometheusLabels(SessionLogger& logger, const std::vector<struct Breadcrumb>& breadcrumbs);

}  // namespace halyard::session
