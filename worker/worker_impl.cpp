/*
 * Builds a worker around a launched content process and follows it from starting through running
 * to stopped. newWorker sets up identity, logs and metrics, launches the process through Run and
 * gives the result to a detached task running wait, which moves the state on and answers the
 * callers queued by CreateWaitChannel. Stop does not touch the state: it ends the process, and
 * wait sees the close and records it. Apart from this, the metrics report a zero count to onEmpty,
 * which defers the scheduler's callback.
 */
#include "worker/worker_impl.h"

#include <thread>

#include "config/configuration.h"
#include "logger/debug/regions.h"
#include "otel/api/trace.h"
#include "otel/api/tracer.h"
#include "util/detached.h"
#include "util/encoding.h"
#include "util/fmt.h"
#include "util/random.h"
#include "util/timer_service.h"
#include "util/timefmt.h"
#include "zqlog/logger.h"

namespace halyard::worker {
namespace {

using otel::api::StatusCode;

constexpr Duration kEmptySettle{std::chrono::milliseconds(50)};

std::shared_ptr<otel::api::Tracer> tracer() {
  static auto t = otel::api::GetTracer("halyard/worker");
  return t;
}

void failSpan(otel::api::Span& span, const Error& e) {
  span.RecordError(e);
  span.SetStatus(StatusCode::Error, e.Message());
}

}  // namespace

Result<WorkerId> NewWorkerId() {
  auto bytes = util::CryptoRandomBytes(16);
  if (!bytes) return Unexpected(Errorf("Unable to construct worker ID: %w", bytes.error()));
  std::string b = std::move(*bytes);
  // Byte 6 keeps its low half and gets 4, the UUID version, as its high half: 0xab becomes 0x4b.
  // Byte 8 gets the variant bits 10 on top: 0xff becomes 0xbf.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  return util::HexEncode(b);
}

std::string workerStopped::Message() const {
  return Sprintf("Worker %s has stopped and cannot be used to service requests", WorkerId);
}

Error newWorkerStopped(const WorkerId& id) { return errors::Make<workerStopped>(id); }

Result<std::shared_ptr<workerImpl>> newWorker(const Context& ctx, const std::shared_ptr<metricsParent>& mp,
                            std::shared_ptr<ProcessCreator> processCreator,
                            std::shared_ptr<events::ChannelEmitterFactory> emitterf, const AppSpec& appSpec,
                            emptyWorkerCallback emptycb, stoppedWorkerCallback onStopped) {
  auto [spanCtx, span] = tracer()->Start(ctx, "worker.provision");
  struct ender {
    std::shared_ptr<otel::api::Span> s;
    ~ender() { s->End(); }
  } endSpan{span};
  auto cfg = config::Config();

  auto id = NewWorkerId();
  if (!id) {
    failSpan(*span, id.error());
    return Unexpected(id.error());
  }
  const otel::api::KeyValue idAttr = otel::api::StringAttr("worker.id", *id);
  span->SetAttributes(std::span(&idAttr, 1));
  auto secret = util::CryptoRandomBytes(16);
  if (!secret) {
    failSpan(*span, secret.error());
    return Unexpected(secret.error());
  }

  auto w = std::make_shared<workerImpl>();
  w->latency_ = std::make_shared<latencyMetrics>();
  zqlog::Fields fields = appspec::LogFields(appSpec);
  fields["worker"] = Value(*id);
  auto service = zqlog::DefaultLogger()->WithFields(fields);
  auto log = job::jogger::NewLogger();
  log->AddListener(job::jogger::NewListener(job::jogger::NewWrappedLogger(service),
                                            {std::string(job::jogger::SourceSystem)}));
  log->AddListener(job::jogger::NewListener(w->latency_, {std::string(job::jogger::SourceStdout)}));
  if (appSpec.ProcessLogEnabled) {
    log->AddListener(job::jogger::NewStreamListeners(service));
  } else if (cfg) {
    if (auto content = cfg->ContentLogger(zqlog::DefaultLogger(), fields)) {
      log->AddListener(job::jogger::NewStreamListeners(content));
    }
  }

  w->logger_ = log;
  w->debug_ = zqlog::NewDebugLogger(logger::debug::Worker)->WithFields(fields);
  w->sharedSecret_ = util::HexEncode(*secret);
  w->id_ = *id;
  w->appSpec_ = appSpec;
  w->emptycb_ = std::move(emptycb);
  if (w->emptycb_) w->empty_ = std::make_shared<workerImpl::emptyNotice>();
  // id_ and appSpec_ must be set by now: newWorkerMetrics reads both through EventSource and
  // getAppSpec, and starts its threads at once.
  w->metrics_ = newWorkerMetrics(log, zqlog::NewDebugLogger(logger::debug::WorkerEvents)->WithFields(fields),
                                 w->latency_, w, std::move(emitterf));
  w->metrics_->Aggregate()->feedInto(*mp);
  w->metrics_->Aggregate()->setParent(mp);

  auto rr = Run(spanCtx, log, std::move(processCreator), appSpec, w->sharedSecret_, w->id_, w);
  if (!rr) {
    log->ErrorfCtx(spanCtx, "Failed to start: %s", rr.error().Message());
    failSpan(*span, rr.error());
    // Nothing was launched: let the metrics wind down so that no task stays.
    w->closeEmptyNotice();
    util::Detach([m = w->metrics_] { m->Stop(); });
    return Unexpected(rr.error());
  }
  // wait and Stop read these plain fields without a lock, so they are filled in before the waiting
  // task starts and the worker is returned.
  w->stopFunc_ = rr->StopFunc;
  w->killFunc_ = rr->KillFunc;
  w->closeChannel_ = rr->CloseChannel;
  w->job_ = rr->job;
  // A std::function must be copyable: the run's result goes in shared.
  auto run = std::make_shared<RunResult>(std::move(*rr));
  // The task holds w, so the worker lives at least until wait returns, even if its other owners
  // let go.
  util::Detach([w, run, onStopped = std::move(onStopped)]() mutable { w->wait(std::move(*run), std::move(onStopped)); });
  return w;
}

void workerImpl::wait(RunResult rr, stoppedWorkerCallback onStopped) {
  auto hp = rr.Wait();
  if (!hp) {
    debug_->Debugf("failed to start; informing scheduler, marking as stopped and notifying waiters: %s",
                   hp.error().Message());
    // The scheduler is told before the state changes, so during this callback the worker still
    // counts as starting and CreateWaitChannel still queues; the drain that follows answers such
    // late callers too.
    if (onStopped) onStopped(id_, hp.error());
    for (auto& ch : setWorkerStateForWaiters(workerState::stopped)) ch->TrySend(WorkerResult{shared_from_this(), hp.error()});
    metrics_->Stop();
    closeEmptyNotice();
    return;
  }
  debug_->Debugf("process started; marking as ready and notifying waiters");
  // The address is complete before the state becomes running, so a caller that has seen running,
  // or got its result, reads the final HostPort.
  host_ = hp->first;
  port_ = hp->second;
  hostPort_ = host_ + ":" + std::to_string(port_);
  for (auto& ch : setWorkerStateForWaiters(workerState::running)) ch->TrySend(WorkerResult{shared_from_this(), std::nullopt});
  (void)closeChannel_->Receive();
  debug_->Debugf("process stopped; informing scheduler and marking as stopped");
  if (onStopped) onStopped(id_, std::nullopt);
  setWorkerStateStopped();
  metrics_->Stop();
  closeEmptyNotice();
}

// Changing the state and taking the queue is one step under the lock. Otherwise a caller could see
// starting, queue its channel after the drain and never get an answer.
std::vector<WorkerResultChannel> workerImpl::setWorkerStateForWaiters(workerState state) {
  std::unique_lock lock(workerStateMutex_);
  workerState_ = state;
  return std::exchange(workerWaitChannels_, {});
}

// Leaves the queue alone: the move to running emptied it, and nothing is queued in that state.
void workerImpl::setWorkerStateStopped() {
  std::unique_lock lock(workerStateMutex_);
  if (workerState_.load() != workerState::running) {
    logger_->Warnf("workerState was unexpectedly not \"running\" after process exit");
  }
  workerState_ = workerState::stopped;
}

Result<WorkerResultChannel> workerImpl::CreateWaitChannel() {
  std::unique_lock lock(workerStateMutex_);
  switch (workerState_.load()) {
    case workerState::starting: {
      auto ch = util::MakeChannel<WorkerResult>(1);
      workerWaitChannels_.push_back(ch);
      return ch;
    }
    case workerState::running: {
      auto ch = util::MakeChannel<WorkerResult>(1);
      ch->TrySend(WorkerResult{shared_from_this(), std::nullopt});
      return ch;
    }
    case workerState::stopped:
      break;
  }
  return Unexpected(newWorkerStopped(id_));
}

std::string workerImpl::HostPort() const { return hostPort_; }

bool workerImpl::IsPreloading() const {
  return workerState_.load() == workerState::starting && metrics_->IsPreloading();
}

bool workerImpl::IsRunning() const { return workerState_.load() == workerState::running; }

// The callback runs on the timer service's thread, never in the caller's:
// a release is on a request's path and the callback takes the scheduler's
// lock. Notifications that arrive while one is pending are folded into it.
void workerImpl::onEmpty() {
  // The exchange comes last so that pending is raised only when a timer is really armed. Of two
  // calls 10 ms apart, the first arms it and the second finds true and returns.
  if (!empty_ || empty_->closed.load() || empty_->pending.exchange(true)) return;
  // A short settling pause folds the notifications of a busy worker, whose
  // count touches zero between requests, into one.
  util::Timers().After(kEmptySettle, [notice = empty_, cb = emptycb_, id = id_] {
    // Cleared before the callback, so that a count reaching zero while cb runs arms a new timer
    // and is not lost. The count is not read again here: the worker may have been acquired during
    // the pause, and cb has to allow for that.
    notice->pending.store(false);
    if (!notice->closed.load()) cb(id);
  });
}

void workerImpl::Stop() {
  const Duration delay = appSpec_.SchedOpts.TerminationTimeout.Get();
  if (delay.ns > 0 && stopFunc_) {
    debug_->Debugf("Attempting graceful stop with delay of %s", delay);
    if (Status st = stopFunc_(); !st) {
      if (IsProcessFinished(st.error())) return;
      logger_->Errorf("Error calling stopFunc: %s", st.error().Message());
    }
    // A closed channel ends the wait early: with a delay of 5 s and an exit after 2 s, Stop
    // returns after 2 s without a kill.
    if (closeChannel_->ReceiveFor(delay).status == util::RecvStatus::kTimeout) {
      debug_->Debugf("Termination delay reached");
    } else {
      debug_->Debugf("Worker stopped before termination delay");
      return;
    }
  }
  if (!killFunc_) return;
  debug_->Debugf("Attempting kill");
  // The process may end between the timeout and the kill; that is not logged as an error.
  if (Status st = killFunc_(); !st && !IsProcessFinished(st.error())) {
    logger_->Errorf("Error calling killFunc: %s", st.error().Message());
  }
}

}  // namespace halyard::worker
