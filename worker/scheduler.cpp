/*
 * Keeps the table of workers for one app spec and decides from worker and connection counts which
 * worker takes a connection, when another process starts and when one is retired. GetRunningWorker
 * tries a quick pick under the shared lock; GetWorker does the whole job under the exclusive one.
 * Workers report back through OnWorkerEmpty, which sets an idle countdown that may retire them,
 * and OnWorkerStopped, which drops them from the table. The table, countdowns, forwards and
 * settings are guarded by safetyLock_, with pickLock_ ordering the picks that share it. init must
 * run before the first worker starts, since workers are given metrics_.
 */
#include "worker/scheduler.h"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "cerrors/cerrors.h"
#include "config/configuration.h"
#include "logger/debug/regions.h"
#include "otel/api/trace.h"
#include "otel/api/tracer.h"
#include "otel/rejection/rejection.h"
#include "util/detached.h"
#include "util/fmt.h"
#include "util/recent_keys.h"
#include "worker/spin_lock.h"
#include "worker/worker_impl.h"
#include "zqlog/logger.h"

namespace halyard::worker {
namespace {

// Key of workerForward_: the worker that was asked for plus the client that asked, so two clients
// naming the same lost worker can be forwarded to different ones. The defaulted comparison
// supplies the order std::map needs.
struct clientWorker {
  WorkerId workerId;
  std::string clientId;
  friend auto operator<=>(const clientWorker&, const clientWorker&) = default;
};

// The tuple holds references into c, so it must not outlive it. A scheduling field missing from
// this list would not count as a change, and UpdateScheduling would ignore an update to it.
auto schedTie(const config::SchedulerConfig& c) {
  return std::tie(c.MaxProcesses, c.MinProcesses, c.MaxConnsPerProcess, c.LoadFactor, c.InitTimeout, c.IdleTimeout,
                  c.TerminationTimeout, c.MinProcessesLimit, c.MaxProcessesLimit, c.ConnectionTimeout, c.ReadTimeout,
                  c.MemoryRequest, c.MemoryLimit, c.CPURequest, c.CPULimit, c.MaxMemoryRequest, c.MaxMemoryLimit,
                  c.MaxCPURequest, c.MaxCPULimit, c.AMDGPULimit, c.MaxAMDGPULimit, c.NvidiaGPULimit,
                  c.MaxNvidiaGPULimit);
}

bool sameSchedOpts(const config::SchedulerConfig& a, const config::SchedulerConfig& b) {
  return schedTie(a) == schedTie(b);
}

// Forwarding counts as enabled when no configuration is available.
bool forwardWorkers() {
  auto cfg = config::Config();
  return cfg ? cfg->Server.ForwardWorkers : true;
}

// The scheduler's lock. A pick that needs nothing but the workers as they
// are shares it; everything else holds it alone. Writers go first: a
// waiting writer holds back new sharers, so a stream of picks cannot starve
// a start or a retirement, and a pick that finds the lock taken waits as a
// sharer instead of queuing up as one more writer.
class schedulerLock {
 public:
  schedulerLock() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    // The NONRECURSIVE kind matters: glibc lets writers go first only with it. In return, a thread
    // that holds the lock shared must not take it shared again, because a writer waiting in
    // between would block both.
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&rw_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~schedulerLock() { pthread_rwlock_destroy(&rw_); }
  schedulerLock(const schedulerLock&) = delete;
  schedulerLock& operator=(const schedulerLock&) = delete;

  // The method names follow the standard lockable requirements, so std::lock_guard and
  // std::shared_lock work on this class.
  void lock() { pthread_rwlock_wrlock(&rw_); }
  bool try_lock() { return pthread_rwlock_trywrlock(&rw_) == 0; }
  void unlock() { pthread_rwlock_unlock(&rw_); }
  void lock_shared() { pthread_rwlock_rdlock(&rw_); }
  void unlock_shared() { pthread_rwlock_unlock(&rw_); }

