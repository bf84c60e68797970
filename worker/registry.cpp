#include "worker/registry.h"

#include <set>
#include <shared_mutex>

#include "cerrors/cerrors.h"
#include "util/blocking.h"
#include "zqlog/logger.h"

namespace halyard::worker {
namespace {

class registry final : public Registry, public std::enable_shared_from_this<registry> {
 public:
  registry(std::shared_ptr<ProcessCreators> creators, std::shared_ptr<BuildManager> buildman,
           std::shared_ptr<events::ChannelEmitterFactory> emitterf)
      : processCreators_(std::move(creators)), buildman_(std::move(buildman)), emitterf_(std::move(emitterf)) {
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
    }
    s->Stop();
    return true;
  }

  std::shared_ptr<Scheduler> findScheduler(const appspec::RoutingAppSpec& key) {
    std::shared_lock lock(schedulersLock_);
    auto it = schedulers_.find(key);
    return it == schedulers_.end() ? nullptr : it->second;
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
    }
    s->Start();
    return s;
  }

  Result<WorkerPtr> getWorkerWithPath(const AppSpec& as, ConnType connType, const WorkerId& workerId,
                                      std::string_view path, const std::string& clientId) {
    std::shared_ptr<Scheduler> s = findScheduler(as.Routing());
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
