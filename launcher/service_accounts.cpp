/*
 * Looks a name up in the fixed list by exact match, unless validation is off.
 */
#include "launcher/service_accounts.h"

#include <algorithm>

namespace halyard::launcher {

bool StaticServiceAccountManager::IsValid(const std::string& name) const {
  // With validation on, an empty list refuses every name.
  if (!validateServiceAccounts_) return true;
  return std::find(serviceAccounts_.begin(), serviceAccounts_.end(), name) != serviceAccounts_.end();
}

}  // namespace halyard::launcher
