/*
 * Refuses locked users, records user activity and converts users to mail addresses. Both enforcers
 * delegate to refuseLocked, so the login and session checks apply the same rule, and each factory
 * returns its enforcer behind the auth interface it serves. Activity goes from the tracker, which
 * is given age and jitter, through activityMarker to the store.
 */
#include "users/enforcers.h"

#include "api/api_error.h"

namespace halyard::users {

namespace {

Status refuseLocked(const store::UserRecord& user) {
  if (user.Locked) return Unexpected(api::NewApiUserError(50));
  return Ok();
}

}  // namespace

Status lockedUserEnforcer::Enforce(const store::UserRecord& user) { return refuseLocked(user); }

Status sessionLockedUserEnforcer::Enforce(const store::UserRecord& user) { return refuseLocked(user); }

std::shared_ptr<auth::authcontext::PostLoginEnforcer> NewLockedUserEnforcer() {
  return std::make_shared<lockedUserEnforcer>();
}

std::shared_ptr<auth::authcontext::SessionEnforcer> NewSessionLockedUserEnforcer() {
  return std::make_shared<sessionLockedUserEnforcer>();
}

Status activityMarker::Mark(int64_t userId) {
  // Success without touching the store, so callers need not treat a request without a user
  // specially.
  if (userId == 0) return Ok();
  return store_->MarkUserActivity(userId);
}

std::shared_ptr<util::ActivityMarker> newActivityMarker(std::shared_ptr<store::UserActivityStore> store) {
  return std::make_shared<activityMarker>(std::move(store));
}

std::shared_ptr<util::ActivityTracker> NewActivityTracker(std::shared_ptr<store::UserActivityStore> store,
                                                          Duration age, Duration jitter) {
  return util::NewActivityTracker(newActivityMarker(std::move(store)), age, jitter);
}

MailAddress UserToAddress(const store::UserRecord& user) { return MailAddress{user.DisplayName(), user.Email}; }

namespace {

// Users given as records or as pointers to them.
template <class Users>
std::vector<MailAddress> addressesOfUsers(const Users& users) {
  std::vector<MailAddress> out;
  out.reserve(users.size());
  for (const auto& u : users) {
    // Decided at compile time: a shared pointer can be dereferenced and takes the first branch, a
    // record cannot and takes the second. Pointers must not be null.
    if constexpr (requires { *u; }) {
      out.push_back(UserToAddress(*u));
    } else {
      out.push_back(UserToAddress(u));
    }
  }
  return out;
}

}  // namespace

std::vector<MailAddress> UsersToAddresses(const std::vector<store::UserRecord>& users) {
  return addressesOfUsers(users);
}

std::vector<MailAddress> UsersToAddresses(const std::vector<std::shared_ptr<const store::UserRecord>>& users) {
  return addressesOfUsers(users);
}

}  // namespace halyard::users