 private:
  pthread_rwlock_t rw_;
};

// Must be owned by a shared_ptr: countdowns and detached tasks take shared ownership through
// shared_from_this, while the workers' callbacks hold only a weak pointer.
class utilizationScheduler final : public Scheduler, public std::enable_shared_from_this<utilizationScheduler> {
 public:
  utilizationScheduler(std::shared_ptr<ProcessCreator> pc, std::shared_ptr<events::ChannelEmitterFactory> emitterf,
                       const AppSpec& as, std::function<void(const Scheduler*)> emptyCB)
      : appSpec_(as), processCreator_(std::move(pc)), emitterf_(std::move(emitterf)), emptyCB_(std::move(emptyCB)) {
    const zqlog::Fields fields = appspec::LogFields(as);
    logger_ = zqlog::DefaultLogger()->WithFields(fields);
    debug_ = zqlog::NewDebugLogger(logger::debug::Worker)->WithFields(fields);
  }

  // Leaves metrics_ set for startNewWorkerContext and Stop, both of which use it without a null
  // test.
  void init(const std::shared_ptr<metricsParent>& mp) {
    metrics_ = newMetrics(emitterf_, eventSource(), nullptr);
    metrics_->feedInto(*mp);
    metrics_->setParent(mp);
  }

  // A routing hash that cannot be computed is logged and yields a source with an empty id instead
  // of an error.
  events::EventSource eventSource() const override {
    auto h = appSpec_.Routing().Hash();
    if (!h) {
      zqlog::Errorf("Unable to convert AppSpec to hash: %v", h.error().Message());
      return {"scheduler", ""};
    }
    return {"scheduler", *h};
  }

  // Tries in order the targeted worker, the best existing one and a newly started one; no worker
  // after that means the pool is at MaxProcesses and every worker is full. A failure to reach the
  // minimum, or to start a worker ahead of load, is returned to the caller.
  Result<WorkerResultChannel> GetWorker(ConnType connType, const WorkerId& workerId, std::string_view path,
                                        const std::string& clientId) override {
    std::lock_guard lock(safetyLock_);
    if (stopping_) return Unexpected(errors::New("Scheduler is shutting down."));
    HY_TRY(ensureMinWorkers());
    WorkerPtr w;
    if (!workerId.empty()) {
      HY_TRY_ASSIGN(w, findTargetedWorker(workerId, clientId));
    }
    if (!w) {
      if (auto* best = findBestWorker()) {
        // The connection stays on this worker even if maybeScaleUp starts another, since the new
        // process has yet to come up.
        w = *best;
        HY_TRY(maybeScaleUp(connType));
      }
    }
    if (!w) {
      HY_TRY_ASSIGN(w, maybeStartWorker(connType));
    }
    if (!w) {
      otel::rejection::IncrementRequestRejected(Context::Background(), "capacity",
                                                apptypes::AppModeToString(appSpec_.Mode));
      return Unexpected(NewCapacityError());
    }
    recordWorkerForward(workerId, clientId, w->Id());
    clearCountdown(w->Id());
    // The channel is created before Acquire, so a failure here returns with no connection counted
    // on the worker.
    HY_TRY_ASSIGN(auto ch, w->CreateWaitChannel());
    w->Acquire(connType, path);
    return ch;
  }

