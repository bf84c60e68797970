// The checks that refuse locked users (at login and on every authenticated
// request), the marker that records user activity, and users as mail
// addresses.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "auth/authcontext/provider.h"
#include "store/store.h"
#include "store/user_record.h"
#include "store/users.h"
#include "util/activity_tracker.h"

namespace halyard::users {

// API error 50 ("This user is locked.") for a locked user.
class lockedUserEnforcer final : public auth::authcontext::PostLoginEnforcer {
 public:
  [[nodiscard]] Status Enforce(const store::UserRecord& user) override;
};

class sessionLockedUserEnforcer final : public auth::authcontext::SessionEnforcer {
 public:
  [[nodiscard]] Status Enforce(const store::UserRecord& user) override;
};

std::shared_ptr<auth::authcontext::PostLoginEnforcer> NewLockedUserEnforcer();
std::shared_ptr<auth::authcontext::SessionEnforcer> NewSessionLockedUserEnforcer();

// Records a user's activity; the id 0 (no user) records nothing.
class activityMarker final : public util::ActivityMarker {
 public:
  explicit activityMarker(std::shared_ptr<store::UserActivityStore> store) : store_(std::move(store)) {}
  [[nodiscard]] Status Mark(int64_t userId) override;

 private:
  std::shared_ptr<store::UserActivityStore> store_;
};

std::shared_ptr<util::ActivityMarker> newActivityMarker(std::shared_ptr<store::UserActivityStore> store);
// Marks each user at most once per age plus a random share of jitter.
std::shared_ptr<util::ActivityTracker> NewActivityTracker(std::shared_ptr<store::UserActivityStore> store,
                                                          Duration age, Duration jitter);

struct MailAddress {
  std::string Name;
  std::string Address;
  friend bool operator==(const MailAddress&, const MailAddress&) = default;
};

// The user's display name and e-mail address.
MailAddress UserToAddress(const store::UserRecord& user);
// One address per user, in order; users without an address included.
std::vector<MailAddress> UsersToAddresses(const std::vector<store::UserRecord>& users);
std::vector<MailAddress> UsersToAddresses(const std::vector<std::shared_ptr<const store::UserRecord>>& users);

}  // namespace halyard::users
