/*
 * Picks the runner for a kind of content, and wraps it in a runner that repairs an out-of-date
 * environment once and renders again. For each attempt the wrapper reads the content record, turns
 * it into an app spec and asks the factory for a fresh runner. If the first attempt ends in a
 * rebuild error, it restores from the active bundle's manifest, then makes a second and last
 * attempt or mails the restore failure.
 */
#include "reports/runner_factory.h"

#include <utility>

#include "builders/builders.h"
#include "cerrors/cerrors.h"
#include "config/configuration.h"
#include "config/scheduler.h"
#include "job/runners/context.h"
#include "job/session/payload.h"
#include "job/session/token_refresher.h"
#include "manifest/manifest.h"
#include "reports/document_runner.h"
#include "reports/internal/tracer.h"
#include "reports/report_action.h"
#include "store/apps.h"
#include "store/users.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "worker/appspec/factory.h"
#include "worker/jobprocess/r_api_creator.h"

namespace halyard::reports {
namespace {

using otel::api::Int64Attr;
using otel::api::StringAttr;
using worker::apptypes::AppMode;

// Ends the span on each way out of the scope that holds it, early error returns included.
struct spanEnd {
  std::shared_ptr<otel::api::Span> s;
  ~spanEnd() { s->End(); }
};

void recordOn(otel::api::Span& span, const Error& err, std::string_view description) {
  span.RecordError(err);
  span.SetStatus(otel::api::StatusCode::Error, description);
}

class rebuildingReportRunner final : public RebuildingReportRunner {
 public:
  rebuildingReportRunner(RunnerFactoryDeps deps, std::shared_ptr<RunnerFactory> factory,
                         std::shared_ptr<job::jogger::Logger> logger, ExecutionControl control)
      : deps_(std::move(deps)),
        factory_(std::move(factory)),
        logger_(std::move(logger)),
        control_(std::move(control)) {}

  Status Run(const Context& ctx, const std::vector<jobopt::Option>& options) override {
    otel::api::SpanStartOptions opts;
    opts.attributes = {Int64Attr("content.id", control_.Source.AppId),
                       StringAttr("content.guid", control_.Source.AppGuid),
                       StringAttr("execution.reason", control_.Reason)};
    auto [runCtx, span] = ReportsTracer()->Start(ctx, "report.rebuild.run", opts);
    spanEnd end{span};

    Status result = runReport(runCtx, options);
    // Only the rebuild error itself asks for a restore: one wrapped in
    // another failure is that failure's business.
    // IsRebuildError looks at the error's own type alone.
    if (!result && cerrors::IsRebuildError(result.error())) {
      span->SetAttributes(std::vector<otel::api::KeyValue>{otel::api::BoolAttr("rebuild.required", true)});
      // A failed restore ends the run: its error replaces the rebuild error as the result, and no
      // second render is tried.
      if (Status restored = rebuild(runCtx); !restored) {
        recordOn(*span, restored.error(), restored.error().Message());
        // A mail that can't be sent is only logged, so the restore error still reaches the caller.
        if (Status mailed = emailRestoreError(); !mailed) {
          logger_->Errorf("Failed to send restore error email: %s", mailed.error());
        }
        result = restored;
      } else {
        // This result is final. Nothing loops back on a second rebuild error, so a run makes at
        // most two renders and one restore.
        result = runReport(runCtx, options);
      }
    }
    if (!result) {
      recordOn(*span, result.error(), Sprintf("Error executing content: %v", result.error()));
      logger_->Errorf("Error executing content: %v", result.error());
    }
    return result;
  }