  WorkerPtr GetRunningWorker(const AppSpec& as, ConnType connType, const WorkerId& workerId,
                             std::string_view path) override {
    std::shared_lock lock(safetyLock_);
    // Below the minimum, or with changed settings, a worker may have to be started or retired,
    // which needs the whole lock.
    if (stopping_ || static_cast<int64_t>(workers_.size()) < opts().MinProcesses || !settingsFit(as)) {
      return nullptr;
    }
    // Points at the map entry, so that no reference count is touched while the spin lock is held.
    const std::shared_ptr<workerImpl>* w = nullptr;
    // Carried from acquireHere, under the spin lock, to finishAcquire, which runs after its
    // release and so keeps that part out of the critical section.
    WorkerMetrics::acquireTail tail;
    {
      // Picks see each other's counts, as they would under the lock alone.
      std::lock_guard pick(pickLock_);
      if (!workerId.empty()) {
        auto it = workers_.find(workerId);
        if (it == workers_.end()) return nullptr;
        w = &it->second;
      } else {
        w = findBestWorker();
        if (!w) return nullptr;
        auto [n, c] = load(connType);
        // Gives up so that GetWorker can start the extra worker. At MaxProcesses none can be
        // started, so the pick goes ahead. A targeted pick skips this test, just as GetWorker does
        // not scale up for a target it finds.
        if (n < opts().MaxProcesses && scaleUpWanted(n, c, opts())) return nullptr;
      }
      // A worker that is still starting needs a wait channel, which GetWorker creates.
      if (!(*w)->IsRunning()) return nullptr;
      // A worker that went idle between two requests has a countdown: the
      // pick clears it here rather than sending the request to the pool to
      // do so. The countdown's action waits for the whole lock, which this
      // shared hold keeps it from, and then sees the cancellation.
      clearCountdown((*w)->Id());
      (*w)->acquireHere(connType, path, tail);
    }
    // The shared hold keeps the entry in workers_.
    (*w)->finishAcquire(tail);
    // The returned pointer is copied while the lock is still held, so a retirement right
    // afterwards cannot destroy the worker under the caller.
    return *w;
  }

  WorkerStats GetWorkerStats() override {
    std::lock_guard lock(safetyLock_);
    WorkerStats s{static_cast<int>(workers_.size()), 0};
    for (auto& [id, w] : workers_) {
      if (w->PhysicalCount() > 0) s.Busy++;
    }
    return s;
  }

  // A worker that already has a countdown keeps it, so repeated notifications do not extend the
  // delay.
  void OnWorkerEmpty(const WorkerId& wid) override {
    std::lock_guard lock(safetyLock_);
    // A countdown set after Stop could outlive the scheduler's lock.
    if (stopping_ || !workers_.contains(wid) || delayedKillHandles_.contains(wid)) return;
    // A notification that arrives after a connection was placed on the
    // worker is stale; its release will notify again.
    if (workers_.at(wid)->PhysicalCount() > 0) return;
    // Read when the countdown starts; a later change of IdleTimeout does not alter one that is
    // already running.
    const Duration idle = appSpec_.SchedOpts.IdleTimeout.Get();
    debug_->Debugf("Starting %s idle countdown for worker %s", idle, wid);
    // The countdown takes the lock after the delay, so it keeps the
    // scheduler (and with it the lock) alive until it has run.
    auto keeper = std::make_shared<lockKeeper>(shared_from_this());
    delayedKillHandles_[wid] = util::Timers().AfterLocked(idle, *keeper, [keeper, wid] {
      keeper->s->delayedKillWorker(wid);
    });
  }

  // A worker retired earlier has left the table already, hence the contains test. The emptiness is
  // read under the lock but reported after it is released. With two retired workers, both stops
  // can find the table empty, so emptyCB_ may run more than once.
  void OnWorkerStopped(const WorkerId& wid, const std::optional<Error>&) override {
    bool empty;
    {
      std::lock_guard lock(safetyLock_);
      if (workers_.contains(wid)) retireWorker(wid);
      empty = workers_.empty();
    }
    if (empty && emptyCB_) {
      util::Detach([self = shared_from_this()] { self->emptyCB_(self.get()); });
    }
  }

  // A failed start is dropped here; the next GetWorker calls ensureMinWorkers again and returns
  // the error if it persists.
  void Start() override {
    std::lock_guard lock(safetyLock_);
    (void)ensureMinWorkers();
  }

  void Stop() override {
    {
      std::lock_guard lock(safetyLock_);
      // From here on GetWorker returns an error, GetRunningWorker returns null and OnWorkerEmpty
      // sets no countdown. The flag is never reset.
      stopping_ = true;
      for (auto& [id, w] : workers_) {
        if (auto it = delayedKillHandles_.find(id); it != delayedKillHandles_.end()) {
          it->second->Cancel();
          delayedKillHandles_.erase(it);
        }
        // Runs as a task of its own, outside safetyLock_, which the worker's stop callback needs.
        // The entry stays in workers_ until OnWorkerStopped removes it.
        util::Detach([w] { w->Stop(); });
      }
    }
    metrics_->Stop();
  }

