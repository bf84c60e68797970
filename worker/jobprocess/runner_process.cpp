/*
 * Runs content as a job started through a runner and shows it to the worker as one object whose
 * end is signalled by a closing channel. The factory hands every process the same store, CA and
 * runner, plus the two host porters of that job. Start copies the ids and callbacks of the
 * runner's process, then leaves a detached task waiting for the outcome, which it stores under the
 * mutex before it closes the channel. Start has to succeed before stopping, killing, address
 * lookups or session pings are used, since those read what it stored.
 */
#include "worker/jobprocess/runner_process.h"

#include <thread>

#include "config/accessors.h"
#include "config/configuration.h"
#include "job/session/service.h"
#include "job/session/token_refresher.h"
#include "otel/api/baggage.h"
#include "otel/metrics/job.h"
#include "otel/metrics/process.h"
#include "util/detached.h"
#include "util/fmt.h"

namespace halyard::worker {
namespace {

// Has to be owned by a shared_ptr, as the factory's make_shared arranges: Start calls
// shared_from_this for both the watch and its own return value.
class runnerProcess final : public StartableProcess, public std::enable_shared_from_this<runnerProcess> {
 public:
  runnerProcess(std::shared_ptr<store::Store> store, std::shared_ptr<const util::crypt::CA> ca,
                std::shared_ptr<job::runners::ProcessRunner> runner,
                std::shared_ptr<job::hostport::HostPorter> serverHostPorter,
                std::shared_ptr<job::hostport::HostPorter> sessionHostPorter)
      : closeChannel_(util::MakeChannel<bool>()),
        store_(std::move(store)),
        ca_(std::move(ca)),
        runner_(std::move(runner)),
        serverHostPorter_(std::move(serverHostPorter)),
        sessionHostPorter_(std::move(sessionHostPorter)) {}

  Result<std::shared_ptr<Process>> Start(const Context& ctx, std::shared_ptr<job::jogger::Logger> logger,
                                         int64_t appId, const std::string& appGuid,
                                         store::storetypes::VariantId variantId,
                                         store::storetypes::BundleId bundleId, JobKey jobKey, JobSecret jobSecret,
                                         job::jobtag::Tag jobTag,
                                         const launcher::Job& jobIn) override {
    auto cfg = config::Config();
    job::runners::JobIdentity id;
    id.AppId = appId;
    id.AppGuid = appGuid;
    id.BundleId = bundleId;
    id.VariantId = variantId;
    id.SharedGroup = cfg->Applications.SharedRunAsUnixGroup;
    id.JobKey = jobKey;
    id.Tag = jobTag;
    // A failed start returns here, before the count goes up and before any field is set, so there
    // is no watch and nothing to take back.
    HY_TRY_ASSIGN(auto proc, runner_->StartWithContext(ctx, std::move(logger), id, jobIn, {}));
    otel::metrics::ProcessAdd(ctx, 1, jobTag.String());
    jobId_ = proc->JobId;
    launcherJobId_ = proc->RemoteId;
    processId_ = proc->ProcessId;
    // Both callbacks hold the runner's process, so stopping or killing still reaches it after the
    // watch has finished.
    stopFunc_ = [proc] { return proc->Stop(); };
    killFunc_ = [proc] { return proc->Kill(); };
    // These fields are written without the lock, so they must be complete before the watch is
    // detached and the process is returned.
    jobKey_ = jobKey;
    jobSecret_ = jobSecret;
    appId_ = appId;
    appGuid_ = appGuid;
    // The watch holds the process so the outcome has somewhere to go even
    // after the caller has dropped it.
    util::Detach([self = shared_from_this(), proc, ctx, tag = jobTag.String()] {
      // Blocks the detached task, not the caller of Start, until the job has ended.
      proc->WaitDone();
      {
        // The inner block releases the lock before the channel closes. Storing the outcome first
        // means that whoever wakes on the close reads the final error and exit code rather than
        // the initial ones.
        std::lock_guard lock(self->mu_);
        self->err_ = proc->Error();
        self->exitCode_ = proc->ExitCode();
      }
      // Uses the same tag as the increment, so the two cancel out: 1 while the job runs, 0 after
      // it. It comes before the close, so the count is already down for whoever sees the channel
      // closed.
      otel::metrics::ProcessAdd(ctx, -1, tag);
      self->closeChannel_->Close();
    });
    return std::shared_ptr<Process>(shared_from_this());
  }

  // Nothing is ever sent on this channel; closing it is the whole signal.
  SignalChannel CloseChannel() override { return closeChannel_; }
  // Empty while the job runs as well as after an end without error, so wait for the close before
  // reading it as a result.
  std::optional<Error> GetError() override {
    std::lock_guard lock(mu_);
    return err_;
  }
  // Reads 0 until the watch has stored the real code, so 0 means success only once the channel is
  // closed.
  int ExitCode() override {
    std::lock_guard lock(mu_);
    return exitCode_;
  }
  // Makes a new porter on each call that ties the job's remote id to the shared server porter, so
  // the caller can dial with a deadline alone.
  std::shared_ptr<job::hostport::ConfiguredHostPorter> GetServerHostPorter() override {
    return job::hostport::NewRemoteIdHostPorter(launcherJobId_, serverHostPorter_);
  }
  JobKey GetJobKey() override { return jobKey_; }
  JobSecret GetJobSecret() override { return jobSecret_; }
  Status Kill() override { return killFunc_(); }
  int ProcID() override { return processId_; }
  Status Stop() override { return stopFunc_(); }

