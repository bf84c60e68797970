#include "job/native_job.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "job/hostport/hostport.h"
#include "job/internal/native_launch.h"
#include "job/jobutil/jobutil.h"
#include "job/jogger/jogger.h"
#include "job/local_process.h"
#include "job/session/command.h"
#include "job/session/service.h"
#include "otel/api/baggage.h"
#include "project/project.h"
#include "store/jobs.h"
#include "util/close_scope.h"
#include "util/detached.h"
#include "util/exit_status.h"
#include "util/fmt.h"
#include "util/leak_checker.h"
#include "util/nlohmann_json.h"
#include "util/osutils/oom_score.h"
#include "util/ports.h"
#include "util/text_helpers.h"
#include "worker/appspec/breadcrumbs.h"
#include "zqlog/logger.h"

namespace halyard::job {

namespace {

using Clock = std::chrono::system_clock;

std::string nullText(const store::NullInt64& v) { return v.Valid ? std::to_string(v.Int64) : "null"; }
std::string nullText(const store::NullString& v) { return v.Valid ? v.String : "null"; }
std::string nullText(const store::NullTime& v) { return v.Valid ? Sprintf("%d", Clock::to_time_t(v.Time)) : "null"; }

// The row with its field names, for the log lines of failed writes.
std::string rowText(const store::JobRecord& r) {
  return Sprintf(
      "{Id:%d PPid:%s Pid:%d Key:%s RemoteId:%s AppId:%d VariantId:%d BundleId:%d StartTime:%s EndTime:%s "
      "Tag:%s ExitCode:%s Error:%s Status:%d HostName:%s RunAs:%s QueueName:%s}",
      r.Id, nullText(r.PPid), r.Pid, r.Key.String(), nullText(r.RemoteId), r.AppId, r.VariantId.Int64(),
      r.BundleId.Int64(), nullText(r.StartTime), nullText(r.EndTime), r.Tag.Text, nullText(r.ExitCode),
      nullText(r.Error), static_cast<int64_t>(r.Status), nullText(r.HostName), nullText(r.RunAs),
      nullText(r.QueueName));
}

// The session host-porter as the helper's command line asks for it.
class listenAdapter final : public session::ListenHostPorter {
 public:
  explicit listenAdapter(std::shared_ptr<hostport::HostPorter> hp) : hp_(std::move(hp)) {}
  Result<std::pair<std::string, int>> ListenHostPort() const override {
    HY_TRY_ASSIGN(util::HostPort hp, hp_->ListenHostPort());
    return std::pair<std::string, int>{hp.host, hp.port};
  }

 private:
  std::shared_ptr<hostport::HostPorter> hp_;
};

class nativeJob final : public Job {
 public:
  nativeJob(std::shared_ptr<store::Store> store, store::JobRecord record, store::storetypes::JobSecret secret,
            std::unique_ptr<util::LeakChecker> leakChecker, std::string path, Clock::time_point startTime,
            Context jobCtx, CancelFunc jobCtxCancel, std::shared_ptr<zqlog::Logger> logger)
      : store_(std::move(store)),
        record_(std::move(record)),
        secret_(std::move(secret)),
        leakChecker_(std::move(leakChecker)),
        path_(std::move(path)),
        startTime_(startTime),
        jobCtx_(std::move(jobCtx)),
        jobCtxCancel_(std::move(jobCtxCancel)),
        logger_(std::move(logger)) {}

  ~nativeJob() override {
    jobCtxCancel_();
    if (pings_.valid()) pings_.wait();
  }

  int64_t AppId() const override { return record_.AppId; }
  store::storetypes::BundleId BundleId() const override { return record_.BundleId; }
  store::storetypes::VariantId VariantId() const override { return record_.VariantId; }
  store::storetypes::JobKey Key() const override { return record_.Key; }
  jobtag::Tag Tag() const override { return jobtag::Tag(record_.Tag.Text); }
  const store::storetypes::JobSecret& Secret() const { return secret_; }

