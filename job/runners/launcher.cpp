#include "job/runners/launcher.h"

#include <thread>

#include "config/configuration.h"
#include "launcher/errors.h"
#include "launcher/jobs.h"
#include "launcher/wait.h"
#include "otel/api/baggage.h"
#include "otel/api/tracer.h"
#include "store/jobs.h"
#include "store/store.h"
#include "util/detached.h"
#include "util/fmt.h"
#include "util/timefmt.h"

namespace halyard::job::runners {

namespace {

std::shared_ptr<otel::api::Tracer> tracer() {
  static const auto t = otel::api::GetTracer("halyard/job/runners");
  return t;
}

void failSpan(otel::api::Span& span, const Error& err) {
  span.RecordError(err);
  span.SetStatus(otel::api::StatusCode::Error, err.Message());
}

class launcherRunner final : public ProcessRunner {
 public:
  launcherRunner(std::shared_ptr<store::Store> store, std::shared_ptr<util::crypt::CA> ca, launcher::Config cfg,
                 std::shared_ptr<launcher::Client> client)
      : store_(std::move(store)), ca_(std::move(ca)), cfg_(std::move(cfg)), client_(std::move(client)) {}

  Status Run(std::shared_ptr<jogger::Logger> logger, std::shared_ptr<hostport::HostPorter> sessionHostPorter,
             const JobIdentity& id, const launcher::Job& job) override {
    return runStarted(*this, store_, ca_, std::move(logger), std::move(sessionHostPorter), id, job,
                      /*startInJobContext=*/true);
  }

  Result<std::shared_ptr<Process>> Start(std::shared_ptr<jogger::Logger> logger, const JobIdentity& id,
                                         const launcher::Job& job,
                                         const std::vector<jobopt::Option>& options) override {
    return StartWithContext(Context::Background(), std::move(logger), id, job, options);
  }

