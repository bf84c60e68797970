// Lookups of a stored user or group by its provider key across every
// section, read with the section's unique-id attribute or with an older
// one: the user manager rewrites stored keys with them after the
// attribute changed.
#pragma once

#include <string>

#include "auth/providers/ldap/provider.h"
#include "auth/providers/ldap/records.h"
#include "util/errors.h"

namespace halyard::auth::providers::ldap {

// Asks the clients in order; attribute, when not empty, reads key with that
// attribute in place of the section's UniqueIdAttribute ("DN": key is a DN
// under UserSearchBaseDN). The first client that finds the entry gives it,
// with UniqueId computed by the section's current attribute. Each miss is
// logged at debug level; none found is "Unable to lookup user by provider
// key". The entry's role is the directory's, not resolved by the switches.
[[nodiscard]] Result<User> LookupUserByProviderKey(const Provider& provider, const UniqueId& key,
                                                   const std::string& attribute = "");
// The same for groups with GroupUniqueIdAttribute and GroupSearchBaseDN;
// "Unable to lookup group by provider key".
[[nodiscard]] Result<Group> LookupGroupByProviderKey(const Provider& provider, const UniqueId& key,
                                                     const std::string& attribute = "");

}  // namespace halyard::auth::providers::ldap
