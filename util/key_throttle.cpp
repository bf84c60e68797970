/*
 * Admits a key when it is new or its stored time has come; refusals change nothing.
 */
#include "util/key_throttle.h"

namespace halyard::util {

bool KeyThrottle::Take(int64_t key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto [it, added] = until_.try_emplace(key, now + lifetime_);
  if (added) return true;
  if (now < it->second) return false;
  it->second = now + lifetime_;
  return true;
}

}  // namespace halyard::util
