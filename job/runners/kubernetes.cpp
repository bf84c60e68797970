/*
 * Runs jobs as Kubernetes Jobs and keeps their database rows in step with the cluster. Starting a
 * job writes its row, creates the Job and Service, records the Job's name as the remote id and
 * then leaves the waiting to a detached task, which feeds the pod, follows its log and completes
 * the row. That remote id is what later ties the row to the cluster: the stopper deletes the Job
 * by it. Runners, stopper and host-porters share one Kubernetes context and hold no state about
 * each other.
 */
#include "job/runners/kubernetes.h"

#include <signal.h>

#include <future>
#include <thread>

#include "config/configuration.h"
#include "job/runners/errors.h"
#include "kubernetes/context.h"
#include "kubernetes/errors.h"
#include "kubernetes/resources.h"
#include "kubernetes/waits.h"
#include "launcher/wait.h"
#include "store/jobs.h"
#include "store/store.h"
#include "util/detached.h"
#include "zqlog/debug_logger.h"

namespace halyard::job::runners {

namespace {

// Bounds the delete request in Stop, which is given no context of its own and would otherwise have
// no limit on its wait.
constexpr std::chrono::seconds kStopTimeout{30};

// The helper reads its payload key from its standard input when told so;
// the key then travels in the attachment and in no object or log.
bool keyOnStdin(const launcher::Job& job) {
  if (!job.Args) return false;
  const auto& a = *job.Args;
  // Comparing i + 1 with the size covers an empty list and a flag in last place, where size() - 1
  // would wrap around on an empty list. The arguments "-key-fd", "0" match at i = 0; a lone
  // "-key-fd" or the single argument "-key-fd=0" does not.
  for (size_t i = 0; i + 1 < a.size(); i++) {
    if (a[i] == "-key-fd" && a[i + 1] == "0") return true;
  }
  return false;
}

// A failure is only logged, since the caller already has the error that led here to return.
void deleteUntracked(jogger::Logger& logger, const Context& ctx, const kubernetes::Context& k8s, const std::string& name) {
  if (auto d = k8s.Client->DeleteJob(ctx, name, "Background"); !d) {
    logger.ErrorfCtx(ctx, "Unable to delete kubernetes job %s whose name could not be recorded: %s", name, d.error());
  }
}

// How long a finished pod's log may take to reach its end.
constexpr std::chrono::seconds kLogDrain{5};

// Until the pod runs, its input, its log followed in a task of its own,
// then until it ends.
Result<kubernetes::Object> waitForJob(std::shared_ptr<jogger::Logger> logger, const Context& ctx,
                                      std::shared_ptr<const kubernetes::Context> k8s, const kubernetes::Object& job,
                                      const std::string& stdinText) {
  // The input can be attached only to a running container, so this wait comes first. Its result
  // also gives the pod's name, which the later steps use.
  auto running = kubernetes::WaitForJobPodCondition(ctx, *k8s, job, {"Running"});
  if (!running) return Unexpected(Errorf("failed while waiting for pod to start: %w", running.error()));
  const std::string pod = kubernetes::Name(*running);
  if (auto s = kubernetes::WriteContentPodStdin(ctx, *k8s, pod, stdinText); !s) {
    return Unexpected(Errorf("failed to write job data to content pod stdin: %w", s.error()));
  }
  // Shared with the task because the task may outlive this call: when the drain below gives up,
  // the promise must still be there for set_value. A future taken from a promise, unlike one from
  // std::async, does not block when it is destroyed.
  auto traced = std::make_shared<std::promise<void>>();
  std::future<void> tracedAll = traced->get_future();
  // Captures are copies for the same reason. The follow starts before the wait for the end so that
  // output reaches the log while the job runs.
  util::Detach([logger, ctx, k8s, pod, traced] {
    auto tracer = launcher::NewLineJobOutputTracer([logger](const launcher::JobOutput& o) {
      logger->Output(o.OutputType == "stderr" ? jogger::SourceStderr : jogger::SourceStdout, o.Output);
    });
    (void)kubernetes::TracePodLogs(ctx, *k8s, pod, *tracer);
    // An unfinished last line is delivered too.
    tracer->Close();
    // Comes after Close, so a ready future means that the unfinished last line has been delivered
    // too.
    traced->set_value();
  });
  // The pod that ran, by name: one deleted before this wait began ends it too.
  auto finished = kubernetes::WaitForPodToFinish(ctx, *k8s, job, pod);
  // Returns without draining; the caller then ends the context that the log follow runs under.
  if (!finished) return Unexpected(Errorf("failed while waiting for job pod to complete: %w", finished.error()));
  // The pod's log ends with it: its last lines reach the job's log before
  // the job completes, unless the cluster holds the stream open.
  (void)tracedAll.wait_for(kLogDrain);
  // If the log ends one second after the pod, this is reached after that second. If the stream
  // stays open, it is reached after five, and the task goes on until the caller ends the context.
  return finished;
}

// A wait the process's stop signal cut short (its caches stop with it, too):
// the pod may still run, so the row is left as it is for the next start's
// finalizer, which deletes the Job. Only the Process ends, so that nothing
// waits for it any longer.
bool leftAtShutdown(jogger::Logger& logger, Process& process, const JobIdentity& id,
                    const std::optional<Error>& waitErr, int exitCode) {
  // All three conditions are needed. A wait canceled because the starter's own context ended, with
  // no stop signal, is not left over but completed as a failed job.
  if (!waitErr || !errors::Is(*waitErr, ErrCanceled) || !util::StopSignal().Done()) return false;
  logger.Infof("Stopped waiting for job %d-%s as the server stops; the next start finalizes it", id.AppId,
               id.JobKey.String());
  process.finish(waitErr, exitCode, std::chrono::system_clock::now());
  return true;
}

// Holds nothing about a single job; what belongs to one lives in the Process and in the detached
// task, so one runner can start many.
class kubernetesRunner final : public ProcessRunner {
 public:
  kubernetesRunner(std::shared_ptr<store::Store> store, std::shared_ptr<util::crypt::CA> ca,
                   std::shared_ptr<const kubernetes::Context> k8s)
      : store_(std::move(store)), ca_(std::move(ca)), k8s_(std::move(k8s)) {}

