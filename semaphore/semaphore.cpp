/*
 * Counts permits that are out as items in a bounded channel: acquiring sends one, releasing takes
 * one back, and a full channel makes the next acquirer wait.
 */
#include "semaphore/semaphore.h"

#include <atomic>

#include "util/channel.h"

namespace halyard::semaphore {
namespace {

struct empty {};
using permitQueue = util::Channel<empty>;

class permit final : public Permit {
 public:
  explicit permit(std::shared_ptr<permitQueue> permits) : permits_(std::move(permits)) {}
  ~permit() override { Release(); }
  void Release() override {
    // The exchange lets a single call through even when threads race, so one permit takes out one
    // item at most.
    if (!released_.exchange(true)) permits_->TryReceive();
  }

 private:
  // Shared, so a permit can still be released after its semaphore is gone.
  std::shared_ptr<permitQueue> permits_;
  std::atomic<bool> released_{false};
};

class channelSemaphore final : public Semaphore {
 public:
  explicit channelSemaphore(int n) : permits_(util::MakeChannel<empty>(static_cast<size_t>(n < 1 ? 1 : n))) {}
  std::unique_ptr<Permit> Acquire() override {
    permits_->Send(empty{});
    return std::make_unique<permit>(permits_);
  }

 private:
  std::shared_ptr<permitQueue> permits_;
};

}  // namespace

std::shared_ptr<Semaphore> NewSemaphore(int n) { return std::make_shared<channelSemaphore>(n); }

}  // namespace halyard::semaphore
