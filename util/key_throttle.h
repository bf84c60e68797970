// A gate that lets each key (a user id) pass once per lifetime, for this
// process only: a restart forgets every entry and the servers of a cluster
// count apart. Entries are overwritten, never removed, so the keys must be
// a bounded set.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

namespace halyard::util {

class KeyThrottle {
 public:
  using Clock = std::chrono::system_clock;
  explicit KeyThrottle(Clock::duration lifetime) : lifetime_(lifetime) {}

  // Whether key may pass at now; a pass holds the key back until now plus
  // the lifetime. Test and record are one step, so of two calls at once for
  // one key one passes.
  bool Take(int64_t key, Clock::time_point now);

 private:
  const Clock::duration lifetime_;
  std::mutex mu_;
  std::map<int64_t, Clock::time_point> until_;  // guarded by mu_
};

}  // namespace halyard::util
