/*
 * Checks the LDAP sections of the configuration and returns every problem found rather than
 * stopping at the first. verifyConfigs drives it: each section runs through a table of independent
 * checks and then the group rules, after which a second table and the automatic group settings are
 * compared across sections. Comparisons take the first section as the reference. Whether a
 * section's groups count as configured is decided in checkAllRequiredGroupConfigs, on which
 * several checks build, so a change there moves them all. The checks change no section; the one on
 * group sources may write a warning to the log instead of reporting an error.
 */
#include "auth/providers/ldap/settings_checks.h"

#include <fstream>
#include <functional>
#include <optional>

#include "auth/providers/ldap/client.h"
#include "util/fmt.h"
#include "zqlog/logger.h"

namespace halyard::auth::providers::ldap {

// None of these texts says which section is at fault. newConfigError adds that when a check fails,
// so the constants can be shared by all sections.
const Error errConfigMissing = errors::New("No LDAP configuration sections available");
const Error errConfigMissingServerAddress = errors::New("ServerAddress must be configured");
const Error errConfigMissingUserSearchBaseDN = errors::New("UserSearchBaseDN must be configured");
const Error errConfigMissingBindPassword = errors::New("BindPassword must exist when BindDN is specified");
const Error errConfigMissingBindDN = errors::New("BindDN must exist when BindPassword is specified");
const Error errConfigMissingUserSearchPatternUsername =
    errors::New("UserSearchPattern must contain '{username}' (no quotes)");
const Error errConfigMissingUserDNPatternUsername = errors::New("UserDNPattern must contain '{username}' (no quotes)");
const Error errConfigMissingUniqueIdAttribute = errors::New("UniqueIdAttribute must be defined");
const Error errConfigMissingUsernameAttribute = errors::New("UsernameAttribute must be defined");
const Error errConfigDoubleEncrypted = errors::New("StartTLS and TLS cannot be used simultaneously");
const Error errConfigBadInsecureTLS = errors::New("Cannot enable insecure TLS while not enabling TLS (or StartTLS)");
const Error errConfigMissingGroupUniqueIdAttribute = errors::New("GroupUniqueIdAttribute must be defined");
const Error errConfigMissingGroupMemberAttribute =
    errors::New("GroupMemberAttribute must exist when GroupMemberQuery is specified");
const Error errConfigMissingGroupMemberQuery =
    errors::New("GroupMemberQuery must exist when GroupMemberAttribute is specified");
const Error errConfigMissingBindCred = errors::New("BindDN and BindPassword must be defined if LDAP groups is defined");
const Error errConfigPermittedGroupsWhileGroupNotDefined =
    errors::New("You cannot define a list of permitted login groups if groups is not configured");
const Error errConfigMissingUserFilterConfiguration = errors::New("Either UserObjectClass or UserFilterBase must be defined");
const Error errConfigBindCredsWithAnonBind =
    errors::New("You must not specify BindDN or BindPassword when you've enabled AnonymousBind");
const Error errConfigExtraneousGroupUniqueId = errors::New(
    "GroupUniqueIdAttribute has been defined but groups are not configured. Configure LDAP groups or remove the "
    "setting");
const Error errConfigPartialGroupConfiguration = errors::New(
    "Partial LDAP groups configuration. You must configure GroupNameAttribute, GroupSearchBaseDN, and either "
    "GroupObjectClass or GroupFilterBase");
const Error errConfigMissingGroupFilterConfiguration = errors::New(
    "Either GroupObjectClass or GroupFilterBase must be defined when other settings for LDAP groups are present");
const Error errConfigRequiresEnabledGroups = errors::New("Authorization.UserGroups is required for LDAP groups to be enabled");
const Error errConfigBindCred =
    errors::New("BindDN and BindPassword must be either defined or left blank in all LDAP sections");
const Error errConfigWebSudo = errors::New("WebSudoMode and WebSudoModeDuration must match across LDAP sections");
const Error errConfigUserFirstNameAttribute =
    errors::New("UserFirstNameAttribute must be either defined or blank in all LDAP sections");
const Error errConfigUserLastNameAttribute =
    errors::New("UserLastNameAttribute must be either defined or blank in all LDAP sections");
const Error errConfigUserEmailAttribute =
    errors::New("UserEmailAttribute must be either defined or blank in all LDAP sections");
const Error errConfigUserRoleAttribute =
    errors::New("UserRoleAttribute must be either defined or blank in all LDAP sections");
const Error errConfigUserPosixUsernameAttribute =
    errors::New("PosixUsernameAttribute must be either defined or blank in all LDAP sections");
const Error errConfigUserPosixUIDAttribute =
    errors::New("PosixUIDAttribute must be either defined or blank in all LDAP sections");
const Error errConfigCredentialsRequireAutoLookup = errors::New(
    "GroupsAutoLookup is required when Authorization.ContentCredentialsUseGUID or "
    "Authorization.ContentCredentialsUseDN is enabled");
const Error errConfigGroupsProvisionRequireLookup =
    errors::New("GroupsAutoLookup is required when GroupsAutoProvision is enabled");
const Error errConfigGroupsAutoProvision = errors::New("GroupsAutoProvision must match across LDAP sections");
const Error errConfigGroupsAutoLookup = errors::New("GroupsAutoLookup must match across LDAP sections");
const Error errConfigMembershipUpdateInterval = errors::New("MembershipUpdateInterval must match across LDAP sections");

namespace {

bool passwordSet(const config::LDAPConfig& c) { return !c.BindPassword.String().empty(); }

using validator = std::function<std::optional<Error>(const config::LDAPConfig&)>;
// A check that fails with err when fails(c).
validator check(std::function<bool(const config::LDAPConfig&)> fails, const Error& err) {
  // Both the predicate and the error are held by value, because the returned check lives on in a
  // static table long after this call has ended.
  return [fails = std::move(fails), err](const config::LDAPConfig& c) -> std::optional<Error> {
    if (fails(c)) return err;
    return std::nullopt;
  };
}

// An empty pattern counts as not configured and passes. "(uid={username})" passes,
// "(uid=username)" fails.
bool lacksPlaceholder(const std::string& pattern) {
  return !pattern.empty() && pattern.find("{username}") == std::string::npos;
}

const std::vector<validator>& validators() {
  // Built on the first call and kept. The checks do not depend on each other and all of them run,
  // so one mistake can be reported twice. The order here is the order of the errors within a
  // section.
  static const std::vector<validator> list = {
      check([](const auto& c) { return c.ServerAddress.empty(); }, errConfigMissingServerAddress),
      check([](const auto& c) { return c.UserSearchBaseDN.empty(); }, errConfigMissingUserSearchBaseDN),
      check([](const auto& c) { return !c.BindDN.empty() && !passwordSet(c); }, errConfigMissingBindPassword),
      check([](const auto& c) { return passwordSet(c) && c.BindDN.empty(); }, errConfigMissingBindDN),
      check([](const auto& c) { return lacksPlaceholder(c.UserSearchPattern); },
            errConfigMissingUserSearchPatternUsername),
      check([](const auto& c) { return lacksPlaceholder(c.UserDNPattern); }, errConfigMissingUserDNPatternUsername),
      check([](const auto& c) { return c.UniqueIdAttribute.empty(); }, errConfigMissingUniqueIdAttribute),
      check([](const auto& c) { return c.UsernameAttribute.empty(); }, errConfigMissingUsernameAttribute),
      check([](const auto& c) { return c.TLS && c.StartTLS; }, errConfigDoubleEncrypted),
      check([](const auto& c) { return c.ServerTLSInsecure && !c.TLS && !c.StartTLS; }, errConfigBadInsecureTLS),
      check([](const auto& c) { return c.GroupUniqueIdAttribute.empty(); }, errConfigMissingGroupUniqueIdAttribute),
      check([](const auto& c) {
        // This check and the next demand that query and attribute come together.
        // GroupMemberAttributeIsDN lifts the demand in both directions.
        return !c.GroupMemberQuery.empty() && c.GroupMemberAttribute.empty() && !c.GroupMemberAttributeIsDN;
      },
            errConfigMissingGroupMemberAttribute),
      check([](const auto& c) {
        return !c.GroupMemberAttribute.empty() && c.GroupMemberQuery.empty() && !c.GroupMemberAttributeIsDN;
      },
            errConfigMissingGroupMemberQuery),
      check([](const auto& c) {
        // Applies once the group settings are complete, and an anonymous bind is exempt. With a
        // BindDN but no password and complete groups, a section gets this error as well as
        // errConfigMissingBindPassword.
        return checkAllRequiredGroupConfigs(c).has_value() && !c.AnonymousBind && !(!c.BindDN.empty() && passwordSet(c));
      },
            errConfigMissingBindCred),
      check([](const auto& c) { return !c.PermittedLoginGroups.empty() && isGroupsDisabled(c); },
            errConfigPermittedGroupsWhileGroupNotDefined),
      check([](const auto& c) { return c.UserFilterBase.empty(); }, errConfigMissingUserFilterConfiguration),
      check([](const auto& c) { return c.AnonymousBind && (!c.BindDN.empty() || passwordSet(c)); },
            errConfigBindCredsWithAnonBind),
  };
  return list;
}

// Tells sections without groups from those with complete or partial group settings. Returns the
// first problem only, unlike the table above.
std::optional<Error> assertGroupConfiguration(const config::LDAPConfig& c, const configContext& ctx) {
  if (c.GroupNameAttribute.empty() && c.GroupSearchBaseDN.empty() && c.GroupFilterBase.empty()) {
    // Without groups the id attribute may only be "DN". A section that sets it to "entryUUID" and
    // nothing else about groups is refused.
    if (c.GroupUniqueIdAttribute != "DN") return errConfigExtraneousGroupUniqueId;
    return std::nullopt;
  }
  // At least one of the three settings is present here, so the others become mandatory.
  // GroupNameAttribute alone gives the partial configuration error; with GroupSearchBaseDN added,
  // the missing filter is reported.
  if (Status st = checkAllRequiredGroupConfigs(c); !st) return st.error();
  // Comes after the completeness check, so a partial section is told about its missing settings
  // first.
  if (!ctx.userGroupsEnabled) return errConfigRequiresEnabledGroups;
  return std::nullopt;
}

// One error per section whose value differs from the first section's.
template <class Value>
void byReference(const LDAPSections& cfgs, const std::function<Value(const config::LDAPConfig&)>& value,
                 const Error& err, std::vector<Error>& out) {
  // Empty until the first section has been read, so a single section can never differ from
  // anything.
  std::optional<Value> reference;
  for (const auto& [name, c] : cfgs) {
    Value v = value(c);
    if (!reference) {
      reference = std::move(v);
    } else if (v != *reference) {
      // The first section is never blamed. If a is true while b and c are false, b and c are
      // reported, even though a is the odd one out.
      out.push_back(newConfigError(name, err));
    }
  }
}

// Compares whether the attribute is set, not its value: "givenName" in one section and "gn" in
// another agree, while "givenName" and an empty one do not.
void assertUserAttributeAreAllConsistent(const LDAPSections& cfgs,
                                         const std::function<bool(const config::LDAPConfig&)>& isEmpty,
                                         const Error& result, std::vector<Error>& out) {
  byReference<bool>(cfgs, isEmpty, result, out);
}

// Without a loaded configuration the answer is false, so inconsistent sources then lead to a
// warning only.
bool groupSourcesErrorOn() {
  std::shared_ptr<const config::Configuration> cfg = config::Config();
  return cfg != nullptr && cfg->Server.ErrorOnInconsistentLDAPGroupSources;
}

using crossValidator = std::function<void(const LDAPSections&, std::vector<Error>&)>;

const std::vector<crossValidator>& crossConfigValidators() {
  // Each entry appends to the shared list and returns nothing, so a failing comparison does not
  // keep the later ones from running.
  static const std::vector<crossValidator> list = {
      [](const LDAPSections& cfgs, std::vector<Error>& out) {
        byReference<bool>(cfgs, [](const auto& c) { return isDoubleBind(c); }, errConfigBindCred, out);
      },
      [](const LDAPSections& cfgs, std::vector<Error>& out) {
        // Mode and duration are compared as one pair, so a section that differs in both still gets
        // a single error.
        byReference<std::pair<bool, int64_t>>(
            cfgs, [](const auto& c) { return std::pair{c.WebSudoMode, c.WebSudoModeDuration.Get().ns}; },
            errConfigWebSudo, out);
      },
      [](const LDAPSections& cfgs, std::vector<Error>& out) {
        const bool on = groupSourcesErrorOn();
        // The call is made for its warning alone; with suppression on it returns success even when
        // the sources differ, so there is no status to look at.
        if (!on) {
          (void)AssertGroupsSourcesAreAllConsistent(cfgs, true);
          return;
        }
        // Added without newConfigError, because the message lists the state of every section
        // instead of blaming one.
        if (Status st = AssertGroupsSourcesAreAllConsistent(cfgs, false); !st) out.push_back(st.error());
      },
      [](const LDAPSections& cfgs, std::vector<Error>& out) {
        assertUserAttributeAreAllConsistent(cfgs, [](const auto& c) { return c.UserFirstNameAttribute.empty(); },
                                            errConfigUserFirstNameAttribute, out);
      },
      [](const LDAPSections& cfgs, std::vector<Error>& out) {
        assertUserAttributeAreAllConsistent(cfgs, [](const auto& c) { return c.UserLastNameAttribute.empty(); },
                                            errConfigUserLastNameAttribute, out);
      },
      [](const LDAPSections& cfgs, std::vector<Error>& out) {
        assertUserAttributeAreAllConsistent(cfgs, [](const auto& c) { return c.UserEmailAttribute.empty(); },
                                            errConfigUserEmailAttribute, out);
      },
      [](const LDAPSections& cfgs, std::vector<Error>& out) {
        assertUserAttributeAreAllConsistent(cfgs, [](const auto& c) { return c.UserRoleAttribute.empty(); },
                                            errConfigUserRoleAttribute, out);
      },
      [](const LDAPSections& cfgs, std::vector<Error>& out) {
        assertUserAttributeAreAllConsistent(cfgs, [](const auto& c) { return c.PosixUsernameAttribute.empty(); },
                                            errConfigUserPosixUsernameAttribute, out);
      },
      [](const LDAPSections& cfgs, std::vector<Error>& out) {
        assertUserAttributeAreAllConsistent(cfgs, [](const auto& c) { return c.PosixUIDAttribute.empty(); },
                                            errConfigUserPosixUIDAttribute, out);
      },
  };
  return list;
}

// Mixes two kinds of checks in one pass: rules a section must meet by itself, and agreement with
// the first section.
void assertGroupsAutoConfigsAreAllConsistent(const LDAPSections& cfgs, const configContext& ctx,
                                             std::vector<Error>& out) {
  const config::LDAPConfig* reference = nullptr;
  for (const auto& [name, c] : cfgs) {
    // Stands before the reference is chosen so that the first section is checked as well. With
    // lookup on in section a, and lookup off but provisioning on in both, b gets two errors:
    // provisioning needs lookup, and lookup does not match.
    if (!c.GroupsAutoLookup) {
      if (ctx.contentCredentialsProvision) out.push_back(newConfigError(name, errConfigCredentialsRequireAutoLookup));
      if (c.GroupsAutoProvision) out.push_back(newConfigError(name, errConfigGroupsProvisionRequireLookup));
    }
    if (reference == nullptr) {
      // Points into cfgs, which must stay unchanged during the loop.
      reference = &c;
      continue;
    }
    // Each setting has its own error, so a section that differs in all three is reported three
    // times.
    if (c.GroupsAutoProvision != reference->GroupsAutoProvision) {
      out.push_back(newConfigError(name, errConfigGroupsAutoProvision));
    }
    if (c.GroupsAutoLookup != reference->GroupsAutoLookup) out.push_back(newConfigError(name, errConfigGroupsAutoLookup));
    if (c.MembershipUpdateInterval.Get() != reference->MembershipUpdateInterval.Get()) {
      out.push_back(newConfigError(name, errConfigMembershipUpdateInterval));
    }
  }
}

}  // namespace

// Wraps err, so the constant stays reachable behind the added text. An empty section name drops
// the section part. For section "east" the result reads: LDAP configuration error in section
// "east": ServerAddress must be configured.
Error newConfigError(const std::string& section, const Error& err) {
  if (section.empty()) return Errorf("LDAP configuration error: %w", err);
  return Errorf("LDAP configuration error in section \"%s\": %w", section, err);
}

std::string GroupsSourcesNotConsistent::Message() const {
  std::string out =
      "Groups sources are not consistently configured across all LDAP configuration sections.\n"
      "The following groups states were found:\n";
  for (const auto& [name, state] : ConfigStates) out += "\"" + name + "\": " + state + "\n";
  return out + "\n";
}

// Success means that name attribute, search base and filter are all set. A section without any
// group settings fails as well, so a failure alone does not tell absent groups from partial ones;
// assertGroupConfiguration separates the two.
Status checkAllRequiredGroupConfigs(const config::LDAPConfig& c) {
  if (c.GroupNameAttribute.empty() || c.GroupSearchBaseDN.empty()) return Unexpected(errConfigPartialGroupConfiguration);
  if (c.GroupFilterBase.empty()) return Unexpected(errConfigMissingGroupFilterConfiguration);
  return Ok();
}

// Complete group settings are not enough: the section must also pass isDoubleBind, or its groups
// count as disabled.
bool isGroupsDisabled(const config::LDAPConfig& c) { return !checkAllRequiredGroupConfigs(c) || !isDoubleBind(c); }

// Sorts sections into remote, where directory groups are usable, and local, where they are
// disabled. Only a mixture is inconsistent: three remote sections pass, two remote and one local
// do not.
Status AssertGroupsSourcesAreAllConsistent(const LDAPSections& cfgs, bool suppressError) {
  std::map<std::string, configState> states;
  int remote = 0;
  int local = 0;
  for (const auto& [name, c] : cfgs) {
    const bool isRemote = !isGroupsDisabled(c);
    states[name] = isRemote ? "remote" : "local";
    (isRemote ? remote : local)++;
  }
  // Also covers an empty set of sections, where both counts are zero.
  if (remote == 0 || local == 0) return Ok();
  Error err = errors::Make<GroupsSourcesNotConsistent>(std::move(states));
  // The warning carries the same text as the error would; only the returned status differs.
  if (suppressError) {
    zqlog::DefaultLogger()->Warnf("Warning: %s", err.Message());
    return Ok();
  }
  return Unexpected(err);
}

bool halyardService() {
  // Worked out on the first call and kept for the life of the process.
  static const bool server = [] {
    // The arguments in this Linux file are separated by NUL bytes, so reading up to the first one
    // yields the program's path. If the file cannot be opened the text stays empty and the answer
    // is false.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string argv0;
    std::getline(in, argv0, '\0');
    // The slash makes the whole file name count: "/usr/sbin/halyard" matches,
    // "/usr/sbin/myhalyard" does not.
    return argv0.size() >= 8 && argv0.ends_with("/halyard");
  }();
  return server;
}

// An empty result means the configuration passed. Errors come section by section first, followed
// by those from comparing sections.
std::vector<Error> verifyConfigs(const LDAPSections& cfgs, const configContext& ctx) {
  std::vector<Error> out;
  // No early return is needed: with no sections the loops below do nothing and the comparisons
  // find no difference, so this stays the only error.
  if (cfgs.empty()) out.push_back(newConfigError("", errConfigMissing));
  for (const auto& [name, c] : cfgs) {
    for (const validator& v : validators()) {
      if (std::optional<Error> err = v(c)) out.push_back(newConfigError(name, *err));
    }
    if (std::optional<Error> err = assertGroupConfiguration(c, ctx)) out.push_back(newConfigError(name, *err));
  }
  // Runs even when single sections have failed, so all problems can be seen in one go.
  for (const crossValidator& v : crossConfigValidators()) v(cfgs, out);
  assertGroupsAutoConfigsAreAllConsistent(cfgs, ctx, out);
  return out;
}

}  // namespace halyard::auth::providers::ldap
