/*
 * Turns due schedules into queue items. Run drives Pass, which calls getAndEnqueueSchedule until
 * no work is left or an error ends the tick; the list of passed-over ids is the state those two
 * share. The order within a pass matters: the schedule is claimed, its next run is computed and
 * stored with the claim, and only then is the item added to the queue. A failure after the store
 * therefore drops a run instead of queueing it twice. When the queue already holds an equal item,
 * createSkippedJobRecord writes a job row in its place.
 */
#include "schedule/runner.h"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "api/api_error.h"
#include "config/configuration.h"
#include "otel/api/propagation.h"
#include "otel/api/tracer.h"
#include "schedule/render_item.h"
#include "schedule/schedutil/next_run.h"
#include "schedule/time_text.h"
#include "store/apps.h"
#include "store/jobs.h"
#include "store/schedules.h"
#include "store/variants.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"
#include "util/random.h"
#include "util/timefmt.h"
#include "zqlog/logger.h"

namespace halyard::schedule {

const Error errNoWork = errors::New("no work available");

namespace {

using TimePoint = std::chrono::system_clock::time_point;

using otel::api::BoolAttr;
using otel::api::Int64Attr;
using otel::api::KeyValue;
using otel::api::Span;
using otel::api::StringAttr;

std::shared_ptr<otel::api::Tracer> tracer() {
  static const std::shared_ptr<otel::api::Tracer> t = otel::api::GetTracer("halyard/schedule/runner");
  return t;
}

void failSpan(Span& span, const Error& err) {
  span.RecordError(err);
  span.SetStatus(otel::api::StatusCode::Error, err.Message());
}

// Ends a child span on every way out, with the error its step failed with.
class stepSpan {
 public:
  // Keeps the span and drops the derived context, so whatever a step does with ctx still belongs
  // to the caller's span.
  stepSpan(const Context& ctx, std::string_view name) : span_(tracer()->Start(ctx, name).second) {}
  // A copy would end the same span a second time.
  stepSpan(const stepSpan&) = delete;
  stepSpan& operator=(const stepSpan&) = delete;
  ~stepSpan() { span_->End(); }
  Span& operator*() { return *span_; }
  Span* operator->() { return span_.get(); }
  void Fail(const Error& err) { failSpan(*span_, err); }

