#include "worker/registry.h"

#include <array>
#include <atomic>
#include <set>
#include <shared_mutex>

#include "cerrors/cerrors.h"
#include "util/blocking.h"
#include "util/recent_keys.h"
#include "zqlog/logger.h"

namespace halyard::worker {
namespace {

class registry final : public Registry, public std::enable_shared_from_this<registry> {
 public:
  registry(std::shared_ptr<ProcessCreators> creators, std::shared_ptr<BuildManager> buildman,
           std::shared_ptr<events::ChannelEmitterFactory> emitterf)
      : processCreators_(std::move(creators)), buildman_(std::move(buildman)), emitterf_(std::move(emitterf)) {
    changed();
    metrics_ = newMetrics(emitterf_, {"registry", ""}, nullptr);
  }

  Result<WorkerPtr> GetWorker(const AppSpec& as, ConnType connType, const std::string& clientId,
                              const WorkerId& workerId) override {
    return getWorkerWithPath(as, connType, workerId, "", clientId);
  }

  Result<WorkerPtr> GetHTTPWorker(const AppSpec& as, std::string_view path, const std::string& clientId,
                                  const WorkerId& workerId) override {
    return getWorkerWithPath(as, conntypes::HTTP, workerId, path, clientId);
  }

  Status PreloadApp(const AppSpec& as) override {
    HY_TRY_ASSIGN(auto w, getWorkerWithPath(as, conntypes::Preload, "", "", ""));
    w->Release(conntypes::Preload);
    return Ok();
  }

  void UpdateScheduling(const AppSpec& as) override {
    std::vector<std::shared_ptr<Scheduler>> found;
    {
      std::shared_lock lock(schedulersLock_);
      for (auto& [key, s] : schedulers_) {
        if (key.Id == as.Id) found.push_back(s);
      }
    }
    for (auto& s : found) s->UpdateScheduling(as);
  }

  void StopForApp(int64_t appId) override {
    std::vector<std::shared_ptr<Scheduler>> found;
    {
      std::lock_guard lock(schedulersLock_);
      for (auto it = schedulers_.begin(); it != schedulers_.end();) {
        if (it->first.Id == appId) {
          found.push_back(it->second);
          it = schedulers_.erase(it);
          changed();
        } else {
          ++it;
        }
      }
    }
    for (auto& s : found) s->Stop();
  }

  bool Stop(const appspec::RoutingAppSpec& key) override { return stopIf(key, nullptr); }

  bool StopIncompatibleApp(bool appPermitsCurrentUser, const AppSpec& as) override {
    std::vector<appspec::RoutingAppSpec> keys;
    {
      std::shared_lock lock(schedulersLock_);
      for (auto& [key, s] : schedulers_) {
        if (key.Id == as.Id) keys.push_back(key);
      }
    }
    bool stopped = false;
    for (const auto& key : keys) {
      const bool incompatible =
          key.EnvironmentJson != as.EnvironmentJson || (key.RunningAsCurrentUser && !appPermitsCurrentUser) ||
          key.ContentRunAs != as.ContentRunAs ||
          key.MetricsCollectionEnabled.Valid != as.Routing().MetricsCollectionEnabled.Valid ||
          (key.MetricsCollectionEnabled.Valid &&
           key.MetricsCollectionEnabled.Bool != as.Routing().MetricsCollectionEnabled.Bool);
      if (incompatible && Stop(key)) stopped = true;
    }
    return stopped;
  }

  std::vector<int64_t> RunningAppIds() override {
    std::set<int64_t> ids;
    std::shared_lock lock(schedulersLock_);
    for (auto& [key, s] : schedulers_) ids.insert(key.Id);
    return {ids.begin(), ids.end()};
  }

  std::shared_ptr<MetricsProvider> GetMetrics() override { return metrics_; }

  std::map<std::string, WorkerStats> workerPoolMetrics() override {
    std::vector<std::pair<appspec::RoutingAppSpec, std::shared_ptr<Scheduler>>> copy;
    {
      std::shared_lock lock(schedulersLock_);
      copy.assign(schedulers_.begin(), schedulers_.end());
    }
    std::map<std::string, WorkerStats> out;
    for (auto& [key, s] : copy) {
      WorkerStats st = s->GetWorkerStats();
      WorkerStats& sum = out[apptypes::AppModeToString(key.Mode)];
      sum.Size += st.Size;
      sum.Busy += st.Busy;
    }
    return out;
  }

  void Close() override {
    decltype(schedulers_) old;
    {
      std::lock_guard lock(schedulersLock_);
      old.swap(schedulers_);
      changed();
    }
    for (auto& [key, s] : old) s->Stop();
    metrics_->Stop();
  }

 private:
  // Removes the scheduler of key; with only set, just when it is that very
  // scheduler, so that a late removal callback cannot stop a newer one.
  bool stopIf(const appspec::RoutingAppSpec& key, const Scheduler* only) {
    std::shared_ptr<Scheduler> s;
    {
      std::lock_guard lock(schedulersLock_);
      auto it = schedulers_.find(key);
      if (it == schedulers_.end() || (only && it->second.get() != only)) return false;
      s = it->second;
      schedulers_.erase(it);
      changed();
    }
    s->Stop();
    return true;
  }

  // Under the lock alone, after every change of schedulers_.
  void changed() { generation_.store(util::NewStamp(), std::memory_order_release); }

