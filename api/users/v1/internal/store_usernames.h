// The username availability check of the user endpoints, asked of the store.
#pragma once

#include <string_view>

#include "store/store.h"
#include "store/users.h"
#include "users/usernames/usernames.h"

namespace halyard::api::users::v1::internal {

class StoreUsernames final : public ::halyard::users::usernames::UsernameAvailabilityChecker {
 public:
  explicit StoreUsernames(store::Store& db) : db_(db) {}
  Result<bool> IsUsernameAvailable(std::string_view name) override { return store::IsUsernameAvailable(db_, name); }

 private:
  store::Store& db_;
};

}  // namespace halyard::api::users::v1::internal
