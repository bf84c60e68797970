#include "systemcheck/poller.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "util/detached.h"
#include "util/fmt.h"

namespace halyard::systemcheck {
namespace {

class defaultPoller final : public SystemCheckPoller, public std::enable_shared_from_this<defaultPoller> {
 public:
  defaultPoller(std::shared_ptr<zqlog::Logger> lgr, std::shared_ptr<SelfTestStore> store,
                std::shared_ptr<SystemChecker> checker, std::string hostname)
      : lgr_(std::move(lgr)), store_(std::move(store)), t_(std::move(checker)), hostname_(std::move(hostname)) {}
  // The last reference may be the run's own task, which cannot join itself:
  // the process's exit joins it.
  ~defaultPoller() override { util::JoinLater(std::move(task_)); }

  void PeriodicSystemCheck(Ticks& ticks) override {
    while (ticks.Receive()) {
      if (Status st = RequestSystemCheck(); !st) lgr_->Errorf("Could not initiate periodic system check: %s", st.error());
    }
  }

  void Poll(Ticks& ticks) override {
    while (ticks.Receive()) tick();
    t_->StopRuns();
    std::unique_lock lock(mu_);
    // A test still going past the wait (a long build) is joined by the
    // process's exit, after its stop signal.
    if (!ended_.wait_for(lock, std::chrono::seconds(10), [this] { return !running_.load(); })) {
      util::JoinLater(std::move(task_));
      return;
    }
    if (task_.joinable()) task_.join();
  }

  Status RequestSystemCheck() override {
    store::SelfTestRunRecord run;
    run.State = std::string(store::SelfTestRunStateRequested);
    run.Hostname = hostname_;
    if (Status st = store_->CreateSelfTestRun(run); !st) {
      return Unexpected(Errorf("Unable to request system check: %s", st.error().Message()));
    }
    lgr_->Infof("Scheduled system check id %d for host %s", run.Id, hostname_);
    return Ok();
  }

  bool Running() const override { return running_.load(); }

 private:
  void tick() {
    // The earlier run still holds the one system-check bundle directory.
    if (running_.load()) return;
    auto found = store_->CheckForRequestedTestRun(hostname_);
    if (!found) {
      lgr_->Errorf("Error checking for system check run: %s", found.error());
      return;
    }
    if (!found->has_value()) return;
    store::SelfTestRunRecord run = **found;
    lgr_->Infof("System check requested, id %d", run.Id);
    run.State = std::string(store::SelfTestRunStateRunning);
    // Unmarked, the run is still "requested": started now, the next tick
    // would start it a second time. A later tick tries again.
    if (Status st = store_->UpdateSelfTestRun(run); !st) {
      lgr_->Errorf("Error updating system check run %d: %s", run.Id, st.error());
      return;
    }
    if (Status st = t_->UpdateTestList(); !st) lgr_->Errorf("Error updating system check test list: %s", st.error());
    std::lock_guard lock(mu_);
    // The previous run has ended: its task only needs joining.
    if (task_.joinable()) task_.join();
    running_.store(true);
    task_ = std::thread([self = shared_from_this(), id = run.Id] { self->runTests(id); });
  }

  void runTests(int64_t id) {
    if (Status st = t_->RunTests(id); !st) lgr_->Errorf("Error running system check %d: %s", id, st.error());
    std::lock_guard lock(mu_);
    running_.store(false);
    ended_.notify_all();
  }

  std::shared_ptr<zqlog::Logger> lgr_;
  std::shared_ptr<SelfTestStore> store_;
  std::shared_ptr<SystemChecker> t_;
  std::string hostname_;
  std::atomic<bool> running_{false};
  std::mutex mu_;
  std::condition_variable ended_;
  // The task of the current or last run.
  std::thread task_;
};

}  // namespace

std::shared_ptr<SystemCheckPoller> NewSystemCheckPoller(std::shared_ptr<zqlog::Logger> lgr,
                                                        std::shared_ptr<SelfTestStore> store,
                                                        std::shared_ptr<SystemChecker> checker, std::string hostname) {
  return std::make_shared<defaultPoller>(std::move(lgr), std::move(store), std::move(checker), std::move(hostname));
}

}  // namespace halyard::systemcheck
