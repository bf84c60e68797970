// The one check of a group's name, shared by the group endpoints and the
// user manager's alter command.
#pragma once

#include <string_view>

#include "store/store.h"
#include "util/errors.h"

namespace halyard::api::groups::v1 {

// API error 14 "Group name cannot be empty." for an empty name, API error 14
// with the table's message past 4096 bytes, and with enforceUniqueness API
// error 15 for a name another group bears. Store failures pass unchanged.
[[nodiscard]] Status ValidateGroupName(store::StatementRunner& db, std::string_view name, bool enforceUniqueness);

}  // namespace halyard::api::groups::v1
