#include "auth/providers/ldap/local_group.h"

namespace halyard::auth::providers::ldap {

bool IsLocalGroup(const std::map<std::string, config::LDAPConfig>& sections) {
  if (sections.empty()) return false;
  const config::LDAPConfig& c = sections.begin()->second;
  const bool groupsDisabled = c.GroupNameAttribute.empty() || c.GroupSearchBaseDN.empty() || c.GroupFilterBase.empty();
  const bool canBind = (!c.BindDN.empty() && c.BindPassword.IsSet()) || c.AnonymousBind;
  return groupsDisabled || !canBind;
}

}  // namespace halyard::auth::providers::ldap
