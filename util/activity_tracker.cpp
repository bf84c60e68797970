#include "util/activity_tracker.h"

#include <mutex>
#include <utility>
#include <unordered_map>

#include "util/blocking.h"
#include "util/jitter_ticker.h"
#include "util/recent_keys.h"

namespace halyard::util {
namespace {

class activityTracker final : public ActivityTracker {
 public:
  activityTracker(std::shared_ptr<ActivityMarker> marker, Duration age, Duration jitter, ActivityClock now)
      : marker_(std::move(marker)), age_(age), jitter_(jitter), now_(std::move(now)) {
    if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
  }

  Status Track(int64_t id) override {
    // Each thread keeps the due times it read last. An identifier's due
    // time is only ever replaced once passed, by a later one: one read
    // here and not yet passed is passed by none in the map either, and the
    // lock every I/O thread shares is then not taken.
    thread_local RecentKeys<std::pair<uint64_t, int64_t>, std::chrono::steady_clock::time_point, 4> seen;
    const std::pair<uint64_t, int64_t> key{stamp_, id};
    {
      const auto* due = seen.Find(key);
      if (due != nullptr && *due > now_()) return Ok();
    }
    {
      std::lock_guard lock(lock_);
      auto now = now_();
      auto it = ids_.find(id);
      if (it != ids_.end() && it->second > now) {
        seen.Put(key, it->second);
        return Ok();
      }
      // The mark is a write: made by the run off the I/O thread.
      if (InNonBlockingScope()) return Unexpected(ErrWouldBlock);
      ids_[id] = now + AddJitter(age_, jitter_).chrono();
    }
    return marker_->Mark(id);
  }

 private:
  // Which tracker a thread's kept due time came from.
  const uint64_t stamp_ = NewStamp();
  std::shared_ptr<ActivityMarker> marker_;
  std::mutex lock_;
  std::unordered_map<int64_t, std::chrono::steady_clock::time_point> ids_;
  Duration age_;
  Duration jitter_;
  ActivityClock now_;
};

}  // namespace

std::shared_ptr<ActivityTracker> NewActivityTracker(std::shared_ptr<ActivityMarker> marker, Duration age,
                                                    Duration jitter, ActivityClock now) {
  return std::make_shared<activityTracker>(std::move(marker), age, jitter, std::move(now));
}

}  // namespace halyard::util