  void UpdateScheduling(const AppSpec& as) override {
    {
      // The usual case, unchanged settings, is settled without shutting out picks. The comparison
      // is repeated below under the whole lock, because another thread may have changed the
      // settings between the two holds.
      std::shared_lock lock(safetyLock_);
      if (sameSchedOpts(optsFor(as), opts())) return;
    }
    std::lock_guard lock(safetyLock_);
    config::SchedulerConfig opts = optsFor(as);
    if (!sameSchedOpts(opts, appSpec_.SchedOpts)) {
      // Only the scheduling options are replaced. The bundle id stays that of the first spec, so
      // optsFor keeps comparing against it.
      appSpec_.SchedOpts = opts;
      // A new stamp makes the answers remembered by settingsFit stale in every thread. Relaxed
      // order is enough, since the lock already orders this write against the readers.
      settingsVersion_.store(util::NewStamp(), std::memory_order_relaxed);
      (void)ensureMinWorkers();
      // Surplus workers are retired only after the new minimum has been filled, and neededWorker
      // judges them by the new options.
      ensureNecessaryWorkers();
    }
  }

  std::shared_ptr<metrics> metrics_;

 private:
  // Gives the timer service something it can lock as safetyLock_ while also sharing ownership of
  // the scheduler.
  struct lockKeeper {
    explicit lockKeeper(std::shared_ptr<utilizationScheduler> sched) : s(std::move(sched)) {}
    void lock() { s->safetyLock_.lock(); }
    bool try_lock() { return s->safetyLock_.try_lock(); }
    void unlock() { s->safetyLock_.unlock(); }
    std::shared_ptr<utilizationScheduler> s;
  };

  const config::SchedulerConfig& opts() const { return appSpec_.SchedOpts; }

  // Under the whole lock, or under the shared one with pickLock_.
  void clearCountdown(const WorkerId& wid) {
    auto it = delayedKillHandles_.find(wid);
    if (it == delayedKillHandles_.end()) return;
    debug_->Debugf("Clearing idle countdown for worker %s", wid);
    it->second->Cancel();
    delayedKillHandles_.erase(it);
  }

  // The options that as asks for: a new bundle's workers are not kept.
  // Under the lock, shared or whole: whether the settings as asks for are
  // the scheduler's. A thread's last answer stands for the same live spec
  // object (it cannot change) while the settings are the same version.
  bool settingsFit(const AppSpec& as) const {
    struct Fit {
      const utilizationScheduler* scheduler = nullptr;
      uint64_t version = 0;
      const AppSpec* spec = nullptr;
      std::weak_ptr<const AppSpec> specAlive;
    };
    // One entry per thread for all schedulers, so a thread that alternates between two of them
    // compares the options anew each time.
    thread_local Fit last;
    const uint64_t version = settingsVersion_.load(std::memory_order_relaxed);
    // as is alive here, so a live spec at its address is as itself.
    if (last.scheduler == this && last.version == version && last.spec == &as && !last.specAlive.expired()) {
      return true;
    }
    // A mismatch is not remembered; the caller falls back to GetWorker, and the answer changes
    // once UpdateScheduling has run.
    if (!sameSchedOpts(optsFor(as), opts())) return false;
    last.specAlive = as.weak_from_this();
    // A spec that no shared_ptr owns cannot be watched for its end, and its address could be
    // reused, so the answer is given but not remembered.
    if (last.specAlive.expired()) return true;
    last.scheduler = this;
    last.version = version;
    last.spec = &as;
    return true;
  }

  // For a scheduler created with bundle 1, a spec with bundle 2 yields MinProcesses 0 and an idle
  // timeout of 1 s, whatever the spec says, so idle workers of the old bundle drain quickly. All
  // other options are taken from the spec.
  config::SchedulerConfig optsFor(const AppSpec& as) const {
    config::SchedulerConfig o = as.SchedOpts;
    if (as.BundleId != appSpec_.BundleId) {
      o.MinProcesses = 0;
      o.IdleTimeout = config::Duration(Duration(std::chrono::seconds(1)));
    }
    if (appSpec_.RunningAsCurrentUser) o.MinProcesses = 0;
    return o;
  }