 private:
  std::shared_ptr<Span> span_;
};

// Reads the configuration on each call and falls back to ten minutes when there is none.
std::chrono::nanoseconds staleAllowance() {
  auto cfg = config::Config();
  if (!cfg) return std::chrono::minutes(10);
  return cfg->Applications.ScheduleStaleAllowance.Get().chrono();
}

// The planned time and the trace context of ctx, as the item's metadata.
std::string renderMetadata(const Context& ctx, TimePoint planned) {
  std::map<std::string, std::string> texts;
  // The carrier writes into texts, so the trace keys and scheduledTime end up in one flat JSON
  // object.
  otel::api::MapCarrier carrier(texts);
  otel::api::InjectTraceContext(ctx, carrier);
  texts["scheduledTime"] = util::FormatTime(planned, util::kRFC3339, true);
  return nlohmann::json(texts).dump();
}

}  // namespace

Runner::Runner(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<store::Store> store,
               std::shared_ptr<queue::Producer> workQueue)
    : logger_(std::move(logger)), store_(std::move(store)), workQueue_(std::move(workQueue)) {}

// The first pass comes before the first Receive, so work already due does not wait for a tick, and
// a closed channel still gets one full pass.
void Runner::Run(util::Channel<std::chrono::system_clock::time_point>& ticks) {
  do {
    Pass();
  } while (ticks.Receive());
}

// Goes round again after a success, or after a failure that lengthened passOver. Each such failure
// excludes one more schedule from the next claim, so failing rows cannot keep the loop going.
void Runner::Pass() {
  // Schedules whose pass failed in this tick; they are tried again at the next.
  std::vector<int64_t> passOver;
  for (;;) {
    otel::api::SpanStartOptions options;
    options.kind = otel::api::SpanKind::Producer;
    auto [ctx, span] = tracer()->Start(Context::Background(), "schedule.render", options);
    size_t failedBefore = passOver.size();
    Status st = getAndEnqueueSchedule(ctx, passOver);
    if (st) {
      span->End();
      continue;
    }
    if (!errors::Is(st.error(), errNoWork)) failSpan(*span, st.error());
    span->End();
    // If schedule 5 fails, the size goes from 0 to 1 and the loop continues; with no work next it
    // stays at 1 and the tick ends. A failed claim or a failed enqueue adds no id either, so both
    // end the tick too.
    if (passOver.size() <= failedBefore) return;
  }
}

Status Runner::getAndEnqueueSchedule(const Context& ctx, std::vector<int64_t>& passOver) {
  std::shared_ptr<Span> span = otel::api::SpanFromContext(ctx);
  // The span Pass opened; the workFound event and the schedule's attributes go on it, not on a
  // step's span.
  std::optional<store::RunnableSchedule> claim;
  {
    stepSpan get(ctx, "schedule.render.schedule.get");
    auto got = store::GetRunnableSchedule(*store_, passOver);
    if (!got) {
      logger_->ErrorfCtx(ctx, "Error obtaining scheduled job: %s", got.error());
      get.Fail(got.error());
      return Unexpected(got.error());
    }
    if (!got->has_value()) {
      // Goes on the step's span, so the root span of an idle pass has no event.
      get->AddEvent("noWorkFound");
      return Unexpected(errNoWork);
    }
    claim = std::move(**got);
  }
  // A copy, because the claim is moved away below while these fields are needed to the end.
  const store::ScheduleRecord schedule = claim->Record();
  const TimePoint planned = schedule.ScheduledRunTime.Time;
  // Every failure before the next run is stored rolls the claim back and
  // passes the schedule over for the rest of this tick.
  auto giveUp = [&](const Error& err) -> Status {
    claim->Abandon(Unexpected(err));
    passOver.push_back(schedule.Id.Int64());
    return Unexpected(err);
  };

  // Read through the claim's transaction; the lambda ends the step's span before giveUp abandons
  // the claim.
  auto app = [&] {
    stepSpan get(ctx, "schedule.render.schedule.get");
    auto found = store::GetAppRecord(claim->Tx(), schedule.AppId);
    if (!found) get.Fail(found.error());
    return found;
  }();
  if (!app) {
    logger_->WarnfCtx(ctx, "Error looking up app record for schedule %d: %s", schedule.Id.Int64(), app.error());
    return giveUp(app.error());
  }
  span->AddEvent("workFound");

  const std::string plannedText = TimeText(planned);
  const KeyValue found[] = {
      Int64Attr("schedule.id", schedule.Id.Int64()), StringAttr("schedule.next_time", plannedText),
      Int64Attr("content.id", app->Id), StringAttr("content.guid", app->Guid.String()),
      Int64Attr("content.variant.id", schedule.VariantId.Int64())};
  span->SetAttributes(found);

  std::shared_ptr<zqlog::Logger> slog =
      store::RunnableScheduleLogger(logger_, claim->Tx(), schedule.Id, schedule.AppId, schedule.VariantId);
  slog->Debugf("Found runnable schedule with next_run=%s", plannedText);

  {
    stepSpan check(ctx, "schedule.render.staleness.check");
    std::chrono::nanoseconds allowance = staleAllowance();
    // Staleness is only reported: a late run is still enqueued.
    auto [stale, delay] = schedutil::NotifyOfStaleness(slog, planned, allowance);
    const KeyValue attrs[] = {BoolAttr("schedule.is_stale", stale), StringAttr("schedule.planned_run", plannedText),
                              StringAttr("schedule.delay_diff", DurationString(Duration(delay))),
                              StringAttr("schedule.stale_allowance", DurationString(Duration(allowance)))};
    check->SetAttributes(attrs);
  }

  store::ScheduleRecord stored;
  {
    stepSpan update(ctx, "schedule.render.next_run.update");
    std::optional<TimePoint> anchor;
    if (schedule.StartTime.Valid) anchor = schedule.StartTime.Time;
    // Counts from the planned time and not from the present, so a late start does not shift the
    // schedule.
    auto next = schedutil::ComputeNextRun(slog, schedule.Type, schedule.Schedule, planned, schedule.Timezone, anchor);
    if (!next) {
      slog->Warnf("Error computing next run for schedule %d: %s", schedule.Id.Int64(), next.error());
      update.Fail(next.error());
      return giveUp(next.error());
    }
    const KeyValue attrs[] = {StringAttr("schedule.next_run", TimeText(*next))};
    update->SetAttributes(attrs);
    slog->Infof("Scheduling next run for %s", TimeText(*next));
    // The update consumes the claim, so giveUp, which dereferences it, must not be used from here
    // on; the failure branch adds the id to passOver itself.
    auto moved = store::UpdateScheduleNextRun(std::move(*claim), *next);
    claim.reset();
    if (!moved) {
      slog->Warnf("Error updating next run for schedule %d: %s", schedule.Id.Int64(), moved.error());
      update.Fail(moved.error());
      passOver.push_back(schedule.Id.Int64());
      return Unexpected(moved.error());
    }
    // Holds the new NextRun, while its ScheduledRunTime is still the run being handled, which the
    // skipped job record needs.
    stored = std::move(*moved);
  }

  store::Bytes metadata{renderMetadata(ctx, planned)};
  store::Bytes payload{MarshalRenderItem(RenderItem{schedule.Id})};
  const TimePoint nextRun = stored.NextRun.Time;
  logger_
      ->WithFields({{"schedule_id", schedule.Id.Int64()},
                    {"content_id", schedule.AppId},
                    {"variant_id", schedule.VariantId.Int64()},
                    {"next_run", TimeText(nextRun)},
                    {"delay", Duration(std::chrono::system_clock::now() - nextRun)}})
      ->InfofCtx(ctx, "Enqueuing scheduled render for execution");

  auto added = workQueue_->AddWithMetadata(ctx, queue::ItemType::ScheduledRender, payload, metadata);
  if (!added) {
    // The next run is already stored: without this line the run is lost
    // silently whenever telemetry is off.
    logger_->ErrorfCtx(ctx, "Error enqueuing scheduled render for schedule %d planned at %s: %s",
                       schedule.Id.Int64(), plannedText, added.error());
    return Unexpected(added.error());
  }
  // True means an equal item was already queued and nothing was added.
  if (*added) {
    // A missing skip record is only a warning: the schedule has already moved on, so the pass
    // counts as done and the next one follows.
    if (Status st = createSkippedJobRecord(ctx, stored); !st) {
      logger_
          ->WithFields({{"schedule_id", schedule.Id.Int64()},
                        {"content_id", schedule.AppId},
                        {"variant_id", schedule.VariantId.Int64()}})
          ->WarnfCtx(ctx, "Failed to record skipped job: %s", st.error());
    }
  }
  return Ok();
}

// Takes the bundle from the variant and inserts a job with no start time. It runs after the claim
// is gone, so a failure here leaves the stored next run as it is.
Status Runner::createSkippedJobRecord(const Context& ctx, const store::ScheduleRecord& schedule) {
  int64_t bundle = 0;
  auto variant = store::GetVariant(*store_, schedule.VariantId);
  if (!variant) {
    // Code 4 is treated as a missing variant and keeps bundle 0; any other lookup error returns
    // before a row is written.
    if (!api::IsApiErrorCode(variant.error(), 4)) {
      return Unexpected(Errorf("could not look up variant for skipped job record: %w", variant.error()));
    }
    logger_->WithFields({{"schedule_id", schedule.Id.Int64()}, {"variant_id", schedule.VariantId.Int64()}})
        ->DebugfCtx(ctx, "Variant not found for skipped job record (may have been deleted)");
  } else if (variant->ActiveRenderingBundleId.Valid) {
    bundle = variant->ActiveRenderingBundleId.Int64;
  }
  store::JobRecord job;
  job.Key = store::storetypes::JobKey(util::RandomString(16));
  job.AppId = schedule.AppId;
  job.VariantId = schedule.VariantId;
  job.BundleId = store::storetypes::BundleId(bundle);
  job.ScheduledTime = schedule.ScheduledRunTime;
  job.Tag = store::JobTag{"build_report"};
  job.Status = store::JobStatus::JobStatusSkipped;
  job.QueueName = store::NewNullString("default", true);
  job.SkipReason = store::NewNullString("duplicate_queue_item", true);
  zqlog::Fields fields{{"schedule_id", schedule.Id.Int64()},
                       {"content_id", schedule.AppId},
                       {"variant_id", schedule.VariantId.Int64()}};
  if (Status st = store::CreateJobRecord(*store_, job); !st) {
    logger_->WithFields(fields)->ErrorfCtx(ctx, "Failed to create skipped job record: %s", st.error());
    return Unexpected(Errorf("failed to create skipped job record: %w", st.error()));
  }
  // Added after the insert, so the failure line above carries no job id.
  fields["job_id"] = job.Id;
  logger_->WithFields(fields)->InfofCtx(ctx, "Created skipped job record for duplicate queue item");
  return Ok();
}

}  // namespace halyard::schedule
