// The checks an LDAP provider's sections must pass before it starts: the
// per-section checks, the group configuration, the consistency of the
// sections with one another and the group-lookup settings. Every problem
// is reported, each with its exact text.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "util/errors.h"

namespace halyard::auth::providers::ldap {

// Fixed error values, compared by identity.
extern const Error errConfigMissing;
extern const Error errConfigMissingServerAddress;
extern const Error errConfigMissingUserSearchBaseDN;
extern const Error errConfigMissingBindPassword;
extern const Error errConfigMissingBindDN;
extern const Error errConfigMissingUserSearchPatternUsername;
extern const Error errConfigMissingUserDNPatternUsername;
extern const Error errConfigMissingUniqueIdAttribute;
extern const Error errConfigMissingUsernameAttribute;
extern const Error errConfigDoubleEncrypted;
extern const Error errConfigBadInsecureTLS;
extern const Error errConfigMissingGroupUniqueIdAttribute;
extern const Error errConfigMissingGroupMemberAttribute;
extern const Error errConfigMissingGroupMemberQuery;
extern const Error errConfigMissingBindCred;
extern const Error errConfigPermittedGroupsWhileGroupNotDefined;
extern const Error errConfigMissingUserFilterConfiguration;
extern const Error errConfigBindCredsWithAnonBind;
extern const Error errConfigExtraneousGroupUniqueId;
extern const Error errConfigPartialGroupConfiguration;
extern const Error errConfigMissingGroupFilterConfiguration;
extern const Error errConfigRequiresEnabledGroups;
extern const Error errConfigBindCred;
extern const Error errConfigWebSudo;
extern const Error errConfigUserFirstNameAttribute;
extern const Error errConfigUserLastNameAttribute;
extern const Error errConfigUserEmailAttribute;
extern const Error errConfigUserRoleAttribute;
extern const Error errConfigUserPosixUsernameAttribute;
extern const Error errConfigUserPosixUIDAttribute;
extern const Error errConfigCredentialsRequireAutoLookup;
extern const Error errConfigGroupsProvisionRequireLookup;
extern const Error errConfigGroupsAutoProvision;
extern const Error errConfigGroupsAutoLookup;
extern const Error errConfigMembershipUpdateInterval;

using LDAPSections = std::map<std::string, config::LDAPConfig>;

struct configContext {
  // Authorization.UserGroups.
  bool userGroupsEnabled = false;
  // Authorization.ContentCredentialsUseGUID or ...UseDN.
  bool contentCredentialsProvision = false;
};

// The error of one failed check in one section ("" for the whole
// configuration); it wraps the check's error value.
Error newConfigError(const std::string& section, const Error& err);

// The section groups' source: "local" (the server's database) or "remote"
// (the directory).
using configState = std::string;
// The group-source error: its text lists every section's state by name.
class GroupsSourcesNotConsistent final : public ErrorDetail {
 public:
  explicit GroupsSourcesNotConsistent(std::map<std::string, configState> states) : ConfigStates(std::move(states)) {}
  std::string Message() const override;
  const std::map<std::string, configState> ConfigStates;
};

// Every problem of the sections, in check order; empty when accepted.
std::vector<Error> verifyConfigs(const LDAPSections& cfgs, const configContext& ctx);
// Mixed local and remote sections: with suppressError a warning line and
// no error, else the group-source error.
[[nodiscard]] Status AssertGroupsSourcesAreAllConsistent(const LDAPSections& cfgs, bool suppressError);

// errConfigPartialGroupConfiguration, errConfigMissingGroupFilterConfiguration
// or none.
[[nodiscard]] Status checkAllRequiredGroupConfigs(const config::LDAPConfig& c);
// Group settings incomplete, or no service account to search with.
bool isGroupsDisabled(const config::LDAPConfig& c);

// Whether the running program is the server (its path ends in "/halyard")
// rather than a tool sharing this package; fixed at the first call.
bool halyardService();

}  // namespace halyard::auth::providers::ldap