  Status Run(std::shared_ptr<jogger::Logger> logger, std::shared_ptr<hostport::HostPorter> sessionHostPorter,
             const JobIdentity& id, const launcher::Job& job) override {
    return runStarted(*this, store_, ca_, std::move(logger), std::move(sessionHostPorter), id, job,
                      /*startInJobContext=*/true);
  }

  Result<std::shared_ptr<Process>> Start(std::shared_ptr<jogger::Logger> logger, const JobIdentity& id,
                                         const launcher::Job& job, const std::vector<jobopt::Option>& options) override {
    // The background context has no deadline and is never canceled, so the wait for such a job
    // ends with the pod, with an error or with the stop signal.
    return StartWithContext(Context::Background(), std::move(logger), id, job, options);
  }

  Result<std::shared_ptr<Process>> StartWithContext(const Context& ctx, std::shared_ptr<jogger::Logger> logger,
                                                    const JobIdentity& id, const launcher::Job& job,
                                                    const std::vector<jobopt::Option>& options) override;

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<util::crypt::CA> ca_;
  std::shared_ptr<const kubernetes::Context> k8s_;
};

// Returns once the Job exists and its name is recorded, without waiting for the pod. A pod that
// never starts or fails later therefore shows through the returned Process and the row, not
// through this result.
Result<std::shared_ptr<Process>> kubernetesRunner::StartWithContext(const Context& ctx, std::shared_ptr<jogger::Logger> logger,
                                                                    const JobIdentity& id, const launcher::Job& job,
                                                                    const std::vector<jobopt::Option>& options) {
  // Read before anything is written, so a missing configuration leaves neither a row nor a Job
  // behind.
  auto cfg = config::Config();
  if (!cfg) return Unexpected(errors::New("no configuration"));
  const jobopt::Options opts = jobopt::Apply(options);
  auto row = std::make_shared<store::JobRecord>(newJobRecord(id, job, opts, true));
  // The row comes before the Job, so a failure here leaves nothing running in the cluster that no
  // row knows of.
  HY_TRY(store::CreateJobRecord(*store_, *row));

  auto created = kubernetes::CreateJobAndService(ctx, *k8s_, id.SharedGroup, job);
  if (!created) {
    row->Status = store::JobStatus::JobStatusFinished;
    // Only logged, so that the caller gets the creation error, which is the cause.
    if (auto s = store::UpdateJobRecord(*store_, *row); !s) logger->Errorf("Failed to update job status: %s", s.error());
    return Unexpected(created.error());
  }
  const kubernetes::Object k8sJob = created->Job;
  const std::string remoteId = kubernetes::Name(k8sJob);
  // From here on the Job can be found from its row. Until this update is stored, the stopper
  // refuses the row for want of a remote id.
  row->RemoteId = store::NullString{remoteId, true};
  if (auto s = store::UpdateJobRecord(*store_, *row); !s) {
    // Nobody would track or stop this Job: it goes, and its row is closed.
    deleteUntracked(*logger, ctx, *k8s_, remoteId);
    // Cleared so that the closed row no longer names a Job that was just deleted.
    row->RemoteId = store::NullString{};
    row->Status = store::JobStatus::JobStatusFinalized;
    row->EndTime = store::NullTime{std::chrono::system_clock::now(), true};
    row->Error = store::NullString{s.error().Message(), true};
    if (auto f = store::UpdateJobRecord(*store_, *row); !f) {
      logger->ErrorfCtx(ctx, "Unable to record the failed start of job %d-%s: %s", id.AppId, id.JobKey.String(), f.error());
    }
    // The error of the first update is returned; one from closing the row is only logged.
    return Unexpected(s.error());
  }

  // A local copy lets the closures hold the Kubernetes context itself instead of the runner, which
  // may be gone while the job still runs.
  auto k8s = k8s_;
  auto signal = [ctx, k8s, k8sJob](int sig) -> Status { return kubernetes::SendJobPodSignal(ctx, *k8s, k8sJob, sig); };
  auto process = std::make_shared<Process>(
      row->Id, 0, remoteId, row->StartTime.Time, [signal] { return signal(SIGINT); }, [signal] { return signal(SIGTERM); });
  emitJobStartEvent(ctx, *logger, id.AppGuid, id.JobKey, id.Tag);
  // The key goes directly in front of the input with nothing added between them: a key KEY and the
  // input {} are sent as KEY{}. It is put together here, so the task does not depend on the
  // configuration later.
  const std::string stdinText = keyOnStdin(job) ? cfg->SessionPayloadKey() + job.Stdin : job.Stdin;
  // The task outlives this call, so it takes everything by value or shared pointer, the row
  // included.
  util::Detach([ctx, logger, store = store_, process, row, id, k8s, k8sJob, stdinText] {
    // The log follow shares the wait's context; both end with the stop
    // signal too.
    auto [waitCtx, endWait] = util::WithStopSignal(ctx);
    // Ends the context on each way out of the task, the early return at shutdown included. This
    // also stops a log follow that outlasted its drain. It refers to endWait, which is declared
    // first and so is destroyed after it.
    struct ender {
      CancelFunc& end;
      ~ender() { end(); }
    } endsWait{endWait};
    auto pod = waitForJob(logger, waitCtx, k8s, k8sJob, stdinText);
    std::optional<Error> waitErr;
    std::optional<kubernetes::Object> finished;
    Status result = Ok();
    if (pod) {
      finished = std::move(*pod);
    } else {
      waitErr = pod.error();
      result = Unexpected(pod.error());
    }
    // Gives the exit code and whether one is known. It is called after a failed wait too, with no
    // pod and the error as the result.
    const auto code = kubernetes::GetExitCode(finished, result);
    // Must come before completeJob, which would otherwise close the row of a job whose pod may
    // still be running.
    if (leftAtShutdown(*logger, *process, id, waitErr, code.first)) return;
    // A known code 3 after a good wait becomes KubernetesExecutionError, while a known 0 or an
    // unknown code adds no error. An error from the wait itself is kept, as it says more.
    if (!waitErr && code.second && code.first != 0) waitErr = KubernetesExecutionError;
    completeJob(ctx, logger, store, *process, *row, id, waitErr, code, -1, {});
  });
  return process;
}

// Hands the same Kubernetes context to each runner it makes; the debug logger and the pass getter
// are not used by this back end.
class kubernetesProcessRunnerFactory final : public ProcessRunnerFactory {
 public:
  explicit kubernetesProcessRunnerFactory(std::shared_ptr<const kubernetes::Context> k8s) : k8s_(std::move(k8s)) {}
  std::shared_ptr<ProcessRunner> NewProcessRunner(std::shared_ptr<zqlog::DebugLogger>, std::shared_ptr<store::Store> store,
                                                  std::shared_ptr<util::crypt::CA> ca,
                                                  std::shared_ptr<auth::passcache::PassGetter>) override {
    return NewKubernetesRunner(std::move(store), std::move(ca), k8s_);
  }

