/*
 * Limits rebuild starts per content id with a mutex-guarded map of last start times, and wraps a
 * build manager so that refused starts never reach it.
 */
#include "worker/rebuild_backoff.h"

namespace halyard::worker {

RebuildBackoff::RebuildBackoff(Clock now) : now_(now ? std::move(now) : Clock(std::chrono::steady_clock::now)) {}

bool RebuildBackoff::TryStart(int64_t contentId) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  auto it = started_.find(contentId);
  // A refusal leaves the recorded time alone, so steady requests cannot postpone the next start:
  // after one at second 0, second 59 is refused and second 60 accepted.
  if (it != started_.end() && now - it->second < kInterval) return false;
  started_[contentId] = now;
  return true;
}

namespace {

class backedOffBuilds final : public BuildManager {
 public:
  backedOffBuilds(std::shared_ptr<BuildManager> builds, std::shared_ptr<RebuildBackoff> backoff)
      : builds_(std::move(builds)), backoff_(std::move(backoff)) {}
  Status AsyncRebuildForRegistry(int64_t appId) override {
    // Reporting Ok keeps the registry from logging a dropped request as a failed trigger.
    if (!backoff_->TryStart(appId)) return Ok();
    return builds_->AsyncRebuildForRegistry(appId);
  }

 private:
  std::shared_ptr<BuildManager> builds_;
  std::shared_ptr<RebuildBackoff> backoff_;
};

}  // namespace

std::shared_ptr<BuildManager> NewBackedOffBuilds(std::shared_ptr<BuildManager> builds,
                                                 std::shared_ptr<RebuildBackoff> backoff) {
  if (!builds) return nullptr;
  return std::make_shared<backedOffBuilds>(std::move(builds), std::move(backoff));
}

}  // namespace halyard::worker
