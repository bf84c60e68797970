/*
 * Maps item types to their texts and priorities, and gives numbers outside the enum an answer too,
 * since ItemTypeOf casts whatever number it gets.
 */
#include "queue/item_type.h"

#include "util/fmt.h"

namespace halyard::queue {

namespace {

// The bounds must follow the enum: a type added as 5 without raising the upper one would get
// priority 1000 and be rejected by ItemTypeOf.
bool known(ItemType t) {
  auto n = static_cast<int64_t>(t);
  return n >= 1 && n <= 4;
}

}  // namespace

std::string String(ItemType t) {
  switch (t) {
    case ItemType::ScheduledRender:
      return "ScheduledRender";
    case ItemType::GitFetch:
      return "GitFetch";
    case ItemType::MembershipUpdater:
      return "MembershipUpdater";
    case ItemType::JobFinalizer:
      return "JobFinalizer";
  }
  // Reached only by values without a case; 7 gives "Unknown ItemType: 7".
  return Sprintf("Unknown ItemType: %d", static_cast<int64_t>(t));
}

std::string QueueName(ItemType t) {
  switch (t) {
    case ItemType::GitFetch:
      return "git";
    case ItemType::MembershipUpdater:
      return "memberships";
    case ItemType::JobFinalizer:
      return "job-finalizer";
    case ItemType::ScheduledRender:
      break;
  }
  return "default";
}

int64_t Priority(ItemType t) { return known(t) ? 100 : 1000; }

std::pair<ItemType, std::optional<Error>> ItemTypeOf(int64_t n) {
  auto t = static_cast<ItemType>(n);
  if (known(t)) return {t, std::nullopt};
  return {t, Errorf("%d is not a valid ItemType", n)};
}

}  // namespace halyard::queue