  // n workers and c physical connections, counting the incoming one.
  std::pair<int64_t, int64_t> load(ConnType incoming) const {
    // The incoming connection is not yet on any worker, so it is added here. Two workers with 3
    // and 4 physical connections and a physical newcomer give {2, 8}.
    int64_t c = conntypes::IsPhysical(incoming) ? 1 : 0;
    for (auto& [id, w] : workers_) c += w->PhysicalCount();
    return {static_cast<int64_t>(workers_.size()), c};
  }

  // Has three outcomes: the worker itself or its recorded replacement, an error, or a null
  // pointer, which tells GetWorker to choose any worker and record the choice as the forward.
  Result<WorkerPtr> findTargetedWorker(const WorkerId& workerId, const std::string& clientId) {
    if (auto it = workers_.find(workerId); it != workers_.end()) return it->second;
    if (!forwardWorkers()) {
      return Unexpected(Errorf("Request targeted an invalid worker: %s. Refusing to forward.", workerId));
    }
    if (auto f = workerForward_.find({workerId, clientId}); f != workerForward_.end()) {
      if (auto it = workers_.find(f->second); it != workers_.end()) return it->second;
      // retireWorker removes a worker's forwards together with the worker, so a recorded target is
      // normally still in the table.
      return Unexpected(Errorf("Forwarding %s to an invalid worker: %s", workerId, f->second));
    }
    return WorkerPtr{};
  }

  // Remembers the replacement so that the client's later requests for the lost worker reach the
  // same process. An unchanged target returns early and is not logged again.
  void recordWorkerForward(const WorkerId& workerId, const std::string& clientId, const WorkerId& target) {
    if (workerId.empty() || workerId == target) return;
    auto& slot = workerForward_[{workerId, clientId}];
    if (slot == target) return;
    logger_->Infof("Worker %s not found; forwarding to %s", workerId, target);
    slot = target;
  }

  // The entry in workers_, or null; not a copy, as picks run it under a
  // spin lock.
  const std::shared_ptr<workerImpl>* findBestWorker() const {
    // Running workers beat starting ones, then the fewest connections win, and a tie goes to the
    // first in id order. With a limit of 5, A starting with 0, B running with 3 and C running with
    // 2, the choice moves from A to B to C. Null means that each worker is at MaxConnsPerProcess
    // or that there are none.
    const std::shared_ptr<workerImpl>* best = nullptr;
    bool bestRunning = false;
    int bestCount = 0;
    for (auto& [id, w] : workers_) {
      const int n = w->PhysicalCount();
      if (n >= opts().MaxConnsPerProcess) continue;
      const bool running = w->IsRunning();
      if (!best || (running && !bestRunning) || (running == bestRunning && n < bestCount)) {
        best = &w;
        bestRunning = running;
        bestCount = n;
      }
    }
    return best;
  }

  Status maybeScaleUp(ConnType connType) {
    auto [n, c] = load(connType);
    if (n < opts().MaxProcesses && scaleUpWanted(n, c, opts())) {
      logger_->Infof("Starting a new worker preemptively; %d workers are servicing %d connections", n, c);
      HY_TRY(startNewWorkerContext(Context::Background()));
    }
    return Ok();
  }

  Result<WorkerPtr> maybeStartWorker(ConnType connType) {
    auto [n, c] = load(connType);
    // The null worker is not an error here; GetWorker turns it into the capacity error.
    if (n >= opts().MaxProcesses) return WorkerPtr{};
    if (n == 0) {
      logger_->Infof("Starting an initial worker; %d workers are servicing %d connections", n, c);
    } else {
      logger_->Infof("Starting a worker; existing workers lack capacity; %d workers are servicing %d connections", n, c);
    }
    return startNewWorkerContext(Context::Background());
  }

