// Whether the configured directory leaves group management to the server's
// own database.
#pragma once

#include <map>
#include <string>

#include "config/configuration.h"

namespace halyard::auth::providers::ldap {

// False with no LDAP section; for the first section in name order, true
// when its group settings are incomplete or it can bind neither with a bind
// DN and password nor anonymously.
bool IsLocalGroup(const std::map<std::string, config::LDAPConfig>& sections);

}  // namespace halyard::auth::providers::ldap