 private:
  std::shared_ptr<const kubernetes::Context> k8s_;
};

class kubernetesStopper final : public Stopper {
 public:
  explicit kubernetesStopper(std::shared_ptr<const kubernetes::Context> k8s) : k8s_(std::move(k8s)) {}
  Status Stop(const zqlog::DebugLogger& debugLogger, const store::JobRecord& record) override {
    // A row has no remote id between its creation and the recording of the Job's name, and again
    // after a failed start. Without a name there is nothing to delete, so this is an error and not
    // a success.
    if (!record.RemoteId.Valid || record.RemoteId.String.empty()) {
      return Unexpected(errors::New("cannot stop kubernetes job without remote id"));
    }
    const std::string name = record.RemoteId.String;
    debugLogger.Debugf("Stopping kubernetes job %s", name);
    auto [ctx, cancel] = WithTimeout(Context::Background(), kStopTimeout);
    Status deleted = k8s_->Client->DeleteJob(ctx, name, "Background");
    // The result is already in hand, so this only releases the timeout.
    cancel();
    // Makes stopping repeatable: a second Stop, or one after the Job was removed by other means,
    // succeeds. Other failures, the timeout included, go back to the caller.
    if (!deleted && kubernetes::IsNotFound(deleted.error())) {
      debugLogger.Debugf("Kubernetes job %s was not found so it is considered stopped", name);
      return Ok();
    }
    return deleted;
  }

