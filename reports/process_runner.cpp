/*
 * Starts a render job and follows it to its end on a detached thread. Start prepares the job
 * context, log parser, metrics, session pings and token refresher, packs them into one watch
 * object and returns a ReportJob immediately. The waiting task then blocks on the process, shuts
 * the helpers down, runs the post-render action and finally closes the job's channel. That order
 * is the contract: the result is stored and the scope released before the caller wakes.
 */
#include "reports/process_runner.h"

#include <future>
#include <thread>
#include <utility>

#include "config/accessors.h"
#include "config/configuration.h"
#include "instrumentation/appmetrics/appmetrics.h"
#include "job/runners/errors.h"
#include "job/runners/runner.h"
#include "job/session/service.h"
#include "job/session/token_refresher.h"
#include "otel/api/baggage.h"
#include "otel/api/tracer.h"
#include "reports/internal/tracer.h"
#include "util/detached.h"

namespace halyard::reports {
namespace {

using otel::api::Int64Attr;
using otel::api::StringAttr;

// Everything the waiting task of one started job holds.
struct renderWatch {
  std::shared_ptr<job::runners::Process> process;
  std::shared_ptr<ReportJob> job;
  std::shared_ptr<util::CloseScope> scope;
  std::shared_ptr<postRenderAction> action;
  std::shared_ptr<logparser::LogParser> parser;
  std::shared_ptr<otel::metrics::MetricsWriter> metrics;
  // Ends the job context, which is a child of renderCtx; renderCtx itself is not affected.
  CancelFunc cancel;
  // The render's own context; its end stops the job.
  Context renderCtx;
  // Left invalid when the render has no session host porter, so it must be tested with valid()
  // before waiting.
  std::shared_future<void> pings;
  std::unique_ptr<job::session::TokenRefresher> refresher;
  otel::api::SpanContext startSpan;
  RenderJobIdentity id;
  std::string outputDir;
};

// The content's own setting wins over the server's: false there turns metrics off even when the
// server has them on, and only an unset value falls back. A writer that cannot be opened costs a
// warning and becomes a no-op, so metrics trouble does not fail a render and the pointer returned
// can be used without a null check.
std::shared_ptr<otel::metrics::MetricsWriter> openMetricsWriter(const config::Configuration& cfg,
                                                               job::jogger::Logger& logger,
                                                               const RenderJobIdentity& id,
                                                               std::optional<bool> contentSetting) {
  if (!contentSetting.value_or(cfg.Applications.MetricsCollectionEnabled)) {
    return std::make_shared<otel::metrics::NoOpMetricsWriter>();
  }
  auto writer = instrumentation::appmetrics::NewAppMetricsWriter(
      config::JobDir(cfg.Server, id.AppId, id.JobKey.String()), cfg.OpenTelemetry);
  if (!writer) {
    logger.Warnf("Failed to create metrics writer for job %s: %v", id.JobKey.String(), writer.error());
    return std::make_shared<otel::metrics::NoOpMetricsWriter>();
  }
  return *writer;
}

void waitForRender(renderWatch w) {
  otel::api::SpanStartOptions opts;
  opts.links = {w.startSpan};
  opts.attributes = {StringAttr("job.key", w.id.JobKey.String()), StringAttr("content.guid", w.id.AppGuid)};
  // Built on the background context, so the post-render action still gets a live context when the
  // render was cancelled. The link to the start span keeps the two traces connected.
  auto [spanCtx, span] = ReportsTracer()->Start(Context::Background(), "report.process.wait", opts);
  auto baggage = otel::api::BaggageFromContext(spanCtx);
  baggage["contentGuid"] = w.id.AppGuid;
  const Context waitCtx = otel::api::ContextWithBaggage(spanCtx, std::move(baggage));

  // A render whose context ends (the server shutting down) stops its job
  // instead of holding the shutdown until the document is done. The stop
  // may call out to the back end, so it runs off the cancelling thread.
  const uint64_t watch = w.renderCtx.OnDone([process = w.process] {
    util::Detach([process] { (void)process->Stop(); });
  });
  w.process->WaitDone();
  // Unregistered once the process is done, so that a context ending later does not stop a job that
  // is already over.
  w.renderCtx.RemoveOnDone(watch);
  // Must come before waiting for the pings: they run under the job context, and without this
  // cancel a healthy session could keep the wait from returning.
  w.cancel();
  if (w.pings.valid()) w.pings.wait();
  w.refresher.reset();

  Status outcome = Ok();
  // An error on the process selects the failure path. It is wrapped together with the exit code,
  // so the action can read both, and the parser adds what the log explained.
  if (auto err = w.process->Error()) {
    const Error failure = job::runners::NewProcessResultError(w.process->ExitCode(), *err);
    outcome = w.action->continueError(waitCtx, w.id.JobKey, failure, w.parser->GetPrimaryError());
  } else {
    const auto end = w.process->EndTime();
    outcome = w.action->continueSuccess(waitCtx, w.id.JobKey, w.outputDir, end,
                                        Duration(end - w.process->StartTime));
  }
  // Stored before the channel closes, so a caller woken by the close sees the final error. The
  // action's status decides it: an action that returns Ok after a failed process leaves the job
  // without an error.
  if (!outcome) w.job->Error = outcome.error();

  // The caller is woken only once the scope's closers have run.
  span->End();
  (void)w.metrics->Close();
  w.scope->Release();
  w.job->CloseChannel->Close();
}

// Holds only shared dependencies. Everything belonging to a single render lives in its
// renderWatch, so Start leaves no state behind in this object.
class defaultProcessRunner final : public processRunner {
 public:
  defaultProcessRunner(std::shared_ptr<store::Store> store, std::shared_ptr<const util::crypt::CA> ca,
                       std::shared_ptr<job::runners::AsynchronousProcessRunner> runner)
      : store_(std::move(store)), ca_(std::move(ca)), runner_(std::move(runner)) {}

