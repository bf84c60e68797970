#include "worker/run.h"

#include <thread>

#include "cerrors/cerrors.h"
#include "config/accessors.h"
#include "config/configuration.h"
#include "launcher/errors.h"
#include "otel/api/trace.h"
#include "otel/api/tracer.h"
#include "project/project.h"
#include "readiness/readiness.h"
#include "util/detached.h"
#include "util/exit_status.h"
#include "util/fmt.h"
#include "worker/worker_metrics.h"

namespace halyard::worker {
namespace {

using otel::api::Int64Attr;
using otel::api::KeyValue;
using otel::api::StatusCode;
using otel::api::StringAttr;

std::shared_ptr<otel::api::Tracer> tracer() {
  static auto t = otel::api::GetTracer("halyard/worker");
  return t;
}

bool expectedExit(int code) { return code == 128 || code == 130 || code == 137 || code == 143; }

Error launcherError() {
  return cerrors::NewDescriptiveError(500, "Launcher Error", launcher::ClientError.Message());
}

bool isLauncherError(const Error& err) { return errors::As<launcher::Error>(err) != nullptr; }

Error translate(const Error& err, job::jogger::Logger& log, const Context& ctx) {
  Error e = err;
  if (isLauncherError(e)) {
    log.ErrorfCtx(ctx, "Unable to launch application: %s", e.Message());
    e = launcherError();
  }
  if (!cerrors::IsProgressError(e) && !cerrors::IsDescriptiveError(e)) {
    return errors::New(Sprintf("unable to launch worker: %s", e.Message()));
  }
  return e;
}

zqlog::Fields processFields(const AppSpec& spec, int pid, const JobKey& key, const WorkerId& id) {
  return {{"event", Value("process.started")},
          {"content_guid", Value(spec.AppGUID)},
          {"content_type", Value(apptypes::AppModeToString(spec.Mode))},
          {"process_pid", Value(pid)},
          {"job_key", Value(key.String())},
          {"worker_id", Value(id)}};
}

std::shared_ptr<instrumentation::appmetrics::MetricsWriter> metricsWriterFor(const AppSpec& spec,
                                                                            const std::shared_ptr<Process>& proc,
                                                                            job::jogger::Logger& log) {
  using instrumentation::appmetrics::NoOpMetricsWriter;
  auto cfg = config::Config();
  bool on = spec.MetricsCollectionEnabled.Valid ? spec.MetricsCollectionEnabled.Bool
                                                : (cfg && cfg->Applications.MetricsCollectionEnabled);
  if (!on || project::EngineEdition() || !cfg) return std::make_shared<NoOpMetricsWriter>();
  const std::string key = proc->GetJobKey().String();
  auto w = instrumentation::appmetrics::NewAppMetricsWriter(config::JobDir(cfg->Server, spec.Id, key),
                                                            cfg->OpenTelemetry);
  if (!w) {
    log.Warnf("Failed to create metrics writer for job %s: %v", key, w.error().Message());
    return std::make_shared<NoOpMetricsWriter>();
  }
  return *w;
}

}  // namespace

std::string messageForExitCode(int code) {
  const char* kind = (code == 0 || code == 130 || code == 137 || code == 143) ? "normally" : "unexpectedly";
  if (code >= 129 && code <= 159) {
    return Sprintf("exited %s with code %d, signal %d (%s)", kind, code, code - 128,
                         std::string(util::SignalName(code - 128)));
  }
  if (code >= 160 && code <= 255) return Sprintf("exited %s with code %d, signal %d", kind, code, code - 128);
  return Sprintf("exited %s with code %d", kind, code);
}

Result<std::pair<std::string, int>> RunResult::Wait() {
  std::optional<connResult> conn;
  auto r = util::Select({util::RecvCase(connChannel, &conn), util::RecvCase(CloseChannel)});
  if (r.index == 0 && conn) {
    if (!conn->err) return std::pair{conn->host, conn->port};
    if (KillFunc) (void)KillFunc();
    return Unexpected(*conn->err);
  }
  switch (ExitStatus->code) {
    case 0:
      return Unexpected(cerrors::NewStartupError("The application exited before accepting connections."));
    case 13:
      return Unexpected(cerrors::NewRebuildError(cerrors::RuntimeKind::R));
    case 14:
      return Unexpected(cerrors::NewInconsistentVersionError(cerrors::RuntimeKind::R));
    case 15:
      return Unexpected(cerrors::NewRebuildError(cerrors::RuntimeKind::Python));
    case 16:
      return Unexpected(cerrors::NewInconsistentVersionError(cerrors::RuntimeKind::Python));
    default:
      return Unexpected(cerrors::NewDescriptiveError(
          500, "The application failed to start.",
          ExitStatus->err ? ExitStatus->err->Message() : defaultErrorDescription));
  }
}

Result<RunResult> Run(const Context& ctx, std::shared_ptr<job::jogger::Logger> jobLogger,
                      std::shared_ptr<ProcessCreator> processCreator, const AppSpec& appSpec,
                      const std::string& sharedSecret, const WorkerId& workerId, std::shared_ptr<Worker> wrk) {
  const std::string modeName = apptypes::AppModeToString(appSpec.Mode);
  otel::api::SpanStartOptions lifeOpts;
  lifeOpts.attributes = {Int64Attr("content.id", appSpec.Id),
                         StringAttr("content.guid", appSpec.AppGUID),
                         Int64Attr("content.bundle.id", appSpec.BundleId.Int64()),
                         Int64Attr("content.variant.id", appSpec.VariantId.Int64()),
                         StringAttr("content.mode", modeName),
                         StringAttr("worker.id", workerId)};
  auto [lifeCtx, lifeSpan] = tracer()->Start(ctx, "worker.lifecycle", lifeOpts);
  struct ender {
    std::shared_ptr<otel::api::Span> s;
    ~ender() { s->End(); }
  } endLife{lifeSpan};

  std::weak_ptr<job::jogger::Logger> weakLog = jobLogger;
  auto scope = util::NewCloseScope([weakLog](std::string_view format, std::span<const Value> args) {
    if (auto l = weakLog.lock()) l->Logv(zqlog::Level::Error, format, args);
  });
  struct releaser {
    std::shared_ptr<util::CloseScope> s;
    ~releaser() { s->Release(); }
  } dropScope{scope};

  std::shared_ptr<WorkerMetrics> wm = wrk->Metrics();

  if (auto* pf = dynamic_cast<ProcessPreflight*>(processCreator.get())) {
    if (Status st = pf->Preflight(jobLogger, appSpec); !st) {
      Error e = translate(st.error(), *jobLogger, lifeCtx);
      lifeSpan->RecordError(e);
      lifeSpan->SetStatus(StatusCode::Error, e.Message());
      return Unexpected(e);
    }
  }

  auto jobPair = WithCancel(lifeCtx);
  Context jobCtx = jobPair.first;
  CancelFunc jobCtxCancel = jobPair.second;
  auto createPair = tracer()->Start(lifeCtx, "worker.process.create");
  Context createCtx = createPair.first;
  std::shared_ptr<otel::api::Span> createSpan = createPair.second;
  auto created = processCreator->Create(jobCtx, jobLogger, appSpec, sharedSecret, workerId, scope, wm);
  if (!created) {
    Error e = translate(created.error(), *jobLogger, createCtx);
    createSpan->RecordError(e);
    createSpan->SetStatus(StatusCode::Error, "process creation failed");
    createSpan->End();
    jobCtxCancel();
    return Unexpected(e);
  }
  std::shared_ptr<Process> proc = *created;
  const int pid = proc->ProcID();
  const KeyValue pidAttr = Int64Attr("process.pid", pid);
  createSpan->SetAttributes(std::span(&pidAttr, 1));
  createSpan->End();

  scope->Acquire();
  wm->Aggregate()->countProcess(pid, true);
  wm->Emit(events::NewWorkerLaunchEvent(wrk->EventSource(), pid, appSpec.Id, appSpec.Mode));
  const JobKey jobKey = proc->GetJobKey();
  jobLogger->WithFields(processFields(appSpec, pid, jobKey, workerId))->InfofCtx(createCtx, "Worker process started");
  std::shared_ptr<job::jogger::Logger> pidLog = jobLogger->WithFields({{"pid", Value(std::to_string(pid))}});

  RunResult rr;
  rr.CloseChannel = util::MakeChannel<bool>();
  rr.ExitStatus = std::make_shared<exitStatus>();
  rr.connChannel = util::MakeChannel<connResult>(1);
  rr.StopFunc = [proc] { return proc->Stop(); };
  rr.KillFunc = [proc] { return proc->Kill(); };
  rr.ProcID = pid;
  rr.job = {jobKey, proc->GetJobSecret()};
  if (auto cfg = config::Config()) rr.defaultErrorDescription = cfg->Applications.InitializationErrorMessage;

  auto writer = metricsWriterFor(appSpec, proc, *pidLog);
  const events::EventSource es = wrk->EventSource();

  wm->AddPendingEmit();
  util::Detach([proc, jobCtxCancel, scope, rr, pidLog, appSpec, pid, jobKey, workerId, writer, wm, es, createCtx] {
    (void)proc->CloseChannel()->Receive();
    jobCtxCancel();
    scope->Release();
    rr.ExitStatus->code = proc->ExitCode();
    rr.ExitStatus->err = proc->GetError();
    const int code = rr.ExitStatus->code;
    pidLog->Infof("Worker complete: %s", messageForExitCode(code));
    if (rr.ExitStatus->err && !expectedExit(code)) pidLog->Errorf("Worker error: %s", rr.ExitStatus->err->Message());
    zqlog::Fields f = processFields(appSpec, pid, jobKey, workerId);
    f["event"] = Value("process.stopped");
    f["job_exit_code"] = Value(code);
    if (rr.ExitStatus->err) f["error_message"] = Value(rr.ExitStatus->err->Message());
    pidLog->WithFields(f)->InfofCtx(createCtx, "Worker process stopped");
    wm->Emit(events::NewWorkerExitEvent(es, pid, expectedExit(code), appSpec.Id, appSpec.Mode));
    wm->Aggregate()->countProcess(pid, false);
    (void)writer->Close();
    rr.CloseChannel->Close();
    wm->DonePendingEmit();
  });

  wm->AddPendingEmit();
  util::Detach([proc, rr, pidLog, appSpec, pid, jobKey, workerId, wm, es, jobCtx, createCtx] {
    const Duration initTimeout = appSpec.SchedOpts.InitTimeout.Get();
    otel::api::SpanStartOptions opts;
    opts.attributes = {Int64Attr("process.pid", pid), Int64Attr("worker.init_timeout.ms", initTimeout.ns / 1000000)};
    // The wait is its own trace; the link ties it to the process creation.
    if (auto created = otel::api::SpanContextFromContext(createCtx); created.IsValid()) opts.links = {created};
    auto [spanCtx, span] = tracer()->Start(Context::Background(), "worker.connection.await", opts);
    const auto start = std::chrono::system_clock::now();
    const auto deadline = start + initTimeout.chrono();
    auto finish = [&] {
      span->End();
      wm->DonePendingEmit();
    };
    pidLog->Infof("Determining worker location ...");
    auto hp = proc->GetServerHostPorter()->DialHostPort(deadline);
    if (!hp) {
      pidLog->Errorf("Failed to find address to connect to worker: %s", hp.error().Message());
      Error e = cerrors::NewStartupError("Unable to determine worker address.");
      span->RecordError(e);
      span->SetStatus(StatusCode::Error, "failed to determine worker address");
      const KeyValue a = StringAttr("error.type", "worker_address_resolution_failed");
      span->SetAttributes(std::span(&a, 1));
      rr.connChannel->TrySend(connResult{{}, 0, e});
      finish();
      return;
    }
    const std::string host = hp->host;
    const int port = hp->port;
    std::vector<KeyValue> attrs = {StringAttr("worker.id", workerId),           StringAttr("worker.host", host),
                                   Int64Attr("worker.port", port),              Int64Attr("content.id", appSpec.Id),
                                   StringAttr("content.guid", appSpec.AppGUID), Int64Attr("content.bundle.id", appSpec.BundleId.Int64()),
                                   Int64Attr("content.variant.id", appSpec.VariantId.Int64()),
                                   StringAttr("content.mode", apptypes::AppModeToString(appSpec.Mode)),
                                   StringAttr("job.key", jobKey.String())};
    span->SetAttributes(attrs);
    const std::string target = Sprintf("http://%s:%d", host, port);
    pidLog->Infof("Connecting to worker at %s ...", target);
    Status st = readiness::AttemptToHTTP(target, connectPauses, connectTimeout, deadline, jobCtx);
    const KeyValue dur = Int64Attr(
        "worker.connection_duration.ms",
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - start).count());
    span->SetAttributes(std::span(&dur, 1));
    auto errorType = [&](const char* t) {
      const KeyValue a = StringAttr("error.type", t);
      span->SetAttributes(std::span(&a, 1));
    };
    if (st) {
      pidLog->Infof("Connected to worker at %s:%d", host, port);
      span->SetStatus(StatusCode::Ok, "worker connected successfully");
      wm->Emit(events::NewWorkerReadyEvent(es, appSpec.Id, appSpec.Mode));
      rr.connChannel->TrySend(connResult{host, port, std::nullopt});
    } else if (errors::As<readiness::ConnectionTimeoutError>(st.error())) {
      Error e = cerrors::NewStartupError(Sprintf(
          "Unable to connect to worker after %0.2f seconds; startup took too long.", static_cast<double>(initTimeout.ns) / 1e9));
      pidLog->Errorf("Failed to connect: %s", e.Message());
      span->RecordError(e);
      span->SetStatus(StatusCode::Error, "connection timeout");
      rr.connChannel->TrySend(connResult{{}, 0, e});
      errorType("connection_timeout");
    } else if (errors::As<readiness::ConnectionCanceledError>(st.error())) {
      pidLog->Errorf("Failed to connect: worker has exited");
      span->RecordError(st.error());
      span->SetStatus(StatusCode::Error, "worker exited during connection");
    } else if (isLauncherError(st.error())) {
      pidLog->Errorf("Failed to connect: %s", st.error().Message());
      Error e = launcherError();
      span->RecordError(e);
      span->SetStatus(StatusCode::Error, "launcher error");
      rr.connChannel->TrySend(connResult{{}, 0, e});
      errorType("launcher_error");
    } else {
      pidLog->Errorf("Failed to connect: %s", st.error().Message());
      span->RecordError(st.error());
      span->SetStatus(StatusCode::Error, "connection failed");
      rr.connChannel->TrySend(connResult{{}, 0, st.error()});
      errorType("connection_failed");
    }
    finish();
  });

  auto counter = std::make_shared<instrumentation::appmetrics::FuncConnCounter>(
      [weak = std::weak_ptr<Worker>(wrk)] {
        auto w = weak.lock();
        return w ? w->PhysicalCount() : 0;
      });
  (void)proc->RunSessionPings(jobCtx, jobCtxCancel, pidLog, writer, counter);
  return rr;
}

}  // namespace halyard::worker