 private:
  Status runReport(const Context& ctx, const std::vector<jobopt::Option>& options) {
    otel::api::SpanStartOptions opts;
    opts.attributes = {Int64Attr("content.id", control_.Source.AppId),
                       StringAttr("content.guid", control_.Source.AppGuid),
                       Int64Attr("content.bundle.id", control_.Source.BundleId.Int64()),
                       Int64Attr("content.variant.id", control_.Source.VariantId.Int64()),
                       StringAttr("execution.reason", control_.Reason)};
    auto [execCtx, span] = ReportsTracer()->Start(ctx, "report.rebuild.execute", opts);
    spanEnd end{span};
    logger_->Infof("Executing content");
    // The lambda gathers the early returns of HY_TRY_ASSIGN into one Result, so a failure at
    // whichever step is recorded on the span in one place below.
    auto started = [&]() -> Result<std::shared_ptr<ReportJob>> {
      // Read anew for each attempt, so the second render works from the record as it stands after
      // the restore.
      HY_TRY_ASSIGN(store::AppRecord content, store::GetAppRecord(*deps_.store, control_.Source.AppId));
      const config::SchedulerConfig defaults = config::GetSchedulerDefaults(*config::Config(), content.AppMode);
      HY_TRY_ASSIGN(worker::AppSpec spec, deps_.asFactory->NewAppSpecForUser(content, 0, defaults));
      spec.VariantId = control_.Source.VariantId;
      HY_TRY_ASSIGN(auto runner, factory_->NewReportRunner(spec, logger_, control_));
      return runner->Run(execCtx, {}, options);
    }();
    if (!started) {
      recordOn(*span, started.error(), started.error().Message());
      return Unexpected(started.error());
    }
    // Ended before the wait, so the span times the start of the job and not its whole life. A job
    // that fails later is recorded on Run's span instead.
    span->End();
    // Drains the channel until it closes, which marks the end of the job. Error is read only after
    // that, since an earlier look could miss a failure still to come.
    while ((*started)->CloseChannel->Receive()) {
    }
    if ((*started)->Error) return Unexpected(*(*started)->Error);
    return Ok();
  }

  // Failing to gather the record, owner or manifest is recorded on the prepare span; a failure of
  // the build manager's Rebuild is recorded by Run on its own span.
  Status rebuild(const Context& ctx) {
    auto [prepCtx, span] = ReportsTracer()->Start(ctx, "report.rebuild.prepare");
    spanEnd end{span};
    logger_->Infof("Rebuilding...");
    auto prepared = [&]() -> Result<std::pair<builders::BuildMetadata, manifest::Manifest>> {
      HY_TRY_ASSIGN(store::AppRecord content, store::GetAppRecord(*deps_.store, control_.Source.AppId));
      HY_TRY_ASSIGN(store::UserRecord owner, store::GetUserRecordByPrincipalId(*deps_.store, content.PrincipalId));
      const store::NullString dir = content.AppDir();
      // Without an active bundle there is no directory, and so no manifest to restore from.
      if (!dir.Valid) return Unexpected(errors::New("app has no active bundle and cannot be rebuilt"));
      HY_TRY_ASSIGN(manifest::Manifest m, manifest::ReadManifest(util::JoinPath(dir.String, "manifest.json")));
      builders::BuildMetadata meta = builders::BuildMetadataFromApp(content, owner);
      // The manifest's mode wins over the one in the content record, but only if its name is
      // known; otherwise the record's mode stays.
      if (auto mode = worker::apptypes::AppModeFromString(m.AppMode())) meta.appMode = *mode;
      return std::pair{std::move(meta), std::move(m)};
    }();
    if (!prepared) {
      recordOn(*span, prepared.error(), prepared.error().Message());
      return Unexpected(prepared.error());
    }
    return deps_.buildman->Rebuild(logger_, prepared->first, prepared->second);
  }

  Status emailRestoreError() {
    const reportMailDeps mail{deps_.branding, deps_.store, deps_.msf, deps_.recipientsService};
    // The null checks come before mailOn, so it is asked only once the services are there. Not
    // being able to mail counts as success, and Run then reports just the restore error.
    if (!deps_.msf || !deps_.recipientsService || !deps_.branding || !control_.Email || !mailOn(mail)) {
      logger_->Infof("unable to email restore error: required services not available");
      return Ok();
    }
    return emailStageError(mail, control_, ExecutionStage::kRestore, "rebuild.error", store::storetypes::JobKey());
  }