  Result<std::shared_ptr<ReportJob>> Start(const Context& ctx, std::shared_ptr<job::jogger::Logger> logger,
                                           std::shared_ptr<util::CloseScope> scope,
                                           std::shared_ptr<postRenderAction> action,
                                           std::shared_ptr<job::hostport::HostPorter> sessionHP,
                                           const RenderJobIdentity& id, const std::string& outputDir,
                                           launcher::Job jobIn, std::optional<bool> metricsEnabled,
                                           const std::vector<jobopt::Option>& options) override {
    otel::api::SpanStartOptions opts;
    opts.attributes = {Int64Attr("content.id", id.AppId),
                       StringAttr("content.guid", id.AppGuid),
                       Int64Attr("content.bundle.id", id.BundleId.Int64()),
                       Int64Attr("content.variant.id", id.VariantId.Int64()),
                       StringAttr("job.key", id.JobKey.String()),
                       StringAttr("job.tag", id.JobTag.String())};
    auto [spanCtx, span] = ReportsTracer()->Start(ctx, "report.process.start", opts);
    // Ends the start span on both the failure and the success return. Being a destructor, it runs
    // after the error has been recorded on the span.
    struct spanEnd {
      std::shared_ptr<otel::api::Span> s;
      ~spanEnd() { s->End(); }
    } endStart{span};

    // Derived from the caller's context, so the end of the render also ends the job context. The
    // reverse does not hold: cancel reaches only the job and its helpers.
    auto [jobCtx, cancel] = WithCancel(spanCtx);
    auto baggage = otel::api::BaggageFromContext(jobCtx);
    baggage["jobKey"] = id.JobKey.String();
    baggage["contentGuid"] = id.AppGuid;
    jobCtx = otel::api::ContextWithBaggage(jobCtx, baggage);

    // Only the render's own output can explain its failure; the server's
    // messages and standard error never reach the parser.
    auto parser = logparser::NewRenderLogParser();
    // The listener is attached to a copy, which keeps this render's parser off the logger the
    // caller goes on using.
    std::shared_ptr<job::jogger::Logger> jobLogger = logger->Copy();
    jobLogger->AddListener(job::jogger::NewListener(parser, {std::string(job::jogger::SourceStdout)}));

    auto cfg = config::Config();
    job::runners::JobIdentity jid;
    jid.AppId = id.AppId;
    jid.AppGuid = id.AppGuid;
    jid.BundleId = id.BundleId;
    jid.VariantId = id.VariantId;
    jid.SharedGroup = cfg->Applications.SharedRunAsUnixGroup;
    jid.JobKey = id.JobKey;
    jid.Tag = id.JobTag;
    auto started = runner_->StartWithContext(jobCtx, jobLogger, jid, jobIn, options);
    // Nothing is waiting yet at this point, so the cleanup happens here: end the context, give
    // back the runner's scope reference, and pass the error on unchanged.
    if (!started) {
      span->RecordError(started.error());
      span->SetStatus(otel::api::StatusCode::Error, started.error().Message());
      cancel();
      scope->Release();
      return Unexpected(started.error());
    }

    renderWatch w;
    w.process = *started;
    // The job id exists only once the process has started, so the runner saw baggage without it;
    // the pings and the refresher below get the extended context.
    baggage["jobId"] = std::to_string(w.process->JobId);
    jobCtx = otel::api::ContextWithBaggage(jobCtx, baggage);
    w.metrics = openMetricsWriter(*cfg, *jobLogger, id, metricsEnabled);

    if (sessionHP) {
      job::session::Service service(store_, ca_, cfg->Applications.RuntimeSessionPingFrequency.Get(),
                                    cfg->Applications.ContentSessionUnavailableTimeout.Get(), w.metrics,
                                    std::make_shared<otel::metrics::NoOpConnCounter>());
      service.InitTimeout = cfg->Applications.RuntimeSessionInitTimeout.Get();
      service.UseTLS = cfg->Applications.ContentSessionTLS;
      // The service receives cancel as well, which lets it end the job context when the session
      // cannot be reached. The future is kept so the waiting task can join it.
      w.pings = service.RunAsync(jobCtx, cancel, jobLogger, w.process->JobId, id.JobKey.String(), sessionHP,
                                 w.process->RemoteId);
    }
    // Null unless OAuth integrations are on with a positive interval.
    w.refresher = job::session::NewContentTokenRefresher(
        jobLogger, config::JobDir(cfg->Server, id.AppId, id.JobKey.String()), id.AppId, id.AppGuid,
        id.JobKey.String());
    if (w.refresher) {
      // A refresher that fails to start is logged and dropped, and the render goes on without it.
      if (auto st = w.refresher->Run(jobCtx); !st) {
        jobLogger->Warnf("Failed to start content session token refresher: %v", st.error());
        w.refresher.reset();
      }
    }

    w.job = std::make_shared<ReportJob>();
    // Kept separately because w is moved into the waiting task before the return.
    auto job = w.job;
    w.scope = std::move(scope);
    w.action = std::move(action);
    w.parser = std::move(parser);
    w.cancel = std::move(cancel);
    // The caller's context, not jobCtx: the waiting task hooks the job's stop onto it, and a
    // cancel from the watchdog does not fire that hook.
    w.renderCtx = ctx;
    w.startSpan = span->GetSpanContext();
    w.id = id;
    w.outputDir = outputDir;
    // Renders wait on a control-plane thread of their own, as jobs do.
    // A std::function must be copyable: the watch goes in shared.
    util::Detach([w = std::make_shared<renderWatch>(std::move(w))] { waitForRender(std::move(*w)); });
    return job;
  }

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<const util::crypt::CA> ca_;
  std::shared_ptr<job::runners::AsynchronousProcessRunner> runner_;
};

}  // namespace

std::shared_ptr<processRunner> NewDefaultProcessRunner(std::shared_ptr<store::Store> store,
                                                       std::shared_ptr<const util::crypt::CA> ca,
                                                       std::shared_ptr<job::runners::AsynchronousProcessRunner> runner) {
  return std::make_shared<defaultProcessRunner>(std::move(store), std::move(ca), std::move(runner));
}

}  // namespace halyard::reports
