#include "job/runners/runner.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <typeinfo>

#include "auth/jwt/tokens.h"
#include "config/accessors.h"
#include "config/configuration.h"
#include "config/proxy_secret.h"
#include "job/session/service.h"
#include "job/session/token_refresher.h"
#include "otel/metrics/job.h"
#include "store/signing_keys.h"
#include "job/runners/errors.h"
#include "otel/api/baggage.h"
#include "store/app_roles.h"
#include "store/jobs.h"
#include "store/store.h"
#include "util/exit_status.h"
#include "util/fmt.h"

namespace halyard::job::runners {

Process::Process(int64_t jobId, int processId, std::string remoteId, TimePoint startTime,
                 std::function<Status()> stop, std::function<Status()> kill)
    : JobId(jobId),
      ProcessId(processId),
      RemoteId(std::move(remoteId)),
      StartTime(startTime),
      Done(util::MakeChannel<bool>(0)),
      stop_(std::move(stop)),
      kill_(std::move(kill)) {}

std::optional<Error> Process::Error() const {
  std::lock_guard lock(mu_);
  return err_;
}

int Process::ExitCode() const {
  std::lock_guard lock(mu_);
  return exitCode_;
}

TimePoint Process::EndTime() const {
  std::lock_guard lock(mu_);
  return endTime_;
}

bool Process::WaitDone(std::optional<Duration> timeout) const {
  if (!timeout) {
    (void)Done->Receive();
    return true;
  }
  return Done->ReceiveFor(*timeout).status == util::RecvStatus::kClosed;
}

void Process::finish(std::optional<halyard::Error> err, int exitCode, TimePoint endTime,
                     const std::function<void()>& release) {
  {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
    exitCode_ = exitCode;
    endTime_ = endTime;
  }
  if (release) release();
  Done->Close();
}

store::JobRecord newJobRecord(const JobIdentity& id, const launcher::Job& job, const jobopt::Options& options,
                              bool offHost) {
  const auto now = std::chrono::system_clock::now();
  store::JobRecord row;
  row.Key = id.JobKey;
  row.Pid = 0;
  row.AppId = id.AppId;
  row.VariantId = id.VariantId;
  row.BundleId = id.BundleId;
  row.StartTime = store::NullTime{now, true};
  row.Tag = store::JobTag{id.Tag.String()};
  row.Status = store::JobStatus::JobStatusActive;
  auto cfg = config::Config();
  row.HostName = store::NullString{cfg ? cfg->Server.NodeName : std::string(), true};
  row.RunAs = store::NullString{job.User, true};
  if (offHost) {
    row.Cluster = store::NullString{job.Cluster, true};
    row.Image = store::NullString{job.Container.Image, true};
  }
  if (options.QueuedTime != TimePoint{}) row.QueuedTime = store::NullTime{options.QueuedTime, true};
  if (!options.QueueName.empty()) row.QueueName = store::NullString{options.QueueName, true};
  if (options.ScheduledTime != TimePoint{}) row.ScheduledTime = store::NullTime{options.ScheduledTime, true};
  return row;
}

Status refuseWhenProxySecretReadable(const config::Configuration& cfg, jogger::Logger& logger, store::Store& store,
                                     store::JobRecord& row, const JobIdentity& id, const launcher::Job& job) {
  Status hidden = config::CheckProxySecretHiddenFrom(cfg, job.User);
  if (hidden) return Ok();
  const std::string line = Sprintf("Refusing to start content as %s: %s", job.User, hidden.error().Message());
  logger.Errorf("%s", line);
  // The job's own log is its output files: the process that would write
  // them never starts.
  const std::string file = config::JobDir(cfg.Server, id.AppId, id.JobKey.String()) + "/job.stderr";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) {
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
  }
  row.EndTime = store::NullTime{std::chrono::system_clock::now(), true};
  row.Status = store::JobStatus::JobStatusFinalized;
  row.Error = store::NullString{line, true};
  if (auto s = store::UpdateJobRecord(store, row); !s) {
    logger.Errorf("Unable to record the refused start of job %d-%s: %s", id.AppId, id.JobKey.String(), s.error());
  }
  return Unexpected(errors::New(line));
}

