/*
 * Keeps pending requests in a list and accepted assertions in two maps, while a thread started by
 * the constructor removes what has expired. lock_ guards the entries and tickerLock_ the two stop
 * flags. The two are never held together, so no lock order has to be kept.
 */
#include "saml/sp/id_cache.h"

#include "saml/sp/verify.h"

namespace halyard::saml::sp {

namespace {
constexpr std::chrono::seconds kCleanEvery{5};
}

// A limit of zero or less becomes 0, and then putState and useAssertion refuse everything.
IdCache::IdCache(CacheConfig cfg)
    : timeToLive_(cfg.RequestIDTimeToLive),
      maxCacheSize_(cfg.MaxRequestIDCacheSize > 0 ? static_cast<size_t>(cfg.MaxRequestIDCacheSize) : 0) {
  ticker_ = std::thread([this] { cleanTrigger(); });
}

IdCache::~IdCache() {
  {
    std::lock_guard g(tickerLock_);
    shutdown_ = true;
    tick_.notify_all();
  }
  if (ticker_.joinable()) ticker_.join();
}

void IdCache::stopTicker() {
  std::lock_guard g(tickerLock_);
  requestsStopped_ = true;
}

void IdCache::cleanTrigger() {
  std::unique_lock g(tickerLock_);
  while (!shutdown_) {
    if (tick_.wait_for(g, kCleanEvery, [this] { return shutdown_; })) break;
    // cleanCache locks tickerLock_ itself, so keeping it here would deadlock.
    g.unlock();
    cleanCache();
    g.lock();
  }
}

bool IdCache::putState(const std::string& id, const std::string& state) {
  std::lock_guard g(lock_);
  if (list_.size() >= maxCacheSize_) return false;
  // One lifetime for all entries keeps the list in order of expiry as long as the clock runs
  // forward; cleanCache relies on this when it stops at the first live entry.
  list_.push_back({id, state, Clock::now() + std::chrono::duration_cast<Clock::duration>(timeToLive_)});
  return true;
}

std::vector<std::string> IdCache::getIds() const {
  std::lock_guard g(lock_);
  std::vector<std::string> ids;
  ids.reserve(list_.size());
  for (const entry& e : list_) ids.push_back(e.id);
  return ids;
}

std::optional<std::string> IdCache::getState(const std::string& id) {
  std::lock_guard g(lock_);
  for (auto it = list_.begin(); it != list_.end(); ++it) {
    if (it->id == id) {
      std::string state = std::move(it->state);
      list_.erase(it);
      return state;
    }
  }
  return std::nullopt;
}

bool IdCache::useAssertion(const std::string& id, Clock::time_point notOnOrAfter) {
  std::lock_guard g(lock_);
  // Checked before either map changes, as both must hold the same IDs; a refused repeat leaves the
  // stored end alone.
  if (usedIds_.contains(id) || usedIds_.size() >= maxCacheSize_) return false;
  usedIds_.emplace(id, notOnOrAfter);
  used_.emplace(notOnOrAfter, id);
  return true;
}

void IdCache::cleanCache() {
  bool requests;
  {
    std::lock_guard t(tickerLock_);
    requests = !requestsStopped_;
  }
  std::lock_guard g(lock_);
  const auto now = Clock::now();
  while (requests && !list_.empty() && list_.front().timeToDie < now) list_.pop_front();
  // An assertion is kept past its end by the clock skew the verifier
  // allows, so it cannot be replayed while it still passes.
  while (!used_.empty() && used_.begin()->first + kClockSkew < now) {
    // Has to come first, since the ID is read from the used_ entry that the next line destroys.
    usedIds_.erase(used_.begin()->second);
    used_.erase(used_.begin());
  }
}

}  // namespace halyard::saml::sp
