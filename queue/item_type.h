// The kinds of queued work: each fixes the queue name its rows go under, the
// priority they are stored with and the name logs show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "util/errors.h"

namespace halyard::queue {

enum class ItemType : int64_t {
  ScheduledRender = 1,
  GitFetch = 2,
  MembershipUpdater = 3,
  JobFinalizer = 4,
};

// "ScheduledRender", ... or "Unknown ItemType: %d".
std::string String(ItemType t);
// "default", "git", "memberships", "job-finalizer"; "default" for others.
std::string QueueName(ItemType t);
// 100 for the known types, 1000 for any other.
int64_t Priority(ItemType t);
// 1 to 4 come back with no error; any other number comes back unchanged
// with "%d is not a valid ItemType".
std::pair<ItemType, std::optional<Error>> ItemTypeOf(int64_t n);

}  // namespace halyard::queue