std::pair<int, bool> exitCodeForNativeErr(const std::optional<Error>& err) {
  if (!err) return {0, true};
  if (auto [code, ok] = util::ExitCodeFromError(*err); ok) return {code, true};
  if (errors::Is(*err, ErrCanceled)) return {258, true};
  return {-1, false};
}

void emitJobStartEvent(const Context& ctx, jogger::Logger& logger, const std::string& appGuid,
                       const store::storetypes::JobKey& key, const jobtag::Tag& tag) {
  logger
      .WithFields({{"event", Value("job.started")},
                   {"content_guid", Value(appGuid)},
                   {"job_key", Value(key.String())},
                   {"job_tag", Value(tag.String())}})
      ->InfofCtx(ctx, "Job started");
}

namespace {

// The concrete kind of an error: its typed detail's class, else the plain
// error type.
std::string errorTypeName(const Error& err) {
  const ErrorDetail* d = err.Detail();
  if (d == nullptr) return "halyard::Error";
  const char* mangled = typeid(*d).name();
  int status = 0;
  char* out = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return mangled;
  std::string s(out);
  std::free(out);
  return s;
}

}  // namespace

void emitJobEvent(const Context& ctx, std::shared_ptr<jogger::Logger> logger, std::shared_ptr<store::Store> store,
                  std::optional<Error> jobErr, const std::string& appGuid, const store::storetypes::JobKey& key,
                  const jobtag::Tag& tag, const store::JobRecord& row, TimePoint start, TimePoint end, int exitCode,
                  bool exitCodeKnown) {
  // On the completing thread, which blocks already: a detached thread
  // could still be reading the store when the process exits.
  {
    zqlog::Fields f{{"event", Value("job.completed")},
                    {"content_guid", Value(appGuid)},
                    {"job_key", Value(key.String())},
                    {"job_tag", Value(tag.String())},
                    {"job_status", Value(jobErr ? "failure" : "success")},
                    {"job_duration_ms",
                     Value(static_cast<int64_t>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count()))}};
    if (row.QueueName.Valid) f["queue_name"] = Value(row.QueueName.String);
    if (exitCodeKnown) f["job_exit_code"] = Value(exitCode);
    if (store) {
      if (auto owner = store::GetAppOwner(*store, row.AppId)) f["content_owner_guid"] = Value(owner->Guid.String());
    }
    if (jobErr) {
      f["error_type"] = Value(errorTypeName(*jobErr));
      f["error_message"] = Value(jobErr->Message());
      logger->WithFields(f)->ErrorfCtx(ctx, "Job completed with failure");
    } else {
      logger->WithFields(f)->InfofCtx(ctx, "Job completed");
    }
  }
}

void completeJob(const Context& ctx, std::shared_ptr<jogger::Logger> logger, std::shared_ptr<store::Store> store,
                 Process& process, store::JobRecord& row, const JobIdentity& id, std::optional<Error> waitErr,
                 std::pair<int, bool> exitCode, int unknownExitCode, const std::function<void()>& release,
                 const std::function<void(std::optional<Error>& shown)>& shown) {
  const TimePoint end = std::chrono::system_clock::now();
  auto [code, known] = exitCode;
  if (known) row.ExitCode = store::NullInt64{code, true};
  if (waitErr) row.Error = store::NullString{waitErr->Message(), true};
  row.EndTime = store::NullTime{end, true};
  row.Status = store::JobStatus::JobStatusFinalized;
  // A lost update must not turn the job's outcome into the store's error:
  // the row is retried and, failing that, left for the finalizer.
  Status stored = store::UpdateJobRecord(*store, row);
  for (int retry = 1; !stored && retry <= 3; ++retry) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100 << retry));
    stored = store::UpdateJobRecord(*store, row);
  }
  if (!stored) {
    logger->Errorf("Unable to record the end of job %d-%s: %s", id.AppId, id.JobKey.String(), stored.error());
  }
  std::vector<otel::api::KeyValue> attrs;
  if (known) attrs.push_back(otel::api::Int64Attr("job.exit_code", code));
  otel::metrics::RecordJobDuration(ctx, process.StartTime, end, !waitErr, attrs);
  emitJobEvent(ctx, logger, store, waitErr, id.AppGuid, id.JobKey, id.Tag, row, process.StartTime, end, code, known);
  if (shown) shown(waitErr);
  process.finish(waitErr, known ? code : unknownExitCode, end, release);
}

