// Limits how often the last-use time of users, API keys and service tokens
// is written: each identifier is marked at most once per age plus jitter.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "util/errors.h"
#include "util/value.h"

namespace halyard::util {

class ActivityMarker {
 public:
  virtual ~ActivityMarker() = default;
  // Records now as the last use of id (for instance in the users table).
  [[nodiscard]] virtual Status Mark(int64_t id) = 0;
};

class ActivityTracker {
 public:
  virtual ~ActivityTracker() = default;
  // Marks id unless it was marked less than its due time ago; returns the
  // marker's result, or success without marking. The marker runs outside
  // the tracker's lock. The tracker keeps one entry per identifier seen.
  // Inside a NonBlockingScope a mark that is due is ErrWouldBlock, and
  // nothing is recorded: the run off the I/O thread makes it.
  [[nodiscard]] virtual Status Track(int64_t id) = 0;
};

using ActivityClock = std::function<std::chrono::steady_clock::time_point()>;

// A tracker with an empty map; now defaults to the steady clock.
std::shared_ptr<ActivityTracker> NewActivityTracker(std::shared_ptr<ActivityMarker> marker, Duration age,
                                                    Duration jitter, ActivityClock now = {});

}  // namespace halyard::util
