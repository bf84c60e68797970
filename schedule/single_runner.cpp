#include "schedule/single_runner.h"

#include <string>
#include <utility>

#include "config/configuration.h"
#include "job/jogger/jogger.h"
#include "otel/api/tracer.h"
#include "reports/execution.h"
#include "reports/runner_factory.h"
#include "schedule/time_text.h"
#include "store/apps.h"
#include "store/bundles.h"
#include "store/schedules.h"
#include "store/store.h"
#include "store/users.h"
#include "store/variants.h"
#include "util/fmt.h"
#include "worker/apptypes/app_mode.h"
#include "zqlog/logger.h"

namespace halyard::schedule {

namespace {

using otel::api::BoolAttr;
using otel::api::Int64Attr;
using otel::api::KeyValue;
using otel::api::Span;
using otel::api::StringAttr;
using worker::apptypes::AppMode;

void endSpanWithErr(Span& span, const Error& err) {
  span.RecordError(err);
  span.SetStatus(otel::api::StatusCode::Error, err.Message());
  span.End();
}

bool isDocument(AppMode mode) {
  return mode == AppMode::XdmStatic || mode == AppMode::JupyterStatic || mode == AppMode::ScrivelStatic;
}

// Writes the closing line on every way out once the execution has begun.
class completedLine {
 public:
  explicit completedLine(job::jogger::Logger& log) : log_(log) {
    log_.Infof("Beginning scheduled document execution");
  }
  completedLine(const completedLine&) = delete;
  completedLine& operator=(const completedLine&) = delete;
  ~completedLine() { log_.Infof("Completed scheduled document execution"); }

 private:
  job::jogger::Logger& log_;
};

class defaultSingleRunner final : public SingleRunner {
 public:
  defaultSingleRunner(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<store::Store> store,
                      std::shared_ptr<auth::authcontext::AuthProvider> provider,
                      std::shared_ptr<reports::RunnerFactory> factory)
      : logger_(std::move(logger)),
        store_(std::move(store)),
        provider_(std::move(provider)),
        reportRunnerFactory_(std::move(factory)) {}

  Status Run(const Context& ctx, store::storetypes::ScheduleRecordId scheduleId,
             const std::vector<jobopt::Option>& options) override {
    auto cfg = config::Config();
    static const std::shared_ptr<otel::api::Tracer> tracer = otel::api::GetTracer("halyard/schedule/runner");
    auto [spanCtx, span] = tracer->Start(ctx, "schedule.render.validate");

    auto schedule = store::GetSchedule(*store_, scheduleId);
    if (!schedule) {
      logger_->WithField("schedule_id", scheduleId.Int64())->Errorf("Failed to look up schedule: %s", schedule.error());
      endSpanWithErr(*span, schedule.error());
      return Unexpected(schedule.error());
    }
    if (!schedule->NextRun.Valid) {
      span->End();
      return Ok();
    }
    auto variant = store::GetVariant(*store_, schedule->VariantId);
    if (!variant) {
      logger_->WithFields({{"schedule_id", scheduleId.Int64()}, {"variant_id", schedule->VariantId.Int64()}})
          ->Errorf("Failed to look up variant: %s", variant.error());
      endSpanWithErr(*span, variant.error());
      return Unexpected(variant.error());
    }
    auto app = store::GetAppRecord(*store_, schedule->AppId);
    if (!app) {
      logger_->WithFields({{"schedule_id", scheduleId.Int64()}, {"content_id", schedule->AppId}})
          ->Errorf("Failed to look up content: %s", app.error());
      endSpanWithErr(*span, app.error());
      return Unexpected(app.error());
    }

    const KeyValue attrs[] = {Int64Attr("schedule.id", scheduleId.Int64()),
                              StringAttr("schedule.next_time", TimeText(schedule->NextRun.Time)),
                              StringAttr("content.guid", app->Guid.String()),
                              StringAttr("content.type", worker::apptypes::AppModeToString(app->AppMode)),
                              Int64Attr("content.variant.id", variant->Id.Int64()),
                              StringAttr("content.variant.key", variant->Key.String()),
                              BoolAttr("content.locked", app->Locked),
                              Int64Attr("content.owner.id", variant->OwnerId)};
    span->SetAttributes(attrs);

    zqlog::Fields fields{{"content_id", app->Id},
                         {"content_guid", app->Guid.String()},
                         {"variant_id", variant->Id.Int64()},
                         {"variant_key", variant->Key.String()},
                         {"schedule_id", scheduleId.Int64()}};
    if (app->AppMode != AppMode::Unknown) fields["mode"] = worker::apptypes::AppModeToString(app->AppMode);
    std::shared_ptr<job::jogger::Logger> jobLogger = job::jogger::NewLogger();
    jobLogger->AddListener(job::jogger::NewListener(job::jogger::NewWrappedLogger(logger_->WithFields(fields)),
                                                    {std::string(job::jogger::SourceSystem)}));
    if (cfg) {
      if (auto content = cfg->ContentLogger(logger_, fields)) {
        jobLogger->AddListener(job::jogger::NewStreamListeners(content));
      }
    }

    if (app->Locked) {
      span->AddEvent("exception.appLocked");
      span->End();
      jobLogger->Infof("Discarding scheduled execution for locked document");
      return Ok();
    }

    completedLine completed(*jobLogger);
    if (!isDocument(app->AppMode)) {
      Error err = errors::New("Discarding scheduled execution of a non-document.");
      endSpanWithErr(*span, err);
      return Unexpected(err);
    }
    if (variant->Visibility == store::VisibilityPrivate) {
      auto owner = store::GetUserRecord(*store_, variant->OwnerId);
      if (!owner) {
        endSpanWithErr(*span, owner.error());
        return Unexpected(owner.error());
      }
      if (owner->Locked) {
        Error err = Errorf("Unable to run: Owner (%s) is locked", owner->Username);
        endSpanWithErr(*span, err);
        return Unexpected(err);
      }
    }
    if (!variant->ActiveRenderingBundleId.Valid) {
      Error err = errors::New("app does not have an active bundle");
      endSpanWithErr(*span, err);
      return Unexpected(err);
    }
    auto bundle = store::GetBundle(*store_, store::storetypes::BundleId(variant->ActiveRenderingBundleId.Int64));
    if (!bundle) {
      endSpanWithErr(*span, bundle.error());
      return Unexpected(Errorf("Unable to run: %w", bundle.error()));
    }

    reports::ExecutionControl control;
    control.Source = reports::NewExecutionSource(*app, *variant, *bundle);
    control.Reason = "scheduled";
    control.Activate = schedule->Activate;
    control.Email = schedule->Email;
    std::shared_ptr<reports::RebuildingReportRunner> runner =
        reportRunnerFactory_->NewRebuildingReportRunner(jobLogger, control);
    span->End();
    return runner->Run(spanCtx, options);
  }

 private:
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<auth::authcontext::AuthProvider> provider_;
  std::shared_ptr<reports::RunnerFactory> reportRunnerFactory_;
};

}  // namespace

std::shared_ptr<SingleRunner> NewDefaultSingleRunner(std::shared_ptr<zqlog::Logger> logger,
                                                     std::shared_ptr<store::Store> store,
                                                     std::shared_ptr<auth::authcontext::AuthProvider> provider,
                                                     std::shared_ptr<reports::RunnerFactory> reportRunnerFactory) {
  return std::make_shared<defaultSingleRunner>(std::move(logger), std::move(store), std::move(provider),
                                               std::move(reportRunnerFactory));
}

}  // namespace halyard::schedule
