/*
 * Keeps one token bucket per address in a map guarded by mu_, and reduces a peer string to the
 * bare IP. Buckets refill by arithmetic at each call, so the timer only removes idle entries.
 * NewRateLimiter starts that timer chain, which holds the limiter weakly between sweeps.
 */
#include "services/oauth_server/rate_limiter.h"

#include <arpa/inet.h>

#include <algorithm>

#include "util/timer_service.h"

namespace halyard::services::oauth_server {

bool RateLimiter::AllowRegistration(const std::string& address) {
  std::lock_guard lock(mu_);
  const auto now = now_();
  auto [it, fresh] = limiters_.try_emplace(address);
  entry& e = it->second;
  if (fresh) e.refilled = now;
  e.lastAccess = now;
  const double earned = std::chrono::duration<double>(now - e.refilled) / std::chrono::duration<double>(kRefillEvery);
  // Fractions are kept, even on a refusal: from 0 tokens, a call 3 s later has 0.5 and fails, and
  // another 3 s after that reaches 1 and passes.
  e.tokens = std::min(kCapacity, e.tokens + earned);
  e.refilled = now;
  if (e.tokens < 1) return false;
  e.tokens -= 1;
  return true;
}

void RateLimiter::Cleanup() {
  std::lock_guard lock(mu_);
  const auto now = now_();
  // Dropping an entry forgives nothing: 5 idle minutes earn 50 tokens, well over the capacity of
  // 10.
  std::erase_if(limiters_, [&](const auto& kv) { return now - kv.second.lastAccess > kIdle; });
}

size_t RateLimiter::Size() {
  std::lock_guard lock(mu_);
  return limiters_.size();
}

namespace {

// Re-arms itself until the context ends; holds the limiter weakly so that a
// dropped service ends the sweep too.
void sweepLater(const Context& ctx, std::weak_ptr<RateLimiter> limiter) {
  if (ctx.Done()) return;
  util::Timers().After(Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(RateLimiter::kIdle)),
                       [ctx, limiter] {
                         auto l = limiter.lock();
                         if (!l || ctx.Done()) return;
                         l->Cleanup();
                         sweepLater(ctx, limiter);
                       });
}

}  // namespace

std::shared_ptr<RateLimiter> NewRateLimiter(const Context& ctx) {
  auto l = std::make_shared<RateLimiter>();
  sweepLater(ctx, l);
  return l;
}

std::string PeerIP(const std::string& remoteAddr) {
  std::string host = remoteAddr;
  if (host.starts_with("[")) {
    auto close = host.find(']');
    if (close == std::string::npos) return "";
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1) return host;
  return "";
}

}  // namespace halyard::services::oauth_server