  int Pid() const override {
    std::lock_guard lock(mu_);
    return static_cast<int>(record_.Pid);
  }
  int PPid() const override {
    std::lock_guard lock(mu_);
    return record_.PPid.Valid ? static_cast<int>(record_.PPid.Int64) : 0;
  }
  Clock::time_point StartTime() const override { return startTime_; }
  Clock::time_point EndTime() const override {
    std::lock_guard lock(mu_);
    return record_.EndTime.Valid ? record_.EndTime.Time : Clock::time_point{};
  }
  ::halyard::Duration Duration() const override {
    const auto end = EndTime();
    if (end == Clock::time_point{} || startTime_ == Clock::time_point{}) return std::chrono::seconds(-1);
    return end - startTime_;
  }
  bool Exited() const override {
    std::lock_guard lock(mu_);
    return waited_ && util::EndedByExit(err_);
  }
  std::optional<::halyard::Error> Error() const override {
    std::lock_guard lock(mu_);
    return err_;
  }
  int ExitCode() const override {
    std::lock_guard lock(mu_);
    return exitCode_;
  }

  Status Signal(int sig) override {
    if (!cmd_) return Unexpected(errors::New("can't signal an unstarted job"));
    return cmd_->Signal(sig);
  }
  Status Stop() override { return Signal(SIGINT); }
  Status Kill() override { return Signal(SIGKILL); }

  Status GetAttachment(nlohmann::json& destination) const override {
    HY_TRY_ASSIGN(destination, jobutil::ReadAttachment(path_));
    return Ok();
  }

  Status Wait() override {
    Status waited = cmd_ ? cmd_->Wait() : Status(Unexpected(errors::New("can't wait for an unstarted job")));
    {
      std::lock_guard lock(mu_);
      waited_ = true;
      if (!waited) err_ = waited.error();
      record_.EndTime = store::NullTime{Clock::now(), true};
      if (waited) {
        record_.ExitCode = store::NullInt64{0, true};
      } else if (auto [code, ok] = util::ExitCodeFromError(waited.error()); ok) {
        record_.ExitCode = store::NullInt64{code, true};
      } else {
        record_.ExitCode = store::NullInt64{};
      }
      if (record_.ExitCode.Valid) exitCode_ = static_cast<int>(record_.ExitCode.Int64);
      storeRow();
    }
    jobCtxCancel_();
    return waited;
  }

  Status Close() override {
    if (leakChecker_) (void)leakChecker_->Close();
    if (cmd_) (void)cmd_->Signal(SIGKILL);
    jobCtx_.Wait();
    {
      std::lock_guard lock(mu_);
      if (record_.Status == store::JobStatus::JobStatusActive) {
        record_.Status = store::JobStatus::JobStatusFinalized;
        storeRow();
      }
    }
    if (pings_.valid()) pings_.wait();
    return Ok();
  }

  // Launch-time wiring.
  void setProcess(std::unique_ptr<LocalProcess> p) { cmd_ = std::move(p); }
  void setPings(std::shared_future<void> f) { pings_ = std::move(f); }
  store::JobRecord& record() { return record_; }
  std::mutex& mutex() const { return mu_; }
  void storeRow() {
    if (auto st = store::UpdateJobRecord(*store_, record_); !st) {
      logger_->Errorf("Unable to update job data in the database (%+v): %s\n", rowText(record_), st.error());
    }
  }