void SessionWatch::End() {
  if (cancel_) cancel_();
  if (pings_.valid()) pings_.wait();
  pings_ = {};
  refresher_.reset();
}

SessionWatch WatchSession(std::shared_ptr<store::Store> store, std::shared_ptr<const util::crypt::CA> ca,
                          std::shared_ptr<jogger::Logger> logger,
                          std::shared_ptr<hostport::HostPorter> sessionHostPorter, const JobIdentity& id,
                          const Process& process, Context jobCtx, CancelFunc cancel) {
  otel::api::Baggage baggage = otel::api::BaggageFromContext(jobCtx);
  baggage["jobKey"] = id.JobKey.String();
  baggage["contentGuid"] = id.AppGuid;
  baggage["jobId"] = std::to_string(process.JobId);
  jobCtx = otel::api::ContextWithBaggage(jobCtx, std::move(baggage));

  SessionWatch watch;
  watch.cancel_ = cancel;
  auto cfg = config::Config();
  if (sessionHostPorter && cfg) {
    session::Service service(std::move(store), std::move(ca), cfg->Applications.RuntimeSessionPingFrequency.Get(),
                             cfg->Applications.ContentSessionUnavailableTimeout.Get(),
                             std::make_shared<otel::metrics::NoOpMetricsWriter>(),
                             std::make_shared<otel::metrics::NoOpConnCounter>());
    service.InitTimeout = cfg->Applications.RuntimeSessionInitTimeout.Get();
    service.UseTLS = cfg->Applications.ContentSessionTLS;
    watch.pings_ = service.RunAsync(jobCtx, std::move(cancel), logger, process.JobId, id.JobKey.String(),
                                    std::move(sessionHostPorter), process.RemoteId);
  }
  std::shared_ptr<session::TokenRefresher> refresher = session::NewContentTokenRefresher(
      logger, cfg ? config::JobDir(cfg->Server, id.AppId, id.JobKey.String()) : std::string(), id.AppId,
      id.AppGuid, id.JobKey.String());
  if (refresher) {
    if (auto s = refresher->Run(jobCtx); !s) {
      logger->Warnf("Failed to start content session token refresher: %v", s.error());
    } else {
      watch.refresher_ = std::move(refresher);
    }
  }
  return watch;
}

Status runStarted(AsynchronousProcessRunner& runner, std::shared_ptr<store::Store> store,
                  std::shared_ptr<const util::crypt::CA> ca, std::shared_ptr<jogger::Logger> logger,
                  std::shared_ptr<hostport::HostPorter> sessionHostPorter, const JobIdentity& id,
                  const launcher::Job& job, bool startInJobContext) {
  auto [jobCtx, cancel] = WithCancel(Context::Background());
  Result<std::shared_ptr<Process>> started = Unexpected(errors::New("not started"));
  if (startInJobContext) {
    // The start reads the job key from the baggage.
    otel::api::Baggage baggage = otel::api::BaggageFromContext(jobCtx);
    baggage["jobKey"] = id.JobKey.String();
    baggage["contentGuid"] = id.AppGuid;
    jobCtx = otel::api::ContextWithBaggage(jobCtx, std::move(baggage));
    started = runner.StartWithContext(jobCtx, logger, id, job, {});
  } else {
    started = runner.Start(logger, id, job, {});
  }
  if (!started) {
    cancel();
    return Unexpected(NewPrestartError(-1, started.error()));
  }
  std::shared_ptr<Process> process = *started;
  SessionWatch watch = WatchSession(store, ca, logger, std::move(sessionHostPorter), id, *process, jobCtx, cancel);
  process->WaitDone();
  watch.End();
  if (auto err = process->Error()) return Unexpected(NewProcessResultError(process->ExitCode(), *err));
  return Ok();
}

}  // namespace halyard::job::runners
