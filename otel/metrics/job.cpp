#include "otel/metrics/job.h"

#include <memory>
#include <string>

#include "otel/api/baggage.h"
#include "otel/api/metric.h"

namespace halyard::otel::metrics {
namespace {

struct droppingHistogram final : api::Float64Histogram {
  void Record(const Context&, double, std::span<const api::KeyValue>) override {}
};
struct droppingCounter final : api::Int64Counter {
  void Add(const Context&, int64_t, std::span<const api::KeyValue>) override {}
};

// Made once from the process-wide provider; they record through whatever
// provider the telemetry service installs later.
const std::shared_ptr<api::Float64Histogram>& pingDuration() {
  static const auto* h = new std::shared_ptr<api::Float64Histogram>([] {
    auto made = api::GetMeter("halyard/otel/metrics/job")
                    ->NewFloat64Histogram("session.ping.duration", {"Duration of session helper pings", "s", {}});
    return made ? *made : std::make_shared<droppingHistogram>();
  }());
  return *h;
}

const std::shared_ptr<api::Int64Counter>& jobTimeouts() {
  static const auto* c = new std::shared_ptr<api::Int64Counter>([] {
    auto made = api::GetMeter("halyard/otel/metrics/job")
                    ->NewInt64Counter("job.timeout.count", {"Jobs cancelled after their session went silent", "{job}", {}});
    return made ? *made : std::make_shared<droppingCounter>();
  }());
  return *c;
}

const std::shared_ptr<api::Int64Counter>& jobCancelled() {
  static const auto* c = new std::shared_ptr<api::Int64Counter>([] {
    auto made = api::GetMeter("halyard/otel/metrics/job")
                    ->NewInt64Counter("job.cancelled", {"Jobs for which a kill order was filed", "{job}", {}});
    return made ? *made : std::make_shared<droppingCounter>();
  }());
  return *c;
}

const std::shared_ptr<api::Float64Histogram>& jobDuration() {
  static const auto* h = new std::shared_ptr<api::Float64Histogram>([] {
    auto made = api::GetMeter("halyard/otel/metrics/job")
                    ->NewFloat64Histogram("job.duration", {"Job execution duration in seconds", "s", JobDurationBuckets});
    return made ? *made : std::make_shared<droppingHistogram>();
  }());
  return *h;
}

const std::shared_ptr<api::Int64Counter>& jobCompletions() {
  static const auto* c = new std::shared_ptr<api::Int64Counter>([] {
    auto made = api::GetMeter("halyard/otel/metrics/job")
                    ->NewInt64Counter("job.completion", {"Count of completed jobs by status", "{job}", {}});
    return made ? *made : std::make_shared<droppingCounter>();
  }());
  return *c;
}

}  // namespace

void RecordJobDuration(const Context& ctx, std::chrono::system_clock::time_point startTime,
                       std::chrono::system_clock::time_point endTime, bool success,
                       std::span<const api::KeyValue> attrs) {
  std::vector<api::KeyValue> set = {api::StringAttr("job.status", success ? "success" : "failure")};
  set.insert(set.end(), attrs.begin(), attrs.end());
  jobDuration()->Record(ctx, std::chrono::duration<double>(endTime - startTime).count(), set);
  jobCompletions()->Add(ctx, 1, set);
}

void RecordPingDuration(const Context& ctx, std::chrono::nanoseconds duration) {
  const api::KeyValue attrs[] = {api::StringAttr("job.id", api::BaggageMember(ctx, "jobId").value_or("")),
                                 api::StringAttr("content.guid", api::BaggageMember(ctx, "contentGuid").value_or(""))};
  pingDuration()->Record(ctx, std::chrono::duration<double>(duration).count(), attrs);
}

void IncrementJobTimeout(const Context& ctx, std::string_view contentGuid) {
  const api::KeyValue attrs[] = {api::StringAttr("content.guid", std::string(contentGuid))};
  jobTimeouts()->Add(ctx, 1, attrs);
}

void IncrementJobCancelled(const Context& ctx, std::string_view reason) {
  const api::KeyValue attrs[] = {api::StringAttr("job.cancel.reason", std::string(reason))};
  jobCancelled()->Add(ctx, 1, attrs);
}

}  // namespace halyard::otel::metrics