  RunnerFactoryDeps deps_;
  std::shared_ptr<RunnerFactory> factory_;
  std::shared_ptr<job::jogger::Logger> logger_;
  ExecutionControl control_;
};

class runnerFactory final : public RunnerFactory, public std::enable_shared_from_this<runnerFactory> {
 public:
  explicit runnerFactory(RunnerFactoryDeps deps) : deps_(std::move(deps)) {}

  std::shared_ptr<RebuildingReportRunner> NewRebuildingReportRunner(std::shared_ptr<job::jogger::Logger> logger,
                                                                    const ExecutionControl& control) override {
    // The reference from shared_from_this keeps the factory alive for as long as the runner
    // exists.
    return std::make_shared<rebuildingReportRunner>(deps_, shared_from_this(), std::move(logger), control);
  }

  Result<std::shared_ptr<ReportRunner>> NewReportRunner(const worker::AppSpec& spec,
                                                        std::shared_ptr<job::jogger::Logger> logger,
                                                        const ExecutionControl& control) override {
    const bool notebook = spec.Mode == AppMode::JupyterStatic;
    const bool project = spec.Mode == AppMode::ScrivelStatic;
    // Only xdm-static content can be a site here. A project with IsSite set leaves this false and
    // still gets the project runner.
    const bool site = spec.Mode == AppMode::XdmStatic && spec.IsSite;
    // Tested before the general mode check, which a notebook would pass whether or not it is a
    // site.
    if (notebook && spec.IsSite) {
      return Unexpected(errors::New(Sprintf("Content type does not support sites: %s",
                                            worker::apptypes::AppModeToString(spec.Mode))));
    }
    if (spec.Mode != AppMode::XdmStatic && !notebook && !project) {
      return Unexpected(errors::New(Sprintf("Content type does not support rendering: %s",
                                            worker::apptypes::AppModeToString(spec.Mode))));
    }
    auto cfg = config::Config();
    documentRunnerDeps d;
    d.environments = deps_.environments;
    d.store = deps_.store;
    d.ownersService = deps_.ownersService;
    d.keyProvisioner = deps_.keyProvisioner;
    if (auto enc = job::session::NewEncrypter(cfg->SessionPayloadKey())) d.encrypter = *enc;
    d.contentSessionTokenCreator = job::session::NewHostTokenCreator(cfg->Server.Address);
    // Every runner gets a process runner of its own.
    auto backend = deps_.runnerCtx->NewProcessRunner(deps_.rprocDebugLogger, deps_.store,
                                                     std::const_pointer_cast<util::crypt::CA>(deps_.ca),
                                                     worker::NewNoPasswordGetter());
    d.processRunner = NewDefaultProcessRunner(deps_.store, deps_.ca, std::move(backend));
    d.runnerCtx = deps_.runnerCtx;
    d.sessionTLSProvider = deps_.sessionTLSProvider;
    d.logger = logger;
    d.debugLogger = deps_.launcherJobsDebugLgr;
    d.control = control;
    // A site's or a project's output is a directory tree, never attached.
    d.action = newReportAction({deps_.branding, deps_.store, deps_.msf, deps_.recipientsService}, control, logger,
                               site || project);
    d.appSpec = spec;
    if (project) return newScrivelProjectRunner(std::move(d));
    if (site) return newProsedownSiteRunner(std::move(d));
    // What is neither project, site nor notebook is a plain xdm-static document by now, since the
    // checks above turned other modes away.
    return notebook ? newJupyterRunner(std::move(d)) : newProsedownRunner(std::move(d));
  }

 private:
  RunnerFactoryDeps deps_;
};

}  // namespace

// The factory must be owned by a shared_ptr: without one, shared_from_this in
// NewRebuildingReportRunner throws std::bad_weak_ptr.
std::shared_ptr<RunnerFactory> NewRunnerFactory(RunnerFactoryDeps deps) {
  return std::make_shared<runnerFactory>(std::move(deps));
}

}  // namespace halyard::reports