 private:
  std::shared_ptr<const kubernetes::Context> k8s_;
};

// Serves the two sides of one endpoint: the job is told the address to listen on, while the server
// dials the one found through the job's Service.
class kubernetesServiceHostPorter final : public hostport::HostPorter {
 public:
  kubernetesServiceHostPorter(std::shared_ptr<const kubernetes::Context> k8s, std::string listenHost, int listenPort)
      : k8s_(std::move(k8s)), listenHost_(std::move(listenHost)), listenPort_(listenPort) {}
  Result<util::HostPort> DialHostPort(std::string_view remoteId, hostport::Deadline deadline) override {
    // The caller's deadline bounds the whole wait for the Service, so a job that never becomes
    // ready gives an error and not an endless wait.
    auto [ctx, cancel] = WithDeadline(Context::Background(), deadline);
    auto hp = kubernetes::WaitForJobService(ctx, *k8s_, std::string(remoteId), listenPort_);
    cancel();
    if (!hp) return Unexpected(hp.error());
    return util::HostPort{hp->first, hp->second};
  }
  // Answers from the stored values without asking the cluster, so it works before the Job exists.
  Result<util::HostPort> ListenHostPort() override { return util::HostPort{listenHost_, listenPort_}; }

 private:
  std::shared_ptr<const kubernetes::Context> k8s_;
  std::string listenHost_;
  int listenPort_;
};

class kubernetesHostPorterFactory final : public hostport::HostPorterFactory {
 public:
  explicit kubernetesHostPorterFactory(std::shared_ptr<const kubernetes::Context> k8s) : k8s_(std::move(k8s)) {}
  bool Kubernetes() const override { return true; }
  bool Native() const override { return false; }
  std::shared_ptr<hostport::HostPorter> NewHostPorter(std::string_view listenHost, int listenPort,
                                                      const std::shared_ptr<util::LocalPortFinder>&) override {
    // The port finder is ignored: it looks for ports on this host, and the job listens inside its
    // pod. The host is copied into a string because the view may not last as long as the
    // host-porter.
    return std::make_shared<kubernetesServiceHostPorter>(k8s_, std::string(listenHost), listenPort);
  }

 private:
  std::shared_ptr<const kubernetes::Context> k8s_;
};

class kubernetesRunnerConfig final : public Config {
 public:
  explicit kubernetesRunnerConfig(const config::KubernetesConfig& k) : k_(k) {}
  std::string Cluster() const override { return "Kubernetes"; }
  std::string GetDataDir() const override { return k_.DataDir; }
  std::string GetDataDirNFSHost() const override { return k_.DataDirNFSHost; }
  std::string GetDataDirPVCName() const override { return k_.DataDirPVCName; }
  std::map<std::string, std::string> InteractiveContentAnnotations() const override {
    // An unset map reads as no annotations.
    return k_.interactiveContentAnnotationsMap.value_or(std::map<std::string, std::string>{});
  }
  std::map<std::string, std::string> RenderedContentAnnotations() const override {
    return k_.renderedContentAnnotationsMap.value_or(std::map<std::string, std::string>{});
  }

 private:
  // A copy, so the section passed in need not outlive this object.
  config::KubernetesConfig k_;
};

}  // namespace

std::shared_ptr<ProcessRunner> NewKubernetesRunner(std::shared_ptr<store::Store> store, std::shared_ptr<util::crypt::CA> ca,
                                                   std::shared_ptr<const kubernetes::Context> k8s) {
  return std::make_shared<kubernetesRunner>(std::move(store), std::move(ca), std::move(k8s));
}

std::shared_ptr<ProcessRunnerFactory> NewKubernetesProcessRunnerFactory(std::shared_ptr<const kubernetes::Context> k8s) {
  return std::make_shared<kubernetesProcessRunnerFactory>(std::move(k8s));
}

std::shared_ptr<Stopper> NewKubernetesStopper(std::shared_ptr<const kubernetes::Context> k8s) {
  return std::make_shared<kubernetesStopper>(std::move(k8s));
}

std::shared_ptr<hostport::HostPorterFactory> NewKubernetesHostPorterFactory(std::shared_ptr<const kubernetes::Context> k8s) {
  return std::make_shared<kubernetesHostPorterFactory>(std::move(k8s));
}

std::shared_ptr<Config> NewKubernetesRunnerConfig(const config::KubernetesConfig& section) {
  return std::make_shared<kubernetesRunnerConfig>(section);
}

}  // namespace halyard::job::runners