  Status RunSessionPings(const Context& ctx, CancelFunc cancel, std::shared_ptr<job::jogger::Logger> logger,
                         std::shared_ptr<instrumentation::appmetrics::MetricsWriter> metricsWriter,
                         std::shared_ptr<instrumentation::appmetrics::ConnCounter> counter) override {
    // Without a session porter there are no pings and no token refresher either, and cancel is
    // left uncalled.
    if (!sessionHostPorter_) return Ok();
    auto baggage = otel::api::BaggageFromContext(ctx);
    // Adds the content and job ids to the baggage already in the context; the ping service and the
    // refresher both run under the result.
    baggage["contentGuid"] = appGuid_;
    baggage["jobId"] = std::to_string(jobId_);
    Context pingCtx = otel::api::ContextWithBaggage(ctx, std::move(baggage));

    auto cfg = config::Config();
    // A null metrics writer or counter is replaced by one that does nothing, so the service is
    // given an object in both places.
    job::session::Service service(store_, ca_, cfg->Applications.RuntimeSessionPingFrequency.Get(),
                                  cfg->Applications.ContentSessionUnavailableTimeout.Get(),
                                  metricsWriter ? std::move(metricsWriter)
                                                : std::make_shared<otel::metrics::NoOpMetricsWriter>(),
                                  counter ? std::move(counter) : std::make_shared<otel::metrics::NoOpConnCounter>());
    service.InitTimeout = cfg->Applications.RuntimeSessionInitTimeout.Get();
    service.UseTLS = cfg->Applications.ContentSessionTLS;
    (void)service.RunAsync(pingCtx, std::move(cancel), logger, jobId_, jobKey_.String(), sessionHostPorter_,
                           launcherJobId_);

    std::shared_ptr<job::session::TokenRefresher> refresher = job::session::NewContentTokenRefresher(
        logger, config::JobDir(cfg->Server, appId_, jobKey_.String()), appId_, appGuid_, jobKey_.String());
    // A null refresher means there are no tokens to keep fresh, and the pings go on without it.
    if (refresher) {
      // Its tokens are signed with the store's keys: it ends with the stop
      // signal too.
      auto [refreshCtx, endRefresh] = util::WithStopSignal(pingCtx);
      // A refresher that fails to start costs only a warning: its context is ended, the pings keep
      // running and the caller still gets Ok.
      if (auto st = refresher->Run(refreshCtx); !st) {
        endRefresh();
        logger->Warnf("Failed to start content session token refresher: %v", st.error());
      } else {
        // The refresher's task ends with the context; its owner waits for
        // that rather than the process.
        util::Detach([refresher, refreshCtx, endRefresh] {
          // The captured pointer keeps the refresher alive until its context ends, which would
          // otherwise be dropped when this method returns.
          refreshCtx.Wait();
          endRefresh();
        });
      }
    }
    return Ok();
  }

 private:
  SignalChannel closeChannel_;
  // Guards err_ and exitCode_, the two fields that the watch writes while other threads may read
  // them.
  std::mutex mu_;
  std::optional<Error> err_;
  int exitCode_ = 0;
  int64_t jobId_ = 0;
  JobKey jobKey_;
  JobSecret jobSecret_;
  // The runner's own name for the job, used to find its address; jobId_ is the numeric id that
  // goes into the baggage.
  std::string launcherJobId_;
  int processId_ = 0;
  int64_t appId_ = 0;
  std::string appGuid_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<const util::crypt::CA> ca_;
  std::shared_ptr<job::runners::ProcessRunner> runner_;
  std::shared_ptr<job::hostport::HostPorter> serverHostPorter_;
  std::shared_ptr<job::hostport::HostPorter> sessionHostPorter_;
  // Empty until Start succeeds, like killFunc_; calling an empty std::function throws
  // std::bad_function_call.
  std::function<Status()> stopFunc_;
  std::function<Status()> killFunc_;
};

// Holds what all processes share, while the host porters differ from job to job and come in with
// NewProcess.
class runnerProcessFactory final : public ProcessFactory {
 public:
  runnerProcessFactory(std::shared_ptr<store::Store> store, std::shared_ptr<const util::crypt::CA> ca,
                       std::shared_ptr<job::runners::ProcessRunner> runner)
      : store_(std::move(store)), ca_(std::move(ca)), runner_(std::move(runner)) {}
  std::shared_ptr<StartableProcess> NewProcess(std::shared_ptr<job::hostport::HostPorter> serverHostPorter,
                                               std::shared_ptr<job::hostport::HostPorter> sessionHostPorter) override {
    return std::make_shared<runnerProcess>(store_, ca_, runner_, std::move(serverHostPorter),
                                           std::move(sessionHostPorter));
  }

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<const util::crypt::CA> ca_;
  std::shared_ptr<job::runners::ProcessRunner> runner_;
};

}  // namespace

std::shared_ptr<ProcessFactory> NewRunnerProcessFactory(std::shared_ptr<store::Store> store,
                                                        std::shared_ptr<const util::crypt::CA> ca,
                                                        std::shared_ptr<job::runners::ProcessRunner> runner) {
  return std::make_shared<runnerProcessFactory>(std::move(store), std::move(ca), std::move(runner));
}

}  // namespace halyard::worker
