/*
 * Builds the queue workers that run a scheduled render and a membership update. A factory narrows
 * the debug logger once and shares it among the workers it makes, one new worker per call. The
 * render worker decodes the payload, takes the trace context and the planned time from the
 * metadata in its options, and passes the schedule to its runner. The membership worker passes a
 * positive whole number to its callback. A bad payload comes back as an error before the runner or
 * callback is called.
 */
#include <map>
#include <string>
#include <utility>

#include "otel/api/propagation.h"
#include "otel/api/tracer.h"
#include "queue/worker/workers.h"
#include "schedule/render_item.h"
#include "schedule/single_runner.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"
#include "util/timefmt.h"
#include "zqlog/debug_logger.h"

namespace halyard::queue::worker {

namespace {

class scheduledRenderWorker final : public Worker {
 public:
  scheduledRenderWorker(std::shared_ptr<schedule::SingleRunner> runner, std::shared_ptr<zqlog::DebugLogger> dlog)
      : runner_(std::move(runner)), dlog_(std::move(dlog)) {}

  Status Run(const Context& ctx, const store::Bytes& payload, const std::vector<jobopt::Option>& options) override {
    dlog_->Debugf("Received work: %s\n", payload.data);
    // A payload that can't be decoded returns here, before a span exists; a decoded item without a
    // schedule fails further down, inside the span.
    HY_TRY_ASSIGN(schedule::RenderItem item, schedule::UnmarshalRenderItem(payload.data));
    jobopt::Options applied = jobopt::Apply(options);
    std::map<std::string, std::string> metadata;
    if (!applied.Metadata.empty()) {
      // With exceptions turned off, malformed text yields a discarded value, which the next check
      // turns into an error.
      nlohmann::json doc = nlohmann::json::parse(applied.Metadata, nullptr, false);
      if (doc.is_discarded() || !doc.is_object()) {
        return Unexpected(errors::New("render item metadata is not a JSON object"));
      }
      for (const auto& [key, value] : doc.items()) {
        // One value of another type refuses the whole item: {"a":1} fails, {"a":"1"} passes.
        if (!value.is_string()) return Unexpected(Errorf("render item metadata %q is not a text", key));
        metadata[key] = value.get<std::string>();
      }
    }
    otel::api::MapCarrier carrier(metadata);
    Context traced = otel::api::ExtractTraceContext(ctx, carrier);
    static const std::shared_ptr<otel::api::Tracer> tracer =
        otel::api::GetTracer("halyard/queue/worker/scheduled_render");
    otel::api::SpanStartOptions start;
    start.kind = otel::api::SpanKind::Consumer;
    start.attributes.push_back(otel::api::Int64Attr("schedule.id", item.ScheduleId.Int64()));
    auto [spanCtx, span] = tracer->Start(traced, "schedule.render.work.receive", start);
    // An item without the field also decodes to zero, so {"Other":5} ends here just as
    // {"ScheduleId":0} does.
    if (item.ScheduleId.Int64() == 0) {
      Error err = errors::New("Failed to unmarshal work item properly, ScheduleId = 0");
      span->RecordError(err);
      span->SetStatus(otel::api::StatusCode::Error, err.Message());
      span->End();
      return Unexpected(err);
    }
    // Ended before the run, so the span times the receipt and not the render.
    span->End();
    std::vector<jobopt::Option> runOptions = options;
    if (auto it = metadata.find("scheduledTime"); it != metadata.end()) {
      auto planned = util::ParseTime(util::kRFC3339, it->second);
      if (!planned) {
        // An unreadable time is only logged; the schedule still runs, without the planned time
        // option.
        dlog_->DebugfCtx(traced, "Failed to parse scheduledTime %q: %v", it->second, planned.error());
      } else {
        runOptions.push_back(jobopt::ScheduledTime(*planned));
      }
    }
    return runner_->Run(traced, item.ScheduleId, runOptions);
  }

 private:
  std::shared_ptr<schedule::SingleRunner> runner_;
  std::shared_ptr<zqlog::DebugLogger> dlog_;
};

class membershipUpdaterWorker final : public Worker {
 public:
  membershipUpdaterWorker(MembershipUpdaterRunner runner, std::shared_ptr<zqlog::DebugLogger> dlog)
      : runner_(std::move(runner)), dlog_(std::move(dlog)) {}

  Status Run(const Context&, const store::Bytes& payload, const std::vector<jobopt::Option>&) override {
    dlog_->Debugf("Received work: %s\n", payload.data);
    nlohmann::json doc = nlohmann::json::parse(payload.data, nullptr, false);
    // Only a JSON integer passes: 5 does, while 5.0 and the quoted "5" don't.
    if (doc.is_discarded() || !doc.is_number_integer()) {
      return Unexpected(Errorf("membership update payload %q is not a whole number", payload.data));
    }
    const int64_t id = doc.get<int64_t>();
    if (id > 0) return runner_(id);
    return Unexpected(Errorf("invalid user for membership update: ID %d", id));
  }

 private:
  MembershipUpdaterRunner runner_;
  std::shared_ptr<zqlog::DebugLogger> dlog_;
};

}  // namespace

WorkerFactory NewScheduledRenderWorkerFactory(std::shared_ptr<zqlog::Logger> logger,
                                              std::shared_ptr<zqlog::DebugLogger> debugLogger,
                                              std::shared_ptr<store::Store> store,
                                              std::shared_ptr<auth::authcontext::AuthProvider> provider,
                                              std::shared_ptr<reports::RunnerFactory> reportRunnerFactory) {
  std::shared_ptr<zqlog::DebugLogger> dlog = debugLogger->WithSubRegion("ScheduledRenderWorker");
  // The captured shared pointers keep the dependencies alive as long as the factory. The runner is
  // requested inside the lambda, so once per worker and not once per factory.
  return [logger, dlog, store, provider, reportRunnerFactory]() -> std::unique_ptr<Worker> {
    return std::make_unique<scheduledRenderWorker>(
        schedule::NewDefaultSingleRunner(logger, store, provider, reportRunnerFactory), dlog);
  };
}

WorkerFactory NewMembershipUpdaterWorkerFactory(MembershipUpdaterRunner runner,
                                                std::shared_ptr<zqlog::DebugLogger> debugLogger) {
  std::shared_ptr<zqlog::DebugLogger> dlog = debugLogger->WithSubRegion("MembershipUpdater");
  return [runner = std::move(runner), dlog]() -> std::unique_ptr<Worker> {
    // The callback is copied into the worker; whatever it captured by reference has to outlive
    // both factory and worker.
    return std::make_unique<membershipUpdaterWorker>(runner, dlog);
  };
}

}  // namespace halyard::queue::worker
