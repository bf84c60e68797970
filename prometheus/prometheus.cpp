/*
 * Turns requests, queue readings and content usage into labelled metrics and serves them as
 * Prometheus text. New registers the metrics whose switches hold; the registry then shares the
 * same objects with the collectors, so later updates show up in the next Gather without
 * registering again. Queue and content events enter through Prometheus, which checks the saved
 * switch before passing them to a collector. Request events go straight to HTTPCollector, which
 * checks no switch: unregistered, it still counts, but its values don't reach the exposition.
 */
#include "prometheus/prometheus.h"

#include <stdexcept>

#include "config/accessors.h"
#include "project/project.h"
#include "prom/process_collector.h"

namespace halyard::prometheus {
namespace {

constexpr std::string_view kNamespace = "halyard";

// The three name parts are joined with underscores, so "http" and "request_count" give
// halyard_http_request_count. The fixed labels stay empty; build_info, which needs some, makes its
// own Opts.
prom::Opts opts(std::string subsystem, std::string name, std::string help) {
  return prom::Opts{std::string(kNamespace), std::move(subsystem), std::move(name), std::move(help), {}};
}

// Divides in floating point to keep fractions: 1500000000 ns gives 1.5.
double seconds(Duration d) { return static_cast<double>(d.ns) / 1e9; }

// Returns a reference, so the fallback is static to outlive the call. Otherwise the result is the
// argument itself and is valid only as long as that is.
const std::string& userLabel(const std::string& user) {
  static const std::string unknown = "unknown";
  return user.empty() ? unknown : user;
}

// Registration failures of collectors built here are programming errors.
void mustRegister(prom::Registry& r, std::shared_ptr<const prom::Collector> c) {
  // A Status is true on success, so the throw is reached only on a refusal, such as a name already
  // taken in this registry.
  if (Status st = r.Register(std::move(c)); !st) {
    throw std::logic_error("prometheus: cannot register a collector: " + st.error().Message());
  }
}

}  // namespace

// Creates the metrics without registering them, so Begin and End work whatever the switches say.
// The label lists fix the order in which End must pass its values. Durations are in seconds, and
// those above 10 land in +Inf alone; size bounds double from 1 KiB to 1 GiB. Request size has no
// code label, unlike the other per-request metrics.
HTTPCollector::HTTPCollector()
    : inflight_(std::make_shared<prom::Gauge>(opts("http", "request_inflight_gauge", "HTTP request in-flight gauge."))),
      reqTotal_(std::make_shared<prom::CounterVec>(opts("http", "request_count", "HTTP request counter."),
                                                   std::vector<std::string>{"method", "route", "code"})),
      reqDuration_(std::make_shared<prom::HistogramVec>(
          opts("http", "request_duration_seconds", "HTTP request/response duration [seconds]."),
          std::vector<double>{0.005, 0.01, 0.025, 0.05, 0.075, 0.1, 0.25, 0.5, 0.75, 1, 2.5, 5, 7.5, 10},
          std::vector<std::string>{"method", "route", "code"})),
      reqSize_(std::make_shared<prom::HistogramVec>(opts("http", "request_size_bytes", "HTTP request size [bytes]."),
                                                    prom::ExponentialBuckets(1024, 2, 21),
                                                    std::vector<std::string>{"method", "route"})),
      respSize_(std::make_shared<prom::HistogramVec>(opts("http", "response_size_bytes", "HTTP response size [bytes]."),
                                                     prom::ExponentialBuckets(1024, 2, 21),
                                                     std::vector<std::string>{"method", "route", "code"})),
      loginRefused_(std::make_shared<prom::CounterVec>(
          opts("http", "login_refused_unchecked_total", "Login attempts refused without checking their password."),
          std::vector<std::string>{"reason"})) {}

void HTTPCollector::Begin() { inflight_->Add(1); }

void HTTPCollector::End(const RequestMeasure* m) {
  // Comes before the null check, so that a run given up also takes back its Begin. Otherwise the
  // gauge would stay one too high for each such run.
  inflight_->Add(-1);
  if (!m) return;
  const std::string code = std::to_string(m->code);
  // Values are matched to labels by position: method, route, code. Swapping two would compile and
  // mislabel the series.
  reqTotal_->Add({m->method, m->route, code}, 1);
  // Nanoseconds to seconds: 3 ms becomes 0.003 and is counted from the 0.005 bucket up.
  reqDuration_->Observe({m->method, m->route, code}, static_cast<double>(m->elapsed.count()) / 1e9);
  // The test leaves out both an empty body (0) and an unknown length (-1), which would otherwise
  // lower the histogram's sum.
  if (m->requestLength > 0) reqSize_->Observe({m->method, m->route}, static_cast<double>(m->requestLength));
  if (m->responseBytes > 0) respSize_->Observe({m->method, m->route, code}, static_cast<double>(m->responseBytes));
}

// Each distinct reason becomes a series of its own, so callers should pass a small fixed set of
// words and not free text.
void HTTPCollector::LoginRefused(std::string_view reason) { loginRefused_->Add({std::string(reason)}, 1); }

// Call once per registry: a second call would find the names taken and throw.
void HTTPCollector::RegisterInto(prom::Registry& r) const {
  // Taken by value because the elements of an initializer_list are const; the copy can be moved
  // on.
  for (std::shared_ptr<const prom::Collector> c :
       std::initializer_list<std::shared_ptr<const prom::Collector>>{inflight_, reqTotal_, reqDuration_, reqSize_,
                                                                     respSize_, loginRefused_}) {
    mustRegister(r, std::move(c));
  }
}

// All three are gauges holding the latest reading, not running totals. Job duration is also split
// by host, so that hosts working on the same queue don't overwrite each other.
QueueCollector::QueueCollector()
    : queueTotal_(std::make_shared<prom::GaugeVec>(
          opts("jobs_queue", "total_jobs_in_queue", "The total number of active jobs in the queue."),
          std::vector<std::string>{"queue_name"})),
      queueOldestJobAge_(std::make_shared<prom::GaugeVec>(
          opts("jobs_queue", "oldest_job_age_seconds", "The age in seconds of the oldest job currently in the queue"),
          std::vector<std::string>{"queue_name"})),
      queueItemDuration_(std::make_shared<prom::GaugeVec>(
          opts("jobs_queue", "active_job_duration_seconds",
               "The duration, in seconds, that an active job from the queue has been running for."),
          std::vector<std::string>{"queue_name", "job_hostname"})) {}

// Replaces the queue's previous count; callers pass the full number, not a change.
void QueueCollector::SetTotal(int64_t count, const std::string& q) {
  queueTotal_->Set({q}, static_cast<double>(count));
}
void QueueCollector::SetOldestJobAge(Duration age, const std::string& q) { queueOldestJobAge_->Set({q}, seconds(age)); }
void QueueCollector::SetItemDuration(Duration age, const std::string& q, const std::string& host) {
  queueItemDuration_->Set({q, host}, seconds(age));
}

void QueueCollector::RegisterInto(prom::Registry& r) const {
  mustRegister(r, queueTotal_);
  mustRegister(r, queueOldestJobAge_);
  mustRegister(r, queueItemDuration_);
}

ApplicationsCollector::ApplicationsCollector()
    : contentHits_(std::make_shared<prom::CounterVec>(
          opts("content", "hits_total", "Number of times content has been visited."),
          std::vector<std::string>{"guid", "user"})),
      appSessionsCurrent_(std::make_shared<prom::GaugeVec>(
          opts("content", "app_sessions_current", "The number of currently connected application sessions"),
          std::vector<std::string>{"guid", "user"})) {}

// The label falls back for an empty user: ("g", "") counts under guid="g", user="unknown".
void ApplicationsCollector::ContentHit(const std::string& guid, const std::string& user) {
  contentHits_->Add({guid, userLabel(user)}, 1);
}
void ApplicationsCollector::AppSessionStarted(const std::string& guid, const std::string& user) {
  appSessionsCurrent_->Add({guid, userLabel(user)}, 1);
}
// Must get the same guid and user as the start it ends; otherwise the -1 lands on another series
// and both stay wrong. After a matching pair the series remains, with value 0.
void ApplicationsCollector::AppSessionEnded(const std::string& guid, const std::string& user) {
  appSessionsCurrent_->Add({guid, userLabel(user)}, -1);
}

void ApplicationsCollector::RegisterInto(prom::Registry& r) const {
  mustRegister(r, contentHits_);
  mustRegister(r, appSessionsCurrent_);
}

// The same condition guards the three content methods below, so a caller that sees false can skip
// them without losing a count.
bool Prometheus::Counts() const { return config::ApplicationsEnabled(cfg_); }
void Prometheus::ContentHit(const std::string& guid, const std::string& user) {
  if (config::ApplicationsEnabled(cfg_)) applications_.ContentHit(guid, user);
}
void Prometheus::AppSessionStarted(const std::string& guid, const std::string& user) {
  if (config::ApplicationsEnabled(cfg_)) applications_.AppSessionStarted(guid, user);
}
void Prometheus::AppSessionEnded(const std::string& guid, const std::string& user) {
  if (config::ApplicationsEnabled(cfg_)) applications_.AppSessionEnded(guid, user);
}
// New uses the same switch to decide on registration, so values are stored just when the queue
// metrics are also exposed.
void Prometheus::SetJobsTotal(int64_t count, const std::string& q) {
  if (config::QueueEnabled(cfg_)) queue_.SetTotal(count, q);
}
void Prometheus::SetOldestJobAge(Duration age, const std::string& q) {
  if (config::QueueEnabled(cfg_)) queue_.SetOldestJobAge(age, q);
}
void Prometheus::SetQueueItemJobDuration(Duration d, const std::string& q, const std::string& host) {
  if (config::QueueEnabled(cfg_)) queue_.SetItemDuration(d, q, host);
}

http::Handler Prometheus::Handler(std::shared_ptr<zqlog::Logger> errLog) const {
  // Captures the registry's shared pointer and not this, so the handler may outlive the Prometheus
  // object. errLog must not be null, as it is used when compression fails.
  return [r = r_, errLog = std::move(errLog)](http::ResponseWriter& w, http::Request& req) {
    // An exact match: "/metrics/" also gets the 404.
    if (req.URL.Path != "/metrics") {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(404);
      (void)w.Write("404 page not found\n");
      return;
    }
    // Gathered anew for each request, so the text holds the values of that moment.
    std::string body = prom::TextFormat(r->Gather());
    w.Header().Set("Content-Type", std::string(prom::kTextContentType));
    if (req.Header.Get("Accept-Encoding").find("gzip") != std::string::npos) {
      if (auto gz = prom::Gzip(body)) {
        // The body and its encoding header change together and only after success, so on failure
        // the plain text goes out without a gzip label.
        body = std::move(*gz);
        w.Header().Set("Content-Encoding", "gzip");
      } else {
        errLog->Errorf("%s", gz.error());
      }
    }
    // Taken after compression, because it must be the number of bytes sent and not the length of
    // the text.
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(200);
    (void)w.Write(body);
  };
}

// The order of registration doesn't show in the output, which is sorted by name. Metrics switched
// off are still created inside the object, just not registered.
Result<std::shared_ptr<Prometheus>> New(const config::MetricsConfig& cfg) {
  auto p = std::make_shared<Prometheus>(cfg);
  prom::Registry& r = *p->r_;
  if (config::BuildEnabled(cfg)) {
    auto info = std::make_shared<prom::Gauge>(prom::Opts{
        std::string(kNamespace), "", "build_info",
        "A metric with a constant '1' value labeled by the checksum, path and version halyard was built from.",
        {{"checksum", project::Build()}, {"path", "halyard"}, {"version", project::Version()}}});
    // The value carries nothing; the information is in the labels. After this block the registry
    // holds the gauge.
    info->Set(1);
    if (Status st = r.Register(info); !st) return Unexpected(st.error());
  }
  // There is no language runtime to report: the process collector alone.
  if (config::PlatformRuntimeEnabled(cfg)) {
    if (Status st = r.Register(prom::NewProcessCollector()); !st) return Unexpected(st.error());
  }
  // Either the HTTP collector switch or the request latency switch is enough for this one.
  if (config::HTTPEnabled(cfg)) p->http_.RegisterInto(r);
  if (config::QueueEnabled(cfg)) p->queue_.RegisterInto(r);
  if (config::ApplicationsEnabled(cfg)) p->applications_.RegisterInto(r);
  return p;
}

}  // namespace halyard::prometheus