  Result<std::shared_ptr<Process>> StartWithContext(const Context& ctx, std::shared_ptr<jogger::Logger> logger,
                                                    const JobIdentity& id, const launcher::Job& job,
                                                    const std::vector<jobopt::Option>& options) override;

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<util::crypt::CA> ca_;
  launcher::Config cfg_;
  std::shared_ptr<launcher::Client> client_;
};

Result<std::shared_ptr<Process>> launcherRunner::StartWithContext(const Context& ctx,
                                                                  std::shared_ptr<jogger::Logger> logger,
                                                                  const JobIdentity& id, const launcher::Job& job,
                                                                  const std::vector<jobopt::Option>& options) {
  otel::api::SpanStartOptions startOpts;
  startOpts.attributes = {otel::api::Int64Attr("content.id", id.AppId),
                          otel::api::StringAttr("content.guid", id.AppGuid),
                          otel::api::Int64Attr("content.variant.id", id.VariantId.Int64()),
                          otel::api::Int64Attr("content.bundle.id", id.BundleId.Int64()),
                          otel::api::StringAttr("job.key", id.JobKey.String()),
                          otel::api::StringAttr("job.tag", id.Tag.String()),
                          otel::api::StringAttr("job.cluster", job.Cluster)};
  auto [startCtx, startSpan] = tracer()->Start(ctx, "launcher.job.start", startOpts);
  struct ender {
    std::shared_ptr<otel::api::Span> s;
    ~ender() { s->End(); }
  } endStart{startSpan};

  const jobopt::Options opts = jobopt::Apply(options);
  const std::vector<otel::api::KeyValue> queueAttrs = {
      otel::api::StringAttr("job.queue.time", util::FormatTime(opts.QueuedTime, util::kRFC3339, true)),
      otel::api::StringAttr("job.queue.name", opts.QueueName)};
  startSpan->SetAttributes(queueAttrs);
  const std::string jobKey = otel::api::BaggageMember(ctx, "jobKey").value_or("");
  const std::vector<otel::api::KeyValue> keyAttr = {otel::api::StringAttr("job.key", jobKey)};

  auto row = std::make_shared<store::JobRecord>(newJobRecord(id, job, opts, true));
  {
    auto [recCtx, span] = tracer()->Start(startCtx, "launcher.job.record.create", {{}, keyAttr, {}, {}});
    if (auto s = store::CreateJobRecord(*store_, *row); !s) {
      failSpan(*span, s.error());
      span->End();
      return Unexpected(s.error());
    }
    span->End();
  }
  // Jobs of the Local cluster run on this host.
  if (auto c = config::Config(); c && job.Cluster == "Local") {
    HY_TRY(refuseWhenProxySecretReadable(*c, *logger, *store_, *row, id, job));
  }

  auto [submitCtx, submitSpan] = tracer()->Start(startCtx, "launcher.job.submit", {{}, keyAttr, {}, {}});
  auto created = launcher::CreateJob(*logger, cfg_, *client_, job, id.SharedGroup);
  if (!created) {
    row->Status = store::JobStatus::JobStatusFinished;
    if (auto s = store::UpdateJobRecord(*store_, *row); !s) {
      logger->InfofCtx(startCtx, "Failed to update job status: %s", s.error());
    }
    failSpan(*submitSpan, created.error());
    submitSpan->End();
    return Unexpected(created.error());
  }
  const std::string remoteId = created->Id;
  row->RemoteId = store::NullString{remoteId, true};
  if (auto s = store::UpdateJobRecord(*store_, *row); !s) {
    // A job nobody tracks would run on with its row still active: it is
    // ended and the row closed before the failure is returned.
    failSpan(*submitSpan, s.error());
    submitSpan->End();
    if (auto k = launcher::CancelOrKill(cfg_, *client_, remoteId); !k) {
      logger->ErrorfCtx(startCtx, "Unable to stop launcher job %s whose id could not be recorded: %s", remoteId,
                        k.error());
    }
    row->RemoteId = store::NullString{};
    row->Status = store::JobStatus::JobStatusFinalized;
    row->EndTime = store::NullTime{std::chrono::system_clock::now(), true};
    row->Error = store::NullString{s.error().Message(), true};
    if (auto f = store::UpdateJobRecord(*store_, *row); !f) {
      logger->ErrorfCtx(startCtx, "Unable to record the failed start of job %d-%s: %s", id.AppId,
                        id.JobKey.String(), f.error());
    }
    return Unexpected(s.error());
  }
  submitSpan->End();
  const std::vector<otel::api::KeyValue> idAttr = {otel::api::StringAttr("launcher.job.id", remoteId)};
  startSpan->SetAttributes(idAttr);

  auto cfg = cfg_;
  auto client = client_;
  auto process = std::make_shared<Process>(
      row->Id, 0, remoteId, row->StartTime.Time,
      [cfg, client, remoteId]() -> Status {
        HY_TRY(launcher::CancelOrStop(cfg, *client, remoteId));
        return Ok();
      },
      [cfg, client, remoteId]() -> Status {
        HY_TRY(launcher::CancelOrKill(cfg, *client, remoteId));
        return Ok();
      });
  emitJobStartEvent(startCtx, *logger, id.AppGuid, id.JobKey, id.Tag);
  util::Detach([startCtx = startCtx, logger, store = store_, process, row, id, cfg, client, remoteId] {
    auto tracer = launcher::NewLineJobOutputTracer([logger](const launcher::JobOutput& o) {
      logger->Output(o.OutputType == "stderr" ? jogger::SourceStderr : jogger::SourceStdout, o.Output);
    });
    // A wait the stop signal ends stops the launcher's job and reads its
    // final status, which is recorded as any other end.
    auto [waitCtx, endWait] = util::WithStopSignal(startCtx);
    Status result = launcher::TraceAndWaitToFinishWithContext(waitCtx, cfg, *client, remoteId, *tracer);
    endWait();
    std::optional<Error> waitErr;
    if (!result) waitErr = result.error();
    const auto code = launcher::GetExitCode(result);
    completeJob(startCtx, logger, store, *process, *row, id, waitErr, code, code.first, {},
                [&](std::optional<Error>& shown) {
                  if (shown && errors::As<launcher::Error>(*shown) != nullptr) {
                    logger->ErrorfCtx(startCtx, "Unable to execute content: %s", *shown);
                    shown = launcher::UserFacingError(*shown);
                  }
                });
  });
  return process;
}

class launcherProcessRunnerFactory final : public ProcessRunnerFactory {
 public:
  launcherProcessRunnerFactory(launcher::Config cfg, std::shared_ptr<launcher::Client> client)
      : cfg_(std::move(cfg)), client_(std::move(client)) {}
  std::shared_ptr<ProcessRunner> NewProcessRunner(std::shared_ptr<zqlog::DebugLogger>,
                                                  std::shared_ptr<store::Store> store,
                                                  std::shared_ptr<util::crypt::CA> ca,
                                                  std::shared_ptr<auth::passcache::PassGetter>) override {
    return NewLauncherRunner(std::move(store), std::move(ca), cfg_, client_);
  }

