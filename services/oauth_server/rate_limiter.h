// Registrations per client address: a bucket of 10 that refills one token
// every 6 seconds. Entries idle for 5 minutes are swept until the context
// given at start ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "util/context.h"

namespace halyard::services::oauth_server {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kCapacity = 10;
  static constexpr std::chrono::seconds kRefillEvery{6};
  static constexpr std::chrono::minutes kIdle{5};

  // now: the clock (tests move it).
  explicit RateLimiter(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}
  // Whether address may register now; takes one token when it may.
  bool AllowRegistration(const std::string& address);
  // Removes the entries idle longer than kIdle.
  void Cleanup();
  size_t Size();

 private:
  struct entry {
    double tokens = kCapacity;
    Clock::time_point refilled;
    Clock::time_point lastAccess;
  };
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::unordered_map<std::string, entry> limiters_;
};

// A limiter whose sweep runs every kIdle on the process's timers until ctx
// ends.
std::shared_ptr<RateLimiter> NewRateLimiter(const Context& ctx);

// The IP address of a peer "ip:port" or "[ip]:port"; empty when it is none
// (a Unix socket's peer).
std::string PeerIP(const std::string& remoteAddr);

}  // namespace halyard::services::oauth_server
