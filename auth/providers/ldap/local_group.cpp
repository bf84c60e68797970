/*
 * Judges by the first section in name order alone, because the map is sorted by key.
 */
#include "auth/providers/ldap/local_group.h"

#include "auth/providers/ldap/settings_checks.h"

namespace halyard::auth::providers::ldap {

bool IsLocalGroup(const std::map<std::string, config::LDAPConfig>& sections) {
  if (sections.empty()) return false;
  return isGroupsDisabled(sections.begin()->second);
}

}  // namespace halyard::auth::providers::ldap
