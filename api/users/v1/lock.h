// POST /__api__/v1/users/:key/lock sets or clears an account's lock; PUT
// /__api__/v1/users/:key/preferences merges a user's dashboard preferences.
// Neither touches the user's attributes.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "api/router/invoker/invoker.h"
#include "store/store.h"
#include "util/errors.h"

namespace halyard::api::users::v1 {

// "locked": none when null or absent.
struct LockInputDTO {
  std::optional<bool> Locked;
  [[nodiscard]] Status UnmarshalJSON(std::string_view json);
};

// The target is looked up before the lock_users check (4 before 49).
router::invoker::InvokerFactory NewLockFactory(std::shared_ptr<store::Store> store);
// Administrators, or the user themself; others get API error 9.
router::invoker::InvokerFactory NewUpdatePreferencesFactory(std::shared_ptr<store::Store> store);

}  // namespace halyard::api::users::v1
