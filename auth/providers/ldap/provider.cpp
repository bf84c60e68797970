/*
 * Turns the published settings into a ready Provider, then answers start-up checks and capability
 * questions from it. NewProvider copies the LDAP sections, loads each bind password, fills the
 * derived settings and builds one client per section; Preflight, the stored-identifier checks and
 * the role-switch checks come after that and so see completed sections. Group and search switches
 * are taken from the first section by name, while Attributes looks across the sections. Configs is
 * the state these methods share, but changing it later does not reach the clients, which were
 * given their own copies.
 */
#include "auth/providers/ldap/provider.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

#include "auth/providers/ldap/lookups.h"
#include "auth/providers/ldap/settings_checks.h"
#include "keysmith/crypt/crypter.h"
#include "logger/debug/regions.h"
#include "store/groups.h"
#include "store/users.h"
#include "util/fmt.h"
#include "util/jitter_ticker.h"

namespace halyard::auth::providers::ldap {
namespace {

// Interval of the ticker handed to each section's cacher.
constexpr Duration kSweepInterval{std::chrono::seconds(3)};

// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Compares bytes, so letter case and spacing must agree for a DN to count as being under a base.
// An empty suffix matches every string.
bool endsWith(const std::string& s, const std::string& suffix) { return s.ends_with(suffix); }

// One identifier kind (users or groups) checked against every section.
struct idCheck {
  const char* kind;        // "users" or "groups"
  const char* attribute;   // the setting's name
  // Carries its own trailing space when not empty, because the message puts it directly before
  // --update-ids-using: "--groups " gives "alter --groups --update-ids-using", and "" gives "alter
  // --update-ids-using".
  const char* alterFlags;  // the tool's flags for this kind
};

// One stored user or group: the DN recorded with it and its provider key as text. Comparing both
// with a section's base tells whether the key is itself a DN.
struct storedId {
  std::string dn;
  std::string key;
};

// Decides per section whether stored keys fit its unique-id attribute, and returns the first
// mismatch in section-name order. A row belongs to a section when its DN ends with the section's
// search base, and relies on DNs when its key does too. Rows outside every base are ignored, so an
// empty store passes.
Status validateIds(const std::map<std::string, config::LDAPConfig>& configs, const std::vector<storedId>& ids,
                   const idCheck& check, bool groups) {
  for (const auto& [name, c] : configs) {
    const std::string& base = groups ? c.GroupSearchBaseDN : c.UserSearchBaseDN;
    const std::string& attribute = groups ? c.GroupUniqueIdAttribute : c.UniqueIdAttribute;
    if (attribute == kDNAttribute) {
      zqlog::DefaultLogger()->Warnf(
          "Warning: the configuration for the LDAP server '%s' relies on Distinguished Names (DN) to identify %s "
          "uniquely. Please refer to the LDAP section in the Admin Guide and update your %s setting.",
          name, check.kind, check.attribute);
      // One relying row is enough to accept the DN setting, so the scan stops there. Example: with
      // base "ou=people,dc=example,dc=com", a row with DN "uid=a,ou=people,dc=example,dc=com" and
      // key "AAECAw==" raises belongingOnly to 1; if no other row has a DN as its key, the section
      // is refused. With no rows under the base, both values keep their start state and the
      // section passes.
      int belongingOnly = 0;
      bool relies = false;
      for (const storedId& id : ids) {
        if (!endsWith(id.dn, base)) continue;
        if (endsWith(id.key, base)) {
          relies = true;
          break;
        }
        belongingOnly++;
      }
      if (!relies && belongingOnly > 0) {
        return Unexpected(Errorf(
            "'%s' LDAP uses Distinguished Names (DN) to identify %s but there are no %s relying on it. You must run "
            "'accountctl alter %s--update-ids-using' passing the previously used value for %s",
            name, check.kind, check.kind, check.alterFlags, check.attribute));
      }
      continue;
    }
    // The opposite case: the section uses a real attribute, so a single row still keyed by a DN
    // under the base is refused, however many others already fit.
    for (const storedId& id : ids) {
      if (endsWith(id.dn, base) && endsWith(id.key, base)) {
        return Unexpected(Errorf(
            "'%s' LDAP uses '%s' to identify %s but there are still %s relying on Distinguished Names (DN). You must "
            "first run 'accountctl alter %s--update-ids-using DN'",
            name, attribute, check.kind, check.kind, check.alterFlags));
      }
    }
  }
  return Ok();
}

}  // namespace

// Fills only empty fields and leaves a field empty when its own inputs are missing. The order
// counts: UserFilterBase must be settled before UserSearchPattern is built from it. Example: class
// "person" and attribute "uid" give "objectClass=person" and then
// "(&(objectClass=person)(uid={username}))", where {username} stays as a literal placeholder.
void AssignDerivedSettings(config::LDAPConfig& r) {
  if (r.UserFilterBase.empty() && !r.UserObjectClass.empty()) r.UserFilterBase = "objectClass=" + r.UserObjectClass;
  if (r.UserSearchPattern.empty() && !r.UserFilterBase.empty() && !r.UsernameAttribute.empty()) {
    r.UserSearchPattern = "(&(" + r.UserFilterBase + ")(" + r.UsernameAttribute + "={username}))";
  }
  if (r.UserDNPattern.empty() && !r.UsernameAttribute.empty() && !r.UserSearchBaseDN.empty()) {
    r.UserDNPattern = r.UsernameAttribute + "={username}," + r.UserSearchBaseDN;
  }
  if (r.GroupFilterBase.empty() && !r.GroupObjectClass.empty()) r.GroupFilterBase = "objectClass=" + r.GroupObjectClass;
  if (r.UniqueIdAttribute.empty()) r.UniqueIdAttribute = kDNAttribute;
  if (r.GroupUniqueIdAttribute.empty()) r.GroupUniqueIdAttribute = kDNAttribute;
  if (r.PosixUsernameAttribute.empty()) r.PosixUsernameAttribute = "posix_username";
  if (r.PosixUIDAttribute.empty()) r.PosixUIDAttribute = "posix_uid";
}

// Works on the caller's record in place and must run before a client is built from it. Without a
// BindPasswordFile the configured BindPassword is left as it is and only probed.
Status loadBindPassword(const std::string& name, config::LDAPConfig& record) {
  std::shared_ptr<const config::Configuration> cfg = baseprovider::Settings();
  if (!record.BindPasswordFile.empty()) {
    // Refused before the file is opened, so neither setting silently wins over the other.
    if (record.BindPassword.IsSet()) {
      return Unexpected(errors::New("ldap: Both BindPassword and BindPasswordFile are defined; use only one"));
    }
    std::ifstream in(record.BindPasswordFile, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    // The check looks at the input stream, not at content: an empty file makes the insertion set
    // failbit on content although reading went well. Such a file gives an empty password, not an
    // error.
    if (!in.is_open() || in.bad()) {
      return Unexpected(Errorf("ldap: Could not load the BindPasswordFile: %s",
                               Sprintf("open %s: %s", record.BindPasswordFile, std::string(std::strerror(errno)))));
    }
    zqlog::DefaultLogger()->Infof("Using `BindPasswordFile` (%s) to populate `BindPassword` value.",
                                  record.BindPasswordFile);
    // Only line ends at the very end go; inner ones and trailing spaces are part of the password.
    // "s3cret \n" becomes "s3cret ".
    std::string value = content.str();
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    record.BindPassword.SetValue(value);
    record.BindPassword.Location = "LDAP\"" + name + "\".BindPasswordFile";
  }
  // Probed once so that a plain-text value is warned about at start; the
  // client opens it again at each bind.
  (void)record.BindPassword.TryDecrypt(*zqlog::DefaultLogger(), cfg->Crypter().get());
  return Ok();
}

Result<NewProviderResult> NewProvider(std::shared_ptr<store::Store> store,
                                      std::shared_ptr<authcontext::PostLoginEnforcer> enforcer) {
  std::shared_ptr<const config::Configuration> cfg = baseprovider::Settings();
  auto p = std::make_shared<Provider>();
  p->Store = std::move(store);
  p->Enforcer = std::move(enforcer);
  p->scannerLogger = zqlog::DefaultLogger()->WithField("ldap_operation", "membership scan");
  p->debugLogger = zqlog::NewDebugLogger(logger::debug::LDAP);
  p->scannerDebugLogger = p->debugLogger->WithSubRegion("membership scan");
  p->updaterDebugLogger = p->debugLogger->WithSubRegion("membership update");

  // A copy, so the passwords and derived values written below stay out of the published settings.
  p->Configs = cfg->LDAP;
  for (auto& [name, record] : p->Configs) {
    // Password and derived settings must both be in place before the client is created, because it
    // receives a snapshot of record. A password error ends construction at once, at the first
    // section concerned.
    HY_TRY(loadBindPassword(name, record));
    AssignDerivedSettings(record);
    auto cache = NewCacher(record.CacheTTL.Get(), util::NewJitterTicker(Context::Background(), kSweepInterval, Duration()));
    p->Clients.push_back(NewRealClient(name, std::make_shared<const config::LDAPConfig>(record), std::move(cache)));
  }
  // Built after the loop so that it is given the full list of clients.
  p->groupsHelper = NewRemoteUserGroupsHelper(p->scannerLogger, p->debugLogger, cfg->Authentication.WarningDelay.Get(),
                                              cfg->Authentication.MirroredLDAPServers, p->Clients);
  // A preflight failure is kept and returned, not turned into an error here. It also skips the
  // stored-identifier checks, which would otherwise judge rows against settings already known to
  // be wrong.
  std::optional<Error> preflight;
  if (Status st = p->Preflight(); !st) preflight = st.error();
  if (!preflight && halyardService()) {
    // Both checks run before either result is looked at; when both fail, the users' error is the
    // one returned.
    for (Status st : {p->validateUsersUniqueId(), p->validateGroupsUniqueId()}) {
      if (!st) return Unexpected(Errorf("LDAP Configuration Problem Detected: %s", st.error().Message()));
    }
  }

  // These defaults stand when there are no sections: groups count as remote, and the role-mapping
  // check below does not fail.
  bool roleAttribute = true;
  p->remoteGroupsEnabled = true;
  if (!p->Configs.empty()) {
    // The map is ordered by name, so with sections "a" and "b" it is "a" that sets the group,
    // search and role switches for the whole provider.
    const config::LDAPConfig& c = p->Configs.begin()->second;
    const bool complete = checkAllRequiredGroupConfigs(c).has_value();
    const bool canBind = isDoubleBind(c);
    // Remote groups need complete group settings and a double bind. Missing either one also turns
    // GroupsAutoLookup off below, whatever the section asks for.
    p->remoteGroupsEnabled = complete && canBind;
    p->CommonGroupProvisioning = {c.GroupsAutoProvision, c.GroupsByUniqueId};
    p->SearchEnabled = canBind;
    p->GroupsAutoLookup = c.GroupsAutoLookup && p->remoteGroupsEnabled;
    p->MembershipUpdateInterval = c.MembershipUpdateInterval.Get();
    roleAttribute = !c.UserRoleAttribute.empty();
  }
  // Has to follow the block above, which settles remoteGroupsEnabled. The role-group check further
  // down then asks the object chosen here whether groups are enabled.
  p->DatabaseGroups = p->remoteGroupsEnabled
                          ? baseprovider::NewDatabaseRemoteGroups(p->Store, zqlog::DefaultLogger().get())
                          : baseprovider::NewDatabaseLocalGroups(p->Store, cfg->Authorization.UserGroups,
                                                                 zqlog::DefaultLogger().get());
  if (cfg->Authorization.UserRoleMapping && !roleAttribute) {
    return Unexpected(errors::New("Authorization.UserRoleMapping is enabled but LDAP is not configured with roles"));
  }
  if (cfg->Authorization.UserRoleGroupMapping) {
    if (!p->DatabaseGroups->GroupAttributes().GroupsEnabled) {
      return Unexpected(errors::New("Authorization.UserRoleGroupMapping is enabled but LDAP is not configured with groups"));
    }
    // Having both is allowed and only warned about; construction goes on.
    if (roleAttribute) {
      zqlog::DefaultLogger()->Warnf(
          "Warning: Authorization.UserRoleGroupMapping ignores the presence of LDAP.UserRoleAttribute which should be "
          "removed.");
    }
  }
  return NewProviderResult{std::move(p), std::move(preflight)};
}

Status Provider::Preflight() const {
  std::shared_ptr<const config::Configuration> cfg = baseprovider::Settings();
  // The switches come from the current settings but the sections from Configs, so the checks see
  // loaded passwords and derived values. The GUID and DN credential options are merged: either one
  // sets the second flag.
  const configContext ctx{cfg->Authorization.UserGroups,
                          cfg->Authorization.ContentCredentialsUseGUID || cfg->Authorization.ContentCredentialsUseDN};
  std::vector<Error> problems = verifyConfigs(Configs, ctx);
  if (problems.empty()) return Ok();
  for (const Error& e : problems) zqlog::DefaultLogger()->Errorf("%s", e.Message());
  return Unexpected(errors::New("There were LDAP configuration errors"));
}

Status Provider::Validate() const { return config::Validate(CommonGroupProvisioning); }

Status Provider::validateUsersUniqueId() const {
  // A store failure is logged and returned as it is, so callers cannot take an unreadable store
  // for a passed check.
  Result<std::vector<store::UserRecord>> users = store::ListAllUsers(*Store);
  if (!users) {
    zqlog::DefaultLogger()->Errorf("Failed to validate users: %s", users.error().Message());
    return Unexpected(users.error());
  }
  std::vector<storedId> ids;
  for (const store::UserRecord& u : *users) ids.push_back({u.DN.String, u.ProviderKey.String()});
  return validateIds(Configs, ids, {"users", "UniqueIdAttribute", ""}, false);
}

Status Provider::validateGroupsUniqueId() const {
  Result<std::vector<store::GroupRecord>> groups = store::ListAllGroups(*Store);
  if (!groups) {
    zqlog::DefaultLogger()->Errorf("Failed to validate groups: %s", groups.error().Message());
    return Unexpected(groups.error());
  }
  std::vector<storedId> ids;
  for (const store::GroupRecord& g : *groups) ids.push_back({g.DN.String, g.ProviderKey.String()});
  return validateIds(Configs, ids, {"groups", "GroupUniqueIdAttribute", "--groups "}, true);
}

authcontext::ProviderAttributes Provider::Attributes() const {
  std::shared_ptr<const config::Configuration> cfg = baseprovider::Settings();
  bool webSudo = false;
  Duration webSudoDuration{};
  // The first section by name with WebSudoMode on decides the duration for the whole provider;
  // later sections are not consulted.
  for (const auto& [name, c] : Configs) {
    if (c.WebSudoMode) {
      webSudo = true;
      webSudoDuration = c.WebSudoModeDuration.Get();
      break;
    }
  }
  authcontext::ProviderAttributes a = baseprovider::CredentialAttributes(*cfg, webSudo, webSudoDuration);
  a.User = {true, SearchEnabled, true};
  a.Group = DatabaseGroups->GroupAttributes();
  a.Profile.UniqueUsernames = false;
  // True when there are no sections, as std::all_of is on an empty range; the fields below then go
  // to the provider.
  auto every = [&](auto has) {
    return std::all_of(Configs.begin(), Configs.end(), [&](const auto& entry) { return has(entry.second); });
  };
  const auto provider = authcontext::NewUserInfoEditableByFromType("provider");
  const auto configured =
      authcontext::NewUserInfoEditableByFromType(lower(cfg->Authorization.UserInfoEditableBy.String()));
  // A field belongs to the provider only if every section maps it; one section without the
  // attribute hands it to the configured editors for all users. For names, a first-name or a
  // last-name attribute is enough. Example: if "a" has a mail attribute and "b" has none,
  // EmailEditableBy is the configured value.
  a.Profile.NameEditableBy =
      every([](const config::LDAPConfig& c) { return !c.UserFirstNameAttribute.empty() || !c.UserLastNameAttribute.empty(); })
          ? provider
          : configured;
  a.Profile.EmailEditableBy = every([](const config::LDAPConfig& c) { return !c.UserEmailAttribute.empty(); }) ? provider : configured;
  a.Profile.UsernameEditableBy = provider;
  // The || binds tighter than ?:, so role group mapping alone makes the provider the editor of
  // roles, even if no section has a role attribute.
  a.Profile.RoleEditableBy = cfg->Authorization.UserRoleGroupMapping ||
                                     every([](const config::LDAPConfig& c) { return !c.UserRoleAttribute.empty(); })
                                 ? provider
                                 : configured;
  return a;
}

}  // namespace halyard::auth::providers::ldap
