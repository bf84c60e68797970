/*
 * Assembles the metrics pipeline and wraps it in a service whose two operations are called later.
 * New attaches a Prometheus reader and a periodic OTLP reader to one meter provider, installs that
 * provider process-wide, then prepares the gauge groups and fills the recorders' holders. Gauges
 * need an open store, so their instruments are made only when InitializeObservableMetrics is
 * called. Shutdown goes to the provider, which both readers hang on.
 */
#include "otel/metrics/service.h"

#include <unistd.h>

#include <climits>

#include "logger/debug/regions.h"
#include "otel/api/metric.h"
#include "otel/metrics/gauges.h"
#include "otel/metrics/internal/groups.h"
#include "otel/metrics/queue.h"
#include "otel/otlp/exporter.h"
#include "otel/otlp/metrics.h"
#include "otel/sdk/meter_provider.h"
#include "otel/sdk/periodic_reader.h"
#include "otel/sdk/prometheus_reader.h"
#include "otel/sdk/resource.h"
#include "store/db.h"
#include "util/fmt.h"
#include "zqlog/debug_logger.h"

namespace halyard::otel::metrics {
namespace {

class noopService final : public Service {
 public:
  Status InitializeObservableMetrics(std::shared_ptr<store::StatementRunner>) override { return Ok(); }
  Status Shutdown(const Context&) override { return Ok(); }
};

// Holds the provider, the gauge groups and the pool gauges for as long as metrics are on. The
// provider is also held by the process-wide API, so recorders do not depend on this object.
class service final : public Service {
 public:
  service(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<sdk::MeterProvider> provider,
          std::vector<std::unique_ptr<ObservableMetrics>> groups, std::shared_ptr<QueueMetrics> queue,
          ServiceOptions o)
      : logger_(std::move(logger)), meterProvider_(std::move(provider)), observableMetrics_(std::move(groups)),
        queue_(std::move(queue)), o_(std::move(o)) {}

  Status InitializeObservableMetrics(std::shared_ptr<store::StatementRunner> store) override {
    // Groups run in the order New added them. A failure returns here, so later groups and the pool
    // statistics are then not set up.
    for (const auto& g : observableMetrics_) HY_TRY(g->InitializeObservableMetrics(store));
    // Pool statistics are optional: without a store they are skipped, and a failure to register
    // them is a warning that leaves the result Ok.
    if (o_.DatabaseInstrumentation && store) {
      Status st = registerDBStatsMetrics(*store);
      if (!st) logger_->Warnf("Failed to register database connection pool metrics: %v", st.error());
    }
    return Ok();
  }

  Status Shutdown(const Context& ctx) override { return meterProvider_->Shutdown(ctx); }

