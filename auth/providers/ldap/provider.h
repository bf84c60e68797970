// The LDAP provider's construction, settings and self-description: a
// client per section with its bind password and derived settings, the
// settings checks, the group support and the helper that asks every
// server. The login operations build on it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/authcontext/provider.h"
#include "auth/providers/baseprovider/baseprovider.h"
#include "auth/providers/ldap/client.h"
#include "auth/providers/ldap/remote_user_groups.h"
#include "config/accessors.h"
#include "config/configuration.h"
#include "store/store.h"

namespace halyard::auth::providers::ldap {

class Provider {
 public:
  std::shared_ptr<baseprovider::DatabaseGroups> DatabaseGroups;
  // One per section, in ascending section-name order.
  std::vector<std::shared_ptr<Client>> Clients;
  // The sections as the clients use them: bind passwords loaded, derived
  // settings filled in.
  std::map<std::string, config::LDAPConfig> Configs;
  std::shared_ptr<store::Store> Store;
  std::shared_ptr<authcontext::PostLoginEnforcer> Enforcer;
  bool remoteGroupsEnabled = false;
  config::CommonGroupProvisioning CommonGroupProvisioning;
  std::shared_ptr<RemoteUserGroupsHelper> groupsHelper;
  bool GroupsAutoLookup = false;
  bool SearchEnabled = false;
  Duration MembershipUpdateInterval{};
  std::shared_ptr<zqlog::Logger> scannerLogger;
  std::shared_ptr<zqlog::DebugLogger> debugLogger;
  std::shared_ptr<zqlog::DebugLogger> scannerDebugLogger;
  std::shared_ptr<zqlog::DebugLogger> updaterDebugLogger;

  // Read from the current settings on every call.
  authcontext::ProviderAttributes Attributes() const;
  // The settings checks over Configs: each problem logged at error level,
  // then "There were LDAP configuration errors".
  [[nodiscard]] Status Preflight() const;
  // GroupsAutoProvision together with GroupsByUniqueId is refused.
  [[nodiscard]] Status Validate() const;
  // Start-up checks that stored provider keys fit the unique-id settings.
  [[nodiscard]] Status validateUsersUniqueId() const;
  [[nodiscard]] Status validateGroupsUniqueId() const;
};

struct NewProviderResult {
  std::shared_ptr<Provider> provider;
  // A failed Preflight comes back beside the provider; start-up treats it
  // as fatal all the same.
  std::optional<Error> preflight;
};

// Builds the provider from the current settings. Fails without a provider
// on a bind-password problem, a stored-identifier problem (server only) and
// the two role-switch errors.
[[nodiscard]] Result<NewProviderResult> NewProvider(std::shared_ptr<store::Store> store,
                                                    std::shared_ptr<authcontext::PostLoginEnforcer> enforcer);

// Fills empty derived settings of one section (filter bases, patterns,
// unique-id and POSIX attributes) from the others.
void AssignDerivedSettings(config::LDAPConfig& record);
// Reads BindPasswordFile into BindPassword (trailing CR and LF dropped).
[[nodiscard]] Status loadBindPassword(const std::string& name, config::LDAPConfig& record);

}  // namespace halyard::auth::providers::ldap