  // Must run under the whole lock, as it adds to workers_. The two callbacks take that same lock,
  // so they must not run on this thread before it is released.
  Result<WorkerPtr> startNewWorkerContext(const Context& ctx) {
    // A strong pointer in the callbacks would form a cycle, scheduler to worker and back, and
    // neither would be freed.
    std::weak_ptr<utilizationScheduler> weak = weak_from_this();
    HY_TRY_ASSIGN(auto w, newWorker(
                              ctx, metrics_, processCreator_, emitterf_, appSpec_,
                              [weak](const WorkerId& id) {
                                if (auto s = weak.lock()) s->OnWorkerEmpty(id);
                              },
                              [weak](const WorkerId& id, const std::optional<Error>& err) {
                                if (auto s = weak.lock()) s->OnWorkerStopped(id, err);
                              }));
    logger_->Infof("WorkerStart {workerId:%s}", w->Id());
    workers_[w->Id()] = w;
    w->Acquire(conntypes::Preload, "");
    w->Release(conntypes::Preload);
    return w;
  }

  Status ensureMinWorkers() {
    // GetWorker comes through here for each connection, so the common case returns before a trace
    // span is created.
    if (static_cast<int64_t>(workers_.size()) >= opts().MinProcesses) return Ok();
    otel::api::SpanStartOptions so;
    so.attributes = {otel::api::StringAttr("content.guid", appSpec_.AppGUID)};
    auto [ctx, span] = otel::api::GetTracer("halyard/worker")->Start(Context::Background(),
                                                                     "worker.utilization.ensure_min", so);
    Status result = Ok();
    // Each successful start adds an entry to workers_, which moves the loop on: with a minimum of
    // 3 and one worker present, two are started. The first failure ends the loop, and the workers
    // started before it stay.
    while (static_cast<int64_t>(workers_.size()) < opts().MinProcesses) {
      logger_->InfofCtx(ctx, "Starting a worker; fewer workers than the configured minimum");
      auto w = startNewWorkerContext(ctx);
      if (!w) {
        span->RecordError(w.error());
        span->SetStatus(otel::api::StatusCode::Error, w.error().Message());
        result = Unexpected(w.error());
        break;
      }
    }
    span->End();
    return result;
  }

  bool neededWorker(const std::shared_ptr<workerImpl>& w) {
    if (w->IsPreloading()) {
      debug_->Debugf("Worker %s is needed because it is fulfilling a preload request", w->Id());
      return true;
    }
    if (w->PhysicalCount() > 0) {
      debug_->Debugf("Worker %s is needed because it has active connections", w->Id());
      return true;
    }
    // n still includes w, so the strict comparison with MinProcesses keeps the minimum after w has
    // gone. With a minimum of 1, 2 workers, 10 connections per process and a load factor of 0.5, 4
    // connections let w go (5 >= 4), while 6 keep it.
    auto [n, c] = load(conntypes::Preload);
    if (opts().MinProcesses < n && retirementAllowed(n, c, opts())) {
      logger_->Infof("Worker %s is not needed; %d workers are servicing %d connections", w->Id(), n, c);
      return false;
    }
    debug_->Debugf("Worker %s is needed; %d workers are servicing %d connections", w->Id(), n, c);
    return true;
  }

  void delayedKillWorker(const WorkerId& wid) {
    // Erased even if the worker turns out to be needed, because OnWorkerEmpty sets no new
    // countdown while a handle is present.
    delayedKillHandles_.erase(wid);
    auto it = workers_.find(wid);
    if (it == workers_.end()) {
      logger_->Warnf("The idle countdown completed for worker %s but it no longer exists", wid);
      return;
    }
    // This copy keeps the worker alive for the detached Stop after retireWorker has erased the
    // table's reference.
    std::shared_ptr<workerImpl> w = it->second;
    if (neededWorker(w)) return;
    logger_->Infof("Stopping process for worker %s", wid);
    // Taking the worker out of the table before stopping it means that no later pick can choose a
    // process that is going down.
    retireWorker(wid);
    util::Detach([w] { w->Stop(); });
  }

