// The access lists of content items, read by every access check: the store
// lookups of the same names, answered from the handle's caches outside a
// transaction.
#pragma once

#include <cstdint>
#include <vector>

#include "store/app_roles.h"
#include "store/executor.h"
#include "util/errors.h"

namespace halyard::caches {

// What store::GetAppUsers and GetAppGroups return, with their errors;
// inside a util::NonBlockingScope a lookup that would read the store
// returns util::ErrWouldBlock.
[[nodiscard]] Result<std::vector<store::UserAppPrincipal>> GetAppUsers(store::StatementRunner& db, int64_t appId);
[[nodiscard]] Result<std::vector<store::GroupAppPrincipal>> GetAppGroups(store::StatementRunner& db, int64_t appId);

}  // namespace halyard::caches
