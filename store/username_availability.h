// The username availability check asked of the store, for the user
// endpoints and the providers that create users on first login.
#pragma once

#include <string_view>

#include "store/store.h"
#include "store/users.h"
#include "users/usernames/usernames.h"

namespace halyard::store {

class StoreUsernames final : public ::halyard::users::usernames::UsernameAvailabilityChecker {
 public:
  explicit StoreUsernames(Store& db) : db_(db) {}
  Result<bool> IsUsernameAvailable(std::string_view name) override { return store::IsUsernameAvailable(db_, name); }

 private:
  Store& db_;
};

}  // namespace halyard::store