  // Removes the worker from all three maps but does not stop its process; that is left to the
  // caller. Needs the whole lock.
  void retireWorker(const WorkerId& wid) {
    logger_->Infof("WorkerRetire {workerId:%s}", wid);
    if (auto it = delayedKillHandles_.find(wid); it != delayedKillHandles_.end()) {
      it->second->Cancel();
      delayedKillHandles_.erase(it);
    }
    // wid is still compared below, so it must not refer to the key of the entry erased here.
    // ensureNecessaryWorkers passes the key from its own copy of the map.
    workers_.erase(wid);
    for (auto it = workerForward_.begin(); it != workerForward_.end();) {
      if (it->second == wid) {
        logger_->Infof("Deleting forward: (%s, %s) -> %s", it->first.workerId, it->first.clientId, wid);
        it = workerForward_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void ensureNecessaryWorkers() {
    // Iterates over a copy because retireWorker erases from workers_. neededWorker counts the live
    // table, so each retirement affects the next decision: of four idle workers with a minimum of
    // 2, two go and the other two stay.
    auto copy = workers_;
    for (auto& [id, w] : copy) {
      if (neededWorker(w)) continue;
      logger_->Infof("Stopping process for worker %s", id);
      retireWorker(id);
      util::Detach([w] { w->Stop(); });
    }
  }

  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<zqlog::DebugLogger> debug_;
  schedulerLock safetyLock_;
  // Taken only while safetyLock_ is held shared, and released first.
  spinLock pickLock_;
  // Changed with appSpec_.SchedOpts, under the whole lock.
  std::atomic<uint64_t> settingsVersion_{util::NewStamp()};
  AppSpec appSpec_;
  std::shared_ptr<ProcessCreator> processCreator_;
  std::shared_ptr<events::ChannelEmitterFactory> emitterf_;
  // Entries are added and erased only under the whole lock. The picks rely on this when they keep
  // a pointer to an entry.
  std::map<WorkerId, std::shared_ptr<workerImpl>> workers_;
  // Changed under the whole lock, or by a pick under the shared lock with
  // pickLock_ (the only reader under the shared lock).
  std::map<WorkerId, std::shared_ptr<util::Countdown>> delayedKillHandles_;
  bool stopping_ = false;
  std::function<void(const Scheduler*)> emptyCB_;
  std::map<clientWorker, WorkerId> workerForward_;
};

}  // namespace

Error NewCapacityError() {
  return cerrors::NewDescriptiveError(503, "Capacity reached",
                                      "This application has reached its maximum configured capacity and cannot open "
                                      "another connection. Please try again later.");
}

// The factor 1.1 sets the scale-up point above the retirement point, so the pool does not swing
// between the two. With 20 connections per process and a load factor of 0.5, one worker calls for
// a second at 12 connections (12 > 11), and the second may go at 10 or fewer; at 11 neither
// happens.
bool scaleUpWanted(int64_t n, int64_t c, const config::SchedulerConfig& opts) {
  return static_cast<double>(c) > static_cast<double>(n * opts.MaxConnsPerProcess) * opts.LoadFactor * 1.1;
}

// For a single worker the remaining capacity is 0, so it may go only when c is 0, and then only if
// MinProcesses allows it.
bool retirementAllowed(int64_t n, int64_t c, const config::SchedulerConfig& opts) {
  return static_cast<double>((n - 1) * opts.MaxConnsPerProcess) * opts.LoadFactor >= static_cast<double>(c);
}

std::shared_ptr<Scheduler> newUtilizationScheduler(const std::shared_ptr<metricsParent>& mp,
                                                   std::shared_ptr<ProcessCreator> processCreator,
                                                   std::shared_ptr<events::ChannelEmitterFactory> emitterf,
                                                   const AppSpec& appSpec,
                                                   std::function<void(const Scheduler*)> emptyCB) {
  auto s = std::make_shared<utilizationScheduler>(std::move(processCreator), std::move(emitterf), appSpec,
                                                  std::move(emptyCB));
  // No worker is started here; that begins with Start or with the first call that needs one.
  s->init(mp);
  return s;
}

}  // namespace halyard::worker