 private:
  std::shared_ptr<store::Store> store_;
  store::JobRecord record_;
  store::storetypes::JobSecret secret_;
  std::unique_ptr<util::LeakChecker> leakChecker_;
  std::string path_;
  std::unique_ptr<LocalProcess> cmd_;
  std::optional<::halyard::Error> err_;
  int exitCode_ = -1;
  bool waited_ = false;
  Clock::time_point startTime_;
  Context jobCtx_;
  CancelFunc jobCtxCancel_;
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_future<void> pings_;
  mutable std::mutex mu_;
};

zqlog::Fields jobLogFields(const internal::LaunchRequest& req) {
  zqlog::Fields f{{"job_key", Value(req.jobKey.String())}};
  if (req.appId != 0) {
    f.emplace("content_id", Value(req.appId));
    f.emplace("content_guid", Value(req.appGUID));
  }
  if (req.bundleId.Int64() != 0) f.emplace("bundle_id", Value(req.bundleId.Int64()));
  if (req.variantId.Int64() != 0) f.emplace("variant_id", Value(req.variantId.Int64()));
  return f;
}

// Every launch shares one port finder, so that two launches never get the
// same port.
util::LocalPortFinder& listenPortFinder() { return util::DefaultPortFinder(); }

struct fdGuard {
  int fd = -1;
  ~fdGuard() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::shared_future<void> runSessionPings(const internal::LaunchContext& lc, const Context& jobCtx,
                                         std::shared_ptr<zqlog::Logger> logger,
                                         std::shared_ptr<hostport::HostPorter> sessionHP, int64_t jobId,
                                         std::string appGUID) {
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> future = done->get_future().share();
  if (!sessionHP) {
    done->set_value();
    return future;
  }
  otel::api::Baggage baggage = otel::api::BaggageFromContext(jobCtx);
  baggage["contentGuid"] = appGUID;
  baggage["jobId"] = std::to_string(jobId);
  Context ctx = otel::api::ContextWithBaggage(jobCtx, std::move(baggage));
  session::Service service(lc.store, lc.ca, lc.settings->PingFrequency, lc.settings->IdleTimeout,
                           std::make_shared<otel::metrics::NoOpMetricsWriter>(),
                           std::make_shared<otel::metrics::NoOpConnCounter>());
  service.InitTimeout = lc.settings->InitTimeout;
  service.UseTLS = lc.settings->SessionTLS;
  // The pings record into the store: they end with the stop signal too.
  auto held = std::make_shared<session::Service>(std::move(service));
  util::Detach([held, ctx, logger = std::move(logger), sessionHP = std::move(sessionHP), jobId, done] {
    auto [pingCtx, endPings] = util::WithStopSignal(ctx);
    (void)held->Run(pingCtx, jogger::NewWrappedLogger(logger), jobId, sessionHP,
                    std::string(hostport::NativeJobRemoteId));
    endPings();
    done->set_value();
  });
  return future;
}

}  // namespace

namespace internal {

Result<std::shared_ptr<Job>> launchNativeJob(const LaunchContext& lc, const LaunchRequest& req) {
  const ManagerSettings& settings = *lc.settings;
  auto logger = lc.logger->WithFields(jobLogFields(req));

  auto scope = util::NewCloseScope([logger](std::string_view format, std::span<const Value> args) {
    logger->Logv(zqlog::Level::Error, format, args);
  });
  scope->AddDirectory(req.jobDir);
  struct releaser {
    std::shared_ptr<util::CloseScope> s;
    ~releaser() { s->Release(); }
  } release{scope};

  HY_TRY(jobutil::WriteAttachment(req.jobDir, *req.attachment));

  Options opts;
  if (req.options) {
    for (const auto& set : *req.options) set(opts);
  }
  const auto startTime = Clock::now();

  store::JobRecord record;
  record.Key = req.jobKey;
  record.Pid = 0;
  record.AppId = req.appId;
  record.VariantId = req.variantId;
  record.BundleId = req.bundleId;
  record.StartTime = store::NullTime{startTime, true};
  record.Tag = store::JobTag{req.tag.String()};
  record.Status = store::JobStatus::JobStatusActive;
  record.HostName = store::NullString{settings.NodeName, true};
  record.RunAs = store::NullString{req.theJob->User, true};
  if (opts.QueuedTime != Clock::time_point{}) record.QueuedTime = store::NullTime{opts.QueuedTime, true};
  if (!opts.QueueName.empty()) record.QueueName = store::NullString{opts.QueueName, true};
  HY_TRY(store::CreateJobRecord(*lc.store, record));

  // The row owns the directory from here; a failed launch below finalizes
  // the row and releases the scope once more, which removes the directory.
  scope->Acquire();
  auto failLaunch = [&](const Error& err) {
    record.EndTime = store::NullTime{Clock::now(), true};
    record.Status = store::JobStatus::JobStatusFinalized;
    record.Error = store::NullString{err.Message(), true};
    if (auto st = store::UpdateJobRecord(*lc.store, record); !st) {
      logger->Errorf("Unable to update job data in the database (%+v): %s\n", rowText(record), st.error());
    }
    scope->Release();
    return Unexpected(err);
  };

  auto channel = NewPidChannel(settings.SessionPayloadKey, req.jobDir);
  if (!channel) return failLaunch(channel.error());
  fdGuard serverEnd{channel->serverEnd};
  fdGuard helperEnd{channel->helperEnd};

  auto sessionHP = hostport::NewLocalHostPorter(listenPortFinder());
  listenAdapter listen(sessionHP);

  const auto breadcrumbs = worker::appspec::NewBreadcrumbsFromFields(req.appGUID, req.appId, req.bundleId,
                                                                     req.variantId, req.jobKey);
  const std::string runtimeDir = settings.InstallRoot.empty() ? project::ProjectRoot() : settings.InstallRoot;
  auto prefix = session::CommandPrefix(Context::Background(), settings.Applications, breadcrumbs, {}, runtimeDir,
                                       req.jobDirMounted, &listen, true, session::NoopProxyConfigurator(), Clock::now());
  if (!prefix) return failLaunch(Errorf("could not construct session arguments: %w", prefix.error()));

  const std::vector<std::string> jobArgs = req.theJob->Args.value_or(std::vector<std::string>{});
  auto [args, at] = util::InjectArgsAt(jobArgs, *prefix, kSessionPlaceholder);
  if (!at) return failLaunch(errors::New("could not inject session arguments"));

  lc.debugLogger->Debugf("running command %s with arguments %v", req.theJob->Command, args);

  LocalCommand command;
  command.cmd.path = req.theJob->Command;
  command.cmd.args.push_back(req.theJob->Command);
  command.cmd.args.insert(command.cmd.args.end(), args.begin(), args.end());
  command.cmd.env = req.theJob->Environment.ToStringPairs();
  command.cmd.dir = req.theJob->WorkingDirectory;
  command.stdinText = req.theJob->Stdin;
  command.stdout = req.stdout;
  command.stderr = req.stderr;
  command.fd3 = helperEnd.fd;

  auto [jobCtx, jobCtxCancel] = WithCancel(Context::Background());
  auto leakChecker = util::NewLeakChecker();

  auto started = StartLocalProcess(std::move(command));
  if (!started) {
    (void)leakChecker->Close();
    jobCtxCancel();
    return failLaunch(started.error());
  }
  helperEnd.reset();
  LocalProcess* proc = started->get();
  auto job = std::make_shared<nativeJob>(lc.store, record, req.jobSecret, std::move(leakChecker), req.jobDir,
                                         startTime, jobCtx, jobCtxCancel, logger);
  job->setProcess(std::move(*started));

  auto logError = [&](std::string_view format, const Error& arg) { logger->Errorf(format, arg); };
  auto pid = AwaitContentPid(serverEnd.fd, settings.PidWait, proc->Pid());
  serverEnd.reset();
  if (pid) {
    std::lock_guard lock(job->mutex());
    job->record().PPid = store::NullInt64{proc->Pid(), true};
    job->record().Pid = *pid;
    if (auto st = store::UpdateJobRecord(*lc.store, job->record()); !st) {
      TerminateIncompleteLaunch(*proc, Errorf("Unable to record session process identifiers: %s", st.error()),
                                logError);
    }
  } else {
    TerminateIncompleteLaunch(*proc, pid.error(), logError);
  }

  const int contentPid = job->Pid();
  if (contentPid != 0) {
    if (auto st = util::osutils::WriteProcessOOMScoreAdj(contentPid, settings.OOMScoreAdj); !st) {
      logger->Warnf("Unable to set oom_score_adj=%d for content process %d: %s", settings.OOMScoreAdj, contentPid,
                    st.error());
    }
  }

  job->setPings(runSessionPings(lc, jobCtx, logger, sessionHP, record.Id, req.appGUID));
  return std::shared_ptr<Job>(job);
}

}  // namespace internal

}  // namespace halyard::job
