// The one check of a group's name and the one of who may set a group's
// POSIX gid, shared by the group endpoints and the user manager.
#pragma once

#include <functional>
#include <string_view>

#include "auth/authroles/auth_role.h"
#include "store/store.h"
#include "util/errors.h"

namespace halyard::api::groups::v1 {

// API error 14 "Group name cannot be empty." for an empty name, API error 14
// with the table's message past 4096 bytes, and with enforceUniqueness API
// error 15 for a name another group bears. Store failures pass unchanged.
[[nodiscard]] Status ValidateGroupName(store::StatementRunner& db, std::string_view name, bool enforceUniqueness);

// Runs write in a new transaction after taking a lock of the name and
// testing it again (API error 15 when another group bears it by then), so
// that of two requests giving one name the later is refused. Call it
// where names must be unique, after ValidateGroupName gave its answers.
[[nodiscard]] Status WriteWithUniqueName(store::Store& db, std::string_view name,
                                         const std::function<Status(store::Store&)>& write);

// API error 132 naming the provider unless it is "ldap", "saml" or
// "oauth2", then API error 22 for a role without change_groups; ownership
// of the group does not count.
[[nodiscard]] Status canSetGid(std::string_view providerName, const auth::authroles::AuthRole& role);

}  // namespace halyard::api::groups::v1
