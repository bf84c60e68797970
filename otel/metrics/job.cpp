/*
 * Records job and session ping measurements from free functions that callers can use without
 * holding a metrics object. The two constructors build a group of instruments and publish it
 * through an atomic pointer; the recorders load that pointer on each call. While it is null,
 * because start-up hasn't got there or the constructor failed, a recorder returns without doing
 * anything.
 */
#include "otel/metrics/job.h"

#include <charconv>
#include <memory>
#include <string>

#include "otel/api/baggage.h"
#include "otel/metrics/internal/groups.h"
#include "util/fmt.h"

namespace halyard::otel::metrics {
namespace {

// Published only when complete and reached through a pointer to const, so recorders check the
// struct's pointer and not the single instruments.
struct jobMetrics {
  std::shared_ptr<zqlog::Logger> logger;
  std::shared_ptr<api::Meter> meter;
  std::shared_ptr<api::Float64Histogram> durationHistogram;
  std::shared_ptr<api::Int64Counter> completionCounter;
  std::shared_ptr<api::Int64Counter> timeoutCounter;
  std::shared_ptr<api::Int64Counter> cancelledCounter;
};

struct sessionMetrics {
  std::shared_ptr<zqlog::DebugLogger> logger;
  std::shared_ptr<api::Meter> meter;
  std::shared_ptr<api::Float64Histogram> pingDurationHistogram;
};

// Written once by New during start-up, read without locks afterwards.
std::atomic<const jobMetrics*> jobMetricsOperator{nullptr};
// The default memory order makes a thread that sees the pointer also see the finished struct
// behind it. The two holders are independent: pings can be recorded while the job group is still
// null.
std::atomic<const sessionMetrics*> sessionMetricsOperator{nullptr};

}  // namespace

namespace internal {

Status NewSessionMetrics(std::shared_ptr<zqlog::DebugLogger> logger, std::shared_ptr<api::Meter> meter) {
  auto ping = meter->NewFloat64Histogram("session.ping.duration", {"Duration of session ping", "ms", {}});
  if (!ping) return Unexpected(Errorf("failed to create ping duration histogram: %w", ping.error()));
  // Never freed: recorders may run on threads that outlive start-up's scope.
  sessionMetricsOperator.store(new sessionMetrics{std::move(logger), std::move(meter), std::move(*ping)});
  return Ok();
}

// Any failure returns before the store, so the group is all or nothing. If job.timeout can't be
// created, durations and completions aren't recorded either, although their instruments were made.
Status NewJobMetrics(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<api::Meter> meter) {
  auto duration =
      meter->NewFloat64Histogram("job.duration", {"Job execution duration in seconds", "s", JobDurationBuckets});
  if (!duration) return Unexpected(Errorf("failed to create job duration histogram: %w", duration.error()));
  auto completion = meter->NewInt64Counter("job.completion", {"Count of completed jobs by status", "{job}", {}});
  if (!completion) return Unexpected(Errorf("failed to create job completion counter: %w", completion.error()));
  auto timeout = meter->NewInt64Counter("job.timeout", {"Number of jobs that timed out", "{job}", {}});
  if (!timeout) return Unexpected(Errorf("failed to create job timeout counter: %w", timeout.error()));
  auto cancelled = meter->NewInt64Counter("job.cancelled", {"Number of jobs that were cancelled", "{job}", {}});
  if (!cancelled) return Unexpected(Errorf("failed to create job cancelled counter: %w", cancelled.error()));
  // The meter is moved only here, after the last instrument has been created from it.
  jobMetricsOperator.store(new jobMetrics{std::move(logger), std::move(meter), std::move(*duration),
                                          std::move(*completion), std::move(*timeout), std::move(*cancelled)});
  return Ok();
}

}  // namespace internal

// The histogram and the counter get the same attributes, so both can be split in the same way. The
// caller's attributes follow job.status and aren't checked for a repeated key.
void RecordJobDuration(const Context& ctx, std::chrono::system_clock::time_point startTime,
                       std::chrono::system_clock::time_point endTime, bool success,
                       std::span<const api::KeyValue> attrs) {
  const jobMetrics* m = jobMetricsOperator.load();
  if (m == nullptr) return;
  std::vector<api::KeyValue> set = {api::StringAttr("job.status", success ? "success" : "failure")};
  set.insert(set.end(), attrs.begin(), attrs.end());
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(endTime - startTime).count();
  // Whole seconds and the remainder are converted separately: 1500000000 ns gives 1 + 0.5 = 1.5.
  // An end before the start gives a negative value, as both parts keep the sign.
  m->durationHistogram->Record(ctx, static_cast<double>(d / 1000000000) + static_cast<double>(d % 1000000000) / 1e9,
                               set);
  m->completionCounter->Add(ctx, 1, set);
}

void RecordPingDuration(const Context& ctx, std::chrono::nanoseconds duration) {
  const sessionMetrics* m = sessionMetricsOperator.load();
  if (m == nullptr) return;
  // Integer division drops the fraction: 2999999 ns is recorded as 2, and a ping under a
  // millisecond as 0.
  const int64_t ms = duration.count() / 1000000;
  m->pingDurationHistogram->Record(ctx, static_cast<double>(ms));
  zqlog::Fields fields{{"duration.ms", Value(ms)}};
  if (auto job = api::BaggageMember(ctx, "jobId"); job && !job->empty()) {
    int64_t id = 0;
    const auto r = std::from_chars(job->data(), job->data() + job->size(), id);
    // Accepts the id only if the whole text is a number that fits: "42" adds job.id 42, while
    // "42x" stops early and a value beyond int64 sets ec. In both cases the field is left out and
    // the ping is still logged.
    if (r.ec == std::errc() && r.ptr == job->data() + job->size()) fields["job.id"] = Value(id);
  }
  if (auto guid = api::BaggageMember(ctx, "contentGuid"); guid && !guid->empty()) {
    fields["content.guid"] = Value(*guid);
  }
  if (m->logger->Enabled()) m->logger->WithFields(fields)->Debugf("session ping completed");
}

// Each distinct GUID forms its own series of the counter.
void IncrementJobTimeout(const Context& ctx, std::string_view contentGuid) {
  const jobMetrics* m = jobMetricsOperator.load();
  if (m == nullptr) return;
  const api::KeyValue attrs[] = {api::StringAttr("content.guid", std::string(contentGuid))};
  m->timeoutCounter->Add(ctx, 1, attrs);
}

// The reason is used as an attribute unchanged, so differently worded reasons are counted apart.
void IncrementJobCancelled(const Context& ctx, std::string_view reason) {
  const jobMetrics* m = jobMetricsOperator.load();
  if (m == nullptr) return;
  const api::KeyValue attrs[] = {api::StringAttr("job.cancel.reason", std::string(reason))};
  m->cancelledCounter->Add(ctx, 1, attrs);
}

}  // namespace halyard::otel::metrics