 private:
  launcher::Config cfg_;
  std::shared_ptr<launcher::Client> client_;
};

class launcherStopper final : public Stopper {
 public:
  launcherStopper(launcher::Config cfg, std::shared_ptr<launcher::Client> client)
      : cfg_(std::move(cfg)), client_(std::move(client)) {}
  Status Stop(const zqlog::DebugLogger& debugLogger, const store::JobRecord& record) override {
    const std::string id = record.RemoteId.Valid ? record.RemoteId.String : "";
    auto r = launcher::CancelOrKill(cfg_, *client_, id);
    if (!r && errors::Is(r.error(), launcher::JobNotFound)) {
      debugLogger.Debugf("Launcher job %s was not found so it is considered stopped", id);
      return Ok();
    }
    if (!r) return Unexpected(r.error());
    return Ok();
  }

 private:
  launcher::Config cfg_;
  std::shared_ptr<launcher::Client> client_;
};

class launcherKubernetesServiceHostPorter final : public hostport::HostPorter {
 public:
  launcherKubernetesServiceHostPorter(launcher::Config cfg, std::shared_ptr<launcher::Client> client,
                                      std::string listenHost, int listenPort)
      : cfg_(std::move(cfg)), client_(std::move(client)), listenHost_(std::move(listenHost)), listenPort_(listenPort) {}
  Result<util::HostPort> DialHostPort(std::string_view remoteId, hostport::Deadline deadline) override {
    HY_TRY_ASSIGN(auto hp, launcher::WaitForKubernetesService(cfg_, *client_, std::string(remoteId), listenPort_,
                                                              deadline, std::chrono::seconds(1)));
    return util::HostPort{hp.first, hp.second};
  }
  Result<util::HostPort> ListenHostPort() override { return util::HostPort{listenHost_, listenPort_}; }

 private:
  launcher::Config cfg_;
  std::shared_ptr<launcher::Client> client_;
  std::string listenHost_;
  int listenPort_;
};

class launcherK8sHostPorterFactory final : public hostport::HostPorterFactory {
 public:
  launcherK8sHostPorterFactory(launcher::Config cfg, std::shared_ptr<launcher::Client> client)
      : cfg_(std::move(cfg)), client_(std::move(client)) {}
  bool Kubernetes() const override { return true; }
  bool Native() const override { return false; }
  std::shared_ptr<hostport::HostPorter> NewHostPorter(std::string_view listenHost, int listenPort,
                                                      const std::shared_ptr<util::LocalPortFinder>&) override {
    return std::make_shared<launcherKubernetesServiceHostPorter>(cfg_, client_, std::string(listenHost), listenPort);
  }

 private:
  launcher::Config cfg_;
  std::shared_ptr<launcher::Client> client_;
};

}  // namespace

std::shared_ptr<ProcessRunner> NewLauncherRunner(std::shared_ptr<store::Store> store,
                                                 std::shared_ptr<util::crypt::CA> ca, launcher::Config launcherConfig,
                                                 std::shared_ptr<launcher::Client> launcherClient) {
  return std::make_shared<launcherRunner>(std::move(store), std::move(ca), std::move(launcherConfig),
                                          std::move(launcherClient));
}

std::shared_ptr<ProcessRunnerFactory> NewLauncherProcessRunnerFactory(const launcher::Context& lc) {
  return std::make_shared<launcherProcessRunnerFactory>(lc.Config, lc.Client);
}

std::shared_ptr<Stopper> NewLauncherStopper(launcher::Config cfg, std::shared_ptr<launcher::Client> client) {
  return std::make_shared<launcherStopper>(std::move(cfg), std::move(client));
}

std::shared_ptr<hostport::HostPorterFactory> NewLauncherK8sHostPorterFactory(const launcher::Context& lc) {
  return std::make_shared<launcherK8sHostPorterFactory>(lc.Config, lc.Client);
}

}  // namespace halyard::job::runners
