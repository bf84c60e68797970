// The in-memory caches of the SSO endpoints: the IDs of the authentication
// requests sent, with the caller's relay state, and the IDs of assertions
// already accepted. Both are bounded, evict nothing to make room, and are
// cleaned of expired entries every 5 seconds by one task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halyard::saml::sp {

struct CacheConfig {
  std::chrono::nanoseconds RequestIDTimeToLive{std::chrono::minutes(15)};
  int64_t MaxRequestIDCacheSize = 1000;
};

inline constexpr CacheConfig DefaultCacheConfig{};

class IdCache {
 public:
  using Clock = std::chrono::system_clock;

  // Starts the cleaning task.
  explicit IdCache(CacheConfig cfg = DefaultCacheConfig);
  // Stops the cleaning task and waits for it.
  ~IdCache();
  IdCache(const IdCache&) = delete;
  IdCache& operator=(const IdCache&) = delete;

  // Stores a request's ID and relay state; false when the cache is full.
  bool putState(const std::string& id, const std::string& state);
  // Every ID, oldest first, expired ones not yet cleaned included.
  std::vector<std::string> getIds() const;
  // Removes the entry and returns its state, whatever its age.
  std::optional<std::string> getState(const std::string& id);
  // Records an accepted assertion until its end; false when it was already
  // used or the cache is full, so a replay is refused either way.
  bool useAssertion(const std::string& id, Clock::time_point notOnOrAfter);
  // Removes expired entries, oldest first, up to the first live one.
  void cleanCache();
  // Ends the cleaning of request IDs for good (no request will ever be
  // stored); accepted assertions are still cleaned.
  void stopTicker();

 private:
  struct entry {
    std::string id;
    std::string state;
    Clock::time_point timeToDie;
  };
  void cleanTrigger();

  mutable std::mutex lock_;
  std::deque<entry> list_;
  // Accepted assertions by their end; cleaned by the same task.
  std::multimap<Clock::time_point, std::string> used_;
  std::map<std::string, Clock::time_point> usedIds_;
  std::chrono::nanoseconds timeToLive_;
  size_t maxCacheSize_;

  std::mutex tickerLock_;
  std::condition_variable tick_;
  bool shutdown_ = false;
  bool requestsStopped_ = false;
  std::thread ticker_;
};

}  // namespace halyard::saml::sp
