// The server's own Prometheus registry and its three collectors: REST API
// requests, the work queue and content usage. One object per process; it is
// the usage and job-queue sink of the instrumentation and serves the
// exposition on the Prometheus listeners. Nothing is registered unless a
// Prometheus listener or socket is configured.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "config/configuration.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "http/server.h"
#include "instrumentation/hub.h"
#include "instrumentation/job_queue.h"
#include "prom/registry.h"
#include "zqlog/logger.h"

namespace halyard::prometheus {

// What one API request looked like when it left the router.
struct RequestMeasure {
  std::string method;
  std::string route;  // the matched template, "" without a match
  int code = 200;
  int64_t requestLength = 0;  // the declared length; -1 when unknown
  int64_t responseBytes = 0;
  std::chrono::nanoseconds elapsed{0};
};

class HTTPCollector {
 public:
  HTTPCollector();
  // Raises the in-flight gauge; every Begin is followed by one End.
  void Begin();
  // Lowers the in-flight gauge and, with a measure, counts the request:
  // its count and duration always, its size and the response's only when
  // above 0. Without one (a run given up, to be made again) nothing else.
  void End(const RequestMeasure* m);
  // Counts a login attempt refused without a password check.
  void LoginRefused(std::string_view reason);
  void RegisterInto(prom::Registry& r) const;

 private:
  std::shared_ptr<prom::Gauge> inflight_;
  std::shared_ptr<prom::CounterVec> reqTotal_;
  std::shared_ptr<prom::HistogramVec> reqDuration_, reqSize_, respSize_;
  std::shared_ptr<prom::CounterVec> loginRefused_;
};

class QueueCollector {
 public:
  QueueCollector();
  void SetTotal(int64_t count, const std::string& queueName);
  void SetOldestJobAge(Duration age, const std::string& queueName);
  void SetItemDuration(Duration age, const std::string& queueName, const std::string& queueHostname);
  void RegisterInto(prom::Registry& r) const;

 private:
  std::shared_ptr<prom::GaugeVec> queueTotal_, queueOldestJobAge_, queueItemDuration_;
};

class ApplicationsCollector {
 public:
  ApplicationsCollector();
  // user "" counts as "unknown".
  void ContentHit(const std::string& guid, const std::string& user);
  void AppSessionStarted(const std::string& guid, const std::string& user);
  void AppSessionEnded(const std::string& guid, const std::string& user);
  void RegisterInto(prom::Registry& r) const;

 private:
  std::shared_ptr<prom::CounterVec> contentHits_;
  std::shared_ptr<prom::GaugeVec> appSessionsCurrent_;
};

class Prometheus final : public instrumentation::Metrics, public instrumentation::JobQueueMetrics {
 public:
  explicit Prometheus(config::MetricsConfig cfg) : cfg_(std::move(cfg)) {}

  const std::shared_ptr<prom::Registry>& Registry() const { return r_; }
  HTTPCollector& HTTP() { return http_; }
  QueueCollector& Queue() { return queue_; }
  ApplicationsCollector& Applications() { return applications_; }
  // The switches as they were when the object was made.
  const config::MetricsConfig& Config() const { return cfg_; }

  // Counted only while the saved applications switch holds; otherwise the
  // hub makes no texts for them either.
  void ContentHit(const std::string& guid, const std::string& user) override;
  bool Counts() const override;
  void AppSessionStarted(const std::string& guid, const std::string& user) override;
  void AppSessionEnded(const std::string& guid, const std::string& user) override;
  // Set only while the saved queue switch holds.
  void SetJobsTotal(int64_t count, const std::string& queueName) override;
  void SetOldestJobAge(Duration age, const std::string& queueName) override;
  void SetQueueItemJobDuration(Duration d, const std::string& queueName, const std::string& hostname) override;

  // The exposition at "/metrics" (404 elsewhere), gzipped when the client
  // accepts it; a failure to compress is logged on errLog ("%s") and the
  // text served plain.
  http::Handler Handler(std::shared_ptr<zqlog::Logger> errLog) const;

 private:
  friend Result<std::shared_ptr<Prometheus>> New(const config::MetricsConfig& cfg);
  config::MetricsConfig cfg_;
  std::shared_ptr<prom::Registry> r_ = std::make_shared<prom::Registry>();
  HTTPCollector http_;
  QueueCollector queue_;
  ApplicationsCollector applications_;
};

// The registry with the collectors whose switches hold: the build
// information, the process collector, then HTTP, queue and applications.
// The first registration failure is returned.
[[nodiscard]] Result<std::shared_ptr<Prometheus>> New(const config::MetricsConfig& cfg);

}  // namespace halyard::prometheus