  // The scheduler of as's routing part in schedulers_, or null. A thread
  // asks for the same few over and over: its last few answers are kept with
  // the generation of the map they were found in, and stand while the map
  // has not changed, without hashing the key or taking the lock all threads
  // share. A request comes with the very spec object of the last one as a
  // rule: the spec a kept answer was found for, while it is alive, is the
  // one at its address, and needs no comparing.
  std::shared_ptr<Scheduler> findScheduler(const AppSpec& as) {
    struct Found {
      const registry* owner = nullptr;
      uint64_t generation = 0;
      appspec::RoutingAppSpec key;
      const AppSpec* spec = nullptr;
      std::weak_ptr<const AppSpec> specAlive;
      std::weak_ptr<Scheduler> scheduler;
    };
    thread_local std::array<Found, 4> recent;
    thread_local size_t next = 0;
    const appspec::RoutingAppSpec& key = as.Routing();
    const uint64_t now = generation_.load(std::memory_order_acquire);
    for (const Found& f : recent) {
      if (f.owner != this || f.generation != now) continue;
      // as is alive here, so a live spec at its address is as itself.
      if (!(f.spec == &as && !f.specAlive.expired()) && !(f.key == key)) continue;
      // The map still holds it.
      if (auto s = f.scheduler.lock()) return s;
    }
    std::shared_ptr<Scheduler> s;
    uint64_t generation = 0;
    {
      std::shared_lock lock(schedulersLock_);
      auto it = schedulers_.find(key);
      if (it == schedulers_.end()) return nullptr;
      s = it->second;
      generation = generation_.load(std::memory_order_relaxed);
    }
    Found& f = recent[next++ % recent.size()];
    f.owner = this;
    f.generation = generation;
    f.key = key;
    f.specAlive = as.weak_from_this();
    f.spec = f.specAlive.expired() ? nullptr : &as;
    f.scheduler = s;
    return s;
  }

  std::shared_ptr<Scheduler> getScheduler(const AppSpec& as) {
    std::shared_ptr<Scheduler> s;
    {
      std::unique_lock lock(schedulersLock_);
      if (auto it = schedulers_.find(as.Routing()); it != schedulers_.end()) {
        s = it->second;
        lock.unlock();
        s->UpdateScheduling(as);
        return s;
      }
      std::weak_ptr<registry> weak = weak_from_this();
      appspec::RoutingAppSpec key = as.Routing();
      auto removal = [weak, key](const Scheduler* self) {
        if (auto r = weak.lock()) r->stopIf(key, self);
      };
      std::shared_ptr<ProcessCreator> creator = processCreators_->Lookup(as);
      if (!creator) creator = std::make_shared<unsupportedCreator>();
      s = newUtilizationScheduler(metrics_, creator, emitterf_, as, removal);
      schedulers_[key] = s;
      changed();
    }
    s->Start();
    return s;
  }

  Result<WorkerPtr> getWorkerWithPath(const AppSpec& as, ConnType connType, const WorkerId& workerId,
                                      std::string_view path, const std::string& clientId) {
    std::shared_ptr<Scheduler> s = findScheduler(as);
    if (s) {
      // The common case: a running worker with room, picked without a
      // wait channel and without sleeping on the scheduler's lock.
      if (WorkerPtr w = s->GetRunningWorker(as, connType, workerId, path)) return w;
    }
    // Anything more may start a worker or wait for one: never on the I/O
    // thread.
    if (util::InNonBlockingScope()) return Unexpected(util::ErrWouldBlock);
    if (s) {
      s->UpdateScheduling(as);
    } else {
      s = getScheduler(as);
    }
    auto ch = s->GetWorker(connType, workerId, path, clientId);
    if (!ch) {
      maybeRebuild(as, ch.error());
      return Unexpected(ch.error());
    }
    std::optional<WorkerResult> r = (*ch)->Receive();
    if (!r) return Unexpected(errors::New("worker wait queue closed"));
    if (!r->Err) return r->Worker;
    r->Worker->Release(connType);
    maybeRebuild(as, *r->Err);
    return Unexpected(*r->Err);
  }

  void maybeRebuild(const AppSpec& as, const Error& err) {
    if (!buildman_ || !cerrors::IsRebuildError(err)) return;
    if (Status st = buildman_->AsyncRebuildForRegistry(as.Id); !st) {
      zqlog::DefaultLogger()->WithFields(appspec::LogFields(as))->Errorf("Unable to trigger rebuild: %s",
                                                                         st.error().Message());
    }
  }

  // No creator serves the content: each start fails with a descriptive error.
  class unsupportedCreator final : public ProcessCreator {
   public:
    bool CanCreate(const AppSpec&) override { return true; }
    Result<std::shared_ptr<Process>> Create(const Context&, std::shared_ptr<job::jogger::Logger>, const AppSpec& spec,
                                            const std::string&, const WorkerId&, std::shared_ptr<util::CloseScope>,
                                            std::shared_ptr<events::PrescientEmitter>) override {
      return Unexpected(NewUnsupportedContentError(spec.Mode));
    }
  };

  std::unordered_map<appspec::RoutingAppSpec, std::shared_ptr<Scheduler>> schedulers_;
  std::shared_mutex schedulersLock_;
  std::atomic<uint64_t> generation_{0};  // of schedulers_, a stamp of util::NewStamp
  std::shared_ptr<metrics> metrics_;
  std::shared_ptr<ProcessCreators> processCreators_;
  std::shared_ptr<BuildManager> buildman_;
  std::shared_ptr<events::ChannelEmitterFactory> emitterf_;
};

}  // namespace

std::shared_ptr<Registry> NewRegistry(std::shared_ptr<ProcessCreators> creators, std::shared_ptr<BuildManager> buildman,
                                      std::shared_ptr<events::ChannelEmitterFactory> emitterf) {
  return std::make_shared<registry>(std::move(creators), std::move(buildman), std::move(emitterf));
}

}  // namespace halyard::worker