 private:
  // The pool's own counters, read at collection time without a query.
  Status registerDBStatsMetrics(store::StatementRunner& store) {
    std::shared_ptr<store::DB> db = store.SqlDB();
    if (!db) return Unexpected(errors::New("the store has no pooled database handle"));
    auto meter = meterProvider_->GetMeter("halyard/otel/metrics/dbstats");
    const std::vector<api::KeyValue> base = {
        api::StringAttr("pool.name", "core"),
        api::StringAttr("db.system", o_.DatabaseProvider == "SQLite" ? "sqlite3" : "postgres")};
    // One row per gauge. read is a std::function and not a plain function pointer because the
    // "open" row captures with.
    struct figure {
      const char* suffix;
      const char* unit;
      const char* description;
      std::function<void(const store::PoolStats&, api::Int64Observer&, const std::vector<api::KeyValue>&)> read;
    };
    // Takes the list by value, so the base attributes shared by all gauges stay unchanged when a
    // status is added.
    auto with = [](std::vector<api::KeyValue> a, api::KeyValue extra) {
      a.push_back(std::move(extra));
      return a;
    };
    // The suffix completes the name: "wait" becomes "db.sql.connection.wait". The wait time is
    // divided as an integer, so 1999999 ns is reported as 1 ms.
    const figure figures[] = {
        {"max_open", "{connection}", "Maximum number of open connections to the database",
         [](const auto& s, auto& o, const auto& a) { o.Observe(s.MaxOpenConnections, a); }},
        {"open", "{connection}", "The number of established connections both in use and idle",
         [with](const auto& s, auto& o, const auto& a) {
           // One gauge gives two series here: with 3 connections in use and 2 idle it reports 3
           // under "inuse" and 2 under "idle", and their sum is the number open.
           o.Observe(s.InUse, with(a, api::StringAttr("status", "inuse")));
           o.Observe(s.Idle, with(a, api::StringAttr("status", "idle")));
         }},
        {"wait", "{connection}", "The total number of connections waited for",
         [](const auto& s, auto& o, const auto& a) { o.Observe(s.WaitCount, a); }},
        {"wait_duration", "ms", "The total time blocked waiting for a new connection",
         [](const auto& s, auto& o, const auto& a) { o.Observe(s.WaitDuration.ns / 1000000, a); }},
        {"closed_max_idle", "{connection}", "Connections closed because the idle pool was full",
         [](const auto& s, auto& o, const auto& a) { o.Observe(s.MaxIdleClosed, a); }},
        // The pool closes no connection for its idle time: always 0.
        {"closed_max_idle_time", "{connection}", "Connections closed for staying idle too long",
         [](const auto&, auto& o, const auto& a) { o.Observe(0, a); }},
        {"closed_max_lifetime", "{connection}", "Connections closed for reaching their maximum lifetime",
         [](const auto& s, auto& o, const auto& a) { o.Observe(s.MaxLifetimeClosed, a); }},
    };
    for (const figure& f : figures) {
      // The callback outlives this function and its figures array, so it needs its own copy of the
      // reader.
      auto read = f.read;
      // Held weakly so that a registered gauge does not keep the database pool alive after the
      // store is closed.
      std::weak_ptr<store::DB> weak = db;
      auto g = meter->NewInt64ObservableGauge(
          std::string("db.sql.connection.") + f.suffix, {f.description, f.unit, {}},
          [weak, read, base](const Context&, api::Int64Observer& o) -> Status {
            // The lock keeps the pool alive during the read. Once it is gone the gauge observes
            // nothing and still returns Ok, so a collection does not fail over it.
            if (auto d = weak.lock()) read(d->Stats(), o, base);
            return Ok();
          });
      if (!g) return Unexpected(g.error());
      // Keeps the handle for the life of the service; gauges made before a failing one stay here
      // too.
      poolGauges_.push_back(std::move(*g));
    }
    return Ok();
  }

  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<sdk::MeterProvider> meterProvider_;
  std::vector<std::unique_ptr<ObservableMetrics>> observableMetrics_;
  std::shared_ptr<QueueMetrics> queue_;
  ServiceOptions o_;
  std::vector<std::shared_ptr<api::ObservableGauge>> poolGauges_;
};

}  // namespace

std::unique_ptr<Service> NewNoopService() { return std::make_unique<noopService>(); }

// The order of steps matters: what can fail on the registry comes before the push reader and the
// process-wide provider, and the queue group comes before the gauges that use it.
Result<std::unique_ptr<Service>> New(const Context&, std::shared_ptr<zqlog::Logger> logger, const ServiceOptions& o,
                                     const std::shared_ptr<prom::Registry>& registry) {
  HY_TRY_ASSIGN(sdk::Resource resource, sdk::TelemetryResource(o.NodeName));

  auto provider = std::make_shared<sdk::MeterProvider>(std::move(resource));
  // The Prometheus reader first: a clash in the registry then stops New
  // before the push reader has a thread or a final export to make.
  auto prometheus = sdk::NewPrometheusReader(provider, registry);
  if (!prometheus) return Unexpected(prometheus.error());
  otlp::ExporterOptions eo;
  eo.URL = o.CollectorEndpoint + "/v1/metrics";
  auto exporter = std::make_shared<otlp::HTTPExporter>(std::move(eo));
  sdk::PeriodicReaderOptions ro = sdk::PeriodicReaderOptionsFromEnv();
  // A push happens outside any caller that could take its error, so errors end as warnings. The
  // logger is captured by value because the reader outlives this call.
  ro.OnError = [logger](const Error& e) { logger->Warnf("OpenTelemetry metrics: %v", e); };
  (void)sdk::NewPeriodicReader(
      provider,
      [exporter](const Context& ctx, const sdk::ResourceMetrics& rm) {
        return exporter->Export(ctx, otlp::EncodeMetrics(rm));
      },
      std::move(ro));
  // Installed after both readers are attached; the error returns above therefore leave the
  // process-wide provider as it was.
  api::SetMeterProvider(provider);

  auto queue = NewQueueMetrics(logger, provider->GetMeter("halyard/otel/metrics/queue"), o.NodeName);
  // One gate is shared by all the store-backed groups, the queue gauges included.
  auto gate = NewCollectionGate();
  std::vector<std::unique_ptr<ObservableMetrics>> groups;
  // These calls only prepare the groups; no store is at hand yet. Their order is the order of
  // initialization later.
  groups.push_back(NewUserMetrics(logger, provider->GetMeter("halyard/otel/metrics/user"), gate));
  groups.push_back(NewContentMetrics(logger, provider->GetMeter("halyard/otel/metrics/content"), gate));
  groups.push_back(NewIntegrationMetrics(logger, provider->GetMeter("halyard/otel/metrics/integration"),
                                         auth::oauth2::BuiltInOAuthTemplateStore(), gate));
  groups.push_back(NewRunningAppsMetrics(logger, provider->GetMeter("halyard/otel/metrics/application"), gate));
  groups.push_back(NewScheduleMetrics(logger, provider->GetMeter("halyard/otel/metrics/schedule"), gate));
  groups.push_back(NewBundleMetrics(logger, provider->GetMeter("halyard/otel/metrics/bundle"), gate));
  // Passes queue on by copy; the next statement moves it into the service, so the two must not be
  // swapped.
  groups.push_back(NewQueueGauges(queue, gate));
  auto svc = std::make_unique<service>(logger, provider, std::move(groups), std::move(queue), o);

  // Unlike the queue counter, which is logged and left out when refused, a failure in one of these
  // three recorder groups makes New fail.
  HY_TRY(internal::NewProcessMetrics(logger, provider->GetMeter("halyard/otel/metrics/process")));
  // The session group gets the debug logger of the "job-session" region in place of the server's
  // logger, since its ping message belongs to that region.
  HY_TRY(internal::NewSessionMetrics(zqlog::NewDebugLogger(logger::debug::JobSession),
                                     provider->GetMeter("halyard/otel/metrics/session")));
  HY_TRY(internal::NewJobMetrics(logger, provider->GetMeter("halyard/otel/metrics/job")));
  logger->Infof("OpenTelemetry metrics configured, exporting to %s", o.CollectorEndpoint);
  return std::unique_ptr<Service>(std::move(svc));
}

}  // namespace halyard::otel::metrics
