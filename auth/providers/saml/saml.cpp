/*
 * Signs users in from SAML assertions and keeps their stored records in step with them.
 * NewAuthProvider resolves the attribute names from a stored profile or the settings, checks them
 * against the authorization settings and builds the service provider configuration. HandleLogin
 * passes each request to sp::HandleSSO, whose callbacks lead to handleAssertion or showError.
 * handleAssertion reads the attributes, checks the permitted groups, works out the role, creates
 * or updates the user and then, where a name service is present, upserts the POSIX user. Failures
 * on the way go through showError, which audits them and mostly answers with a redirect.
 */
#include "auth/providers/saml/saml.h"

#include <charconv>

#include "api/api_error.h"
#include "auditing/audit.h"
#include "auth/providers/groupmanagement/groupmanagement.h"
#include "auth/providers/usersupport/usersupport.h"
#include "caches/identity.h"
#include "locations/server_address.h"
#include "logger/debug/regions.h"
#include "store/saml_profiles.h"
#include "store/username_availability.h"
#include "store/users.h"
#include "util/fmt.h"
#include "util/text_helpers.h"
#include "zqlog/logger.h"

namespace halyard::auth::providers::saml {

namespace {

using baseprovider::Settings;

// Serves both as the unique ID attribute used when none is configured and as the name whose
// absence gets its own error text.
constexpr std::string_view kNameID = "NameID";
// Logged beside each warning for which getPosixUidAttribute returns 0, to tell the administrator
// what a missing UID leads to.
constexpr std::string_view kUidText =
    "For new users, a new UID will be generated. For users with an existing UID, their existing UID will be used.";

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for bytes above 127.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Joins the names for debug lines and leaves the values out: attributes "mail" and "uid" give
// "mail, uid", and no attributes give an empty string.
std::string joinedNames(const sp::Attributes& attrs) {
  std::string out;
  for (const auto& [name, values] : attrs) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// A field that the assertion supplies belongs to the provider; otherwise the configured setting
// decides, lowercased before it is turned into the type.
authcontext::UserInfoEditableBy editable(bool byProvider, const config::Configuration& cfg) {
  return authcontext::NewUserInfoEditableByFromType(byProvider ? "provider"
                                                               : lower(cfg.Authorization.UserInfoEditableBy.String()));
}

Error nameIDMissing() {
  return errors::New("Attribute mapped from the SAML subject's NameID which is missing from the assertion.");
}

}  // namespace

// Has three outcomes that callers rely on. An empty name means the field is not mapped and gives
// an empty string, a mapped attribute that is absent gives an error, and one that is present
// without values gives an empty string, except NameID, which gives an error. Callers that need a
// value must therefore also test for empty.
Result<std::string> getSingleValuedAttribute(const zqlog::DebugLogger& debug, const sp::Attributes& attrs,
                                             const std::string& name) {
  if (name.empty()) return std::string();
  auto it = attrs.find(name);
  if (it == attrs.end()) {
    if (name == kNameID) return Unexpected(nameIDMissing());
    debug.Debugf("Attribute '%s' not found, attributes provided were %s", name, joinedNames(attrs));
    return Unexpected(errors::New("SAML attribute not in assertion: " + name));
  }
  if (it->second.empty()) {
    if (name == kNameID) return Unexpected(nameIDMissing());
    zqlog::DefaultLogger()->Warnf("Warning: SAML attribute '%s' had no values in the assertion", name);
    return std::string();
  }
  if (it->second.size() > 1) debug.Debugf("Attribute '%s' found with multiple values, returning the first one.", name);
  return it->second.front();
}

// Unlike getSingleValuedAttribute, an empty name is an error here too. handleAssertion takes that
// error as "no role values", so a login without a role attribute still goes on.
Result<std::vector<std::string>> getRoleAttributes(const zqlog::DebugLogger& debug, const sp::Attributes& attrs,
                                                   const std::string& name) {
  auto it = name.empty() ? attrs.end() : attrs.find(name);
  if (it == attrs.end()) {
    debug.Debugf("Role attribute '%s' not found, attributes provided were: %s", name, joinedNames(attrs));
    return Unexpected(errors::New("SAML role attribute not in assertion: " + name));
  }
  // An attribute without values is no error: the empty vector is returned below, and resolveRole
  // treats it like a missing attribute unless group mapping is on.
  if (it->second.empty()) {
    zqlog::DefaultLogger()->Warnf("Warning: SAML role attribute '%s' had no values in the assertion", name);
  } else if (it->second.size() > 1) {
    debug.Debugf("Role attribute '%s' found with multiple values, returning all provided.", name);
  }
  return it->second;
}

// For providers that pack all groups into one string: with separator ";" the single value
// "dev;ops" holds two groups. Only the first value of the attribute is read, and a missing
// attribute gives no groups instead of an error.
std::vector<std::string> getGroupsFromOneValue(const zqlog::DebugLogger& debug, const sp::Attributes& attrs,
                                               const std::string& name, const std::string& separator) {
  auto value = getSingleValuedAttribute(debug, attrs, name);
  if (!value) return {};
  return groupmanagement::ToGroupNameList(*value, separator);
}

// For providers that send one value per group. Blank values are dropped, so "dev", "", "ops" gives
// two groups, and an unmapped or missing attribute gives an empty list.
std::vector<std::string> getGroupsFromAssertion(const zqlog::DebugLogger& debug, const sp::Attributes& attrs,
                                                const std::string& name) {
  auto it = name.empty() ? attrs.end() : attrs.find(name);
  if (it == attrs.end()) {
    debug.Debugf("Attribute '%s' not found in assertion, attributes provided were %s", name, joinedNames(attrs));
    return {};
  }
  std::vector<std::string> out;
  for (const std::string& v : it->second) {
    if (!v.empty()) out.push_back(v);
  }
  return out;
}

// Never fails the login: whatever cannot be read as a UID becomes 0, which stands for "no UID
// given". An unmapped attribute arrives here as an empty value and so takes the warning path, not
// the error path.
uint32_t getPosixUidAttribute(const zqlog::DebugLogger& debug, const sp::Attributes& attrs, const std::string& name) {
  auto value = getSingleValuedAttribute(debug, attrs, name);
  if (!value) {
    debug.Debugf("Could not parse SAML.PosixUIDAttribute value: %s", value.error().Message());
    return 0;
  }
  auto log = zqlog::DefaultLogger();
  if (value->empty()) {
    log->Warnf("SAML.PosixUIDAttribute value is empty: %s", std::string(kUidText));
    return 0;
  }
  uint32_t uid = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), uid);
  // Both tests are needed, as from_chars stops at the first character that is no digit and still
  // reports success. "1001" gives 1001, "1001x" leaves end before the x and is invalid syntax,
  // "-1" is invalid for an unsigned type, and "4294967296" is one past the largest uint32_t and so
  // out of range.
  if (ec != std::errc() || end != value->data() + value->size()) {
    std::string reason = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    log->Warnf("Could not parse SAML.PosixUIDAttribute value '%s': %s", *value, reason);
    log->Warnf("%s", std::string(kUidText));
    return 0;
  }
  return uid;
}

// Copies the settings into the form the sp library takes. nameIDFormat is passed separately
// because it may come from a stored profile instead of s.
std::shared_ptr<sp::Config> SAMLConfigToSPConfig(std::shared_ptr<zqlog::DebugLogger> debug,
                                                 const std::string& nameIDFormat, const config::SAMLConfig& s) {
  auto c = std::make_shared<sp::Config>();
  c->IDP.MetadataURL = s.IdPMetaDataURL;
  c->IDP.MetadataPath = s.IdPMetaDataPath;
  c->IDP.EntityID = s.IdPEntityID;
  c->IDP.SingleSignOnServiceURL = s.IdPSingleSignOnServiceURL;
  c->IDP.SigningCertificate = s.IdPSigningCertificate;
  c->IDP.SingleSignOnPostBinding = s.IdPSingleSignOnPostBinding;
  c->IDP.AllowSHA1Signatures = s.AllowSHA1Signatures;
  c->SP.EncryptionKey = s.SPEncryptionKey;
  c->SP.EncryptionCertificate = s.SPEncryptionCertificate;
  c->SP.SigningKey = s.SPSigningKey;
  c->SP.SigningCertificate = s.SPSigningCertificate;
  c->SP.RequestSigningMethod = s.SPRequestSigningMethod.String();
  c->SP.NameIDFormat = lower(nameIDFormat);
  // These paths are fixed here. HandleLogin tells metadata requests from logins by the "/saml"
  // ending, so a change to MetadataURLPath must be made there as well.
  c->SP.BaseURLPath = "/__login__";
  c->SP.ACSURLPath = "/saml/acs";
  c->SP.MetadataURLPath = "/saml";
  c->SP.RelayStateQueryParam = "url";
  const std::string& initiated = s.SSOInitiated.String();
  // Only the exact strings "IdP" and "SP" are translated; anything else becomes an empty string.
  c->SSOInitiation = initiated == "IdP" ? "idp" : initiated == "SP" ? "sp" : "";
  c->Debug = s.Logging;
  c->ids = std::make_shared<sp::IdCache>(sp::CacheConfig{s.RequestIDTimeToLive.chrono(), s.MaxRequestIDCacheSize});
  // The default logger is looked up on each call, so the line goes to whichever logger is current
  // then. The debug logger below is captured by value instead, which keeps it alive as long as the
  // configuration.
  c->warnLogger = [](const std::string& line) { zqlog::DefaultLogger()->Warnf("%s", line); };
  c->debugLogger = [debug](const std::string& line) { debug->Debugf("%s", line); };
  return c;
}

// The base class is initialised before the members, so DatabaseUsers gets its copy of store before
// store_ moves it away. The mapped attribute names, permittedGroups and SP are not set here;
// NewAuthProvider fills them in afterwards.
AuthProvider::AuthProvider(std::shared_ptr<store::Store> store,
                           std::shared_ptr<authcontext::PostLoginEnforcer> enforcer,
                           std::shared_ptr<users::Nameservice> nameservice,
                           std::shared_ptr<baseprovider::DatabaseGroups> groups,
                           std::shared_ptr<zqlog::DebugLogger> debug)
    : ProviderBase(std::make_shared<baseprovider::DatabaseUsers>(store), std::move(groups)),
      store_(std::move(store)),
      enforcer_(std::move(enforcer)),
      nameservice_(std::move(nameservice)),
      debug_(std::move(debug)) {}

namespace {

// The attribute settings, resolved before the provider is made.
struct AttributeNames {
  // An empty name means the field is not mapped. Once resolveAttributeNames has succeeded,
  // UniqueIDAttribute is not empty, and at least one of UsernameAttribute and EmailAttribute is
  // set.
  std::string UniqueIDAttribute, NameIDFormat, UsernameAttribute, FirstNameAttribute, LastNameAttribute, EmailAttribute,
      RoleAttribute, GroupsAttribute, GroupsSeparator, PosixUsernameAttribute, PosixUIDAttribute;
};

// The attribute names of a stored profile; "there is no profile named '%s'".
Status setFromProfile(AttributeNames& p, store::Store& db, const std::string& name, bool useGroups) {
  HY_TRY_ASSIGN(std::optional<store::SAMLAttrProfile> row, store::GetSAMLAttrProfile(db, name));
  if (!row) return Unexpected(Errorf("there is no profile named '%s'", name));
  // The stored text goes through the configuration type, so an unknown format fails here and a
  // valid one has the same spelling as one from the settings, which validateAttributeSettings
  // compares with "transient".
  HY_TRY_ASSIGN(config::SAMLNameIDFormat format, config::NewSAMLNameIDFormat(row->NameIDFormat));
  p.NameIDFormat = format.String();
  p.UniqueIDAttribute = row->UniqueIDAttribute;
  p.UsernameAttribute = row->UsernameAttribute;
  p.FirstNameAttribute = row->FirstNameAttribute;
  p.LastNameAttribute = row->LastNameAttribute;
  p.EmailAttribute = row->EmailAttribute;
  p.PosixUsernameAttribute = row->PosixUsernameAttribute;
  p.PosixUIDAttribute = row->PosixUIDAttribute;
  // Without useGroups the profile's group attribute is dropped, and the provider then works with
  // local groups as if the profile named none.
  p.GroupsAttribute = useGroups ? row->GroupsAttribute : "";
  return Ok();
}

// Must run after the default for UniqueIDAttribute is filled in, or a blank unique ID with the
// transient format would pass the first test and become NameID afterwards.
Status validateAttributeSettings(const AttributeNames& p, const config::SAMLConfig& s) {
  // A transient NameID is a temporary identifier, so as a provider key it would not find the same
  // user again at the next login.
  if (p.NameIDFormat == "transient" && p.UniqueIDAttribute == kNameID) {
    return Unexpected(errors::New("when NameIDFormat is 'transient', the unique ID cannot be 'NameID'"));
  }
  // Without a username attribute the name of a new user is derived from the email, so one of the
  // two has to be mapped.
  if (p.UsernameAttribute.empty() && p.EmailAttribute.empty()) {
    return Unexpected(errors::New("either a username or email attribute name must be configured"));
  }
  // A separator is accepted only with both a group attribute and IdPAttributeProfileGroups,
  // whether the names come from a profile or from the settings.
  if (!p.GroupsSeparator.empty() && (p.GroupsAttribute.empty() || !s.IdPAttributeProfileGroups)) {
    return Unexpected(errors::New("SAML.GroupsSeparator requires a group attribute name to be configured"));
  }
  return Ok();
}

// Builds the debug line for administrators. Unique ID and NameIDFormat are printed in any case,
// the other fields only when mapped.
std::string userFieldMapping(const AttributeNames& p, const std::string& profile) {
  std::string m = "User field mapping";
  if (!profile.empty()) m += " from profile " + lower(profile);
  m += ": Unique ID: " + p.UniqueIDAttribute + ", NameIDFormat: " + p.NameIDFormat;
  const std::pair<const char*, const std::string*> fields[] = {{", Username: ", &p.UsernameAttribute},
                                                               {", First name: ", &p.FirstNameAttribute},
                                                               {", Last name: ", &p.LastNameAttribute},
                                                               {", Email: ", &p.EmailAttribute},
                                                               {", Role: ", &p.RoleAttribute},
                                                               {", Groups: ", &p.GroupsAttribute},
                                                               {", POSIX Username: ", &p.PosixUsernameAttribute},
                                                               {", POSIX UID: ", &p.PosixUIDAttribute}};
  for (const auto& [label, value] : fields) {
    if (!value->empty()) m += label + *value;
  }
  return m;
}

// A named profile replaces the individual attribute settings as a whole: a field the profile
// leaves blank stays unmapped even if the settings name an attribute for it.
Status resolveAttributeNames(AttributeNames& p, store::Store& db, const config::SAMLConfig& s,
                             zqlog::DebugLogger& debug) {
  const std::string profile = s.IdPAttributeProfile.Name();
  if (!profile.empty()) {
    HY_TRY(setFromProfile(p, db, profile, s.IdPAttributeProfileGroups));
  } else {
    p.UniqueIDAttribute = s.UniqueIDAttribute;
    p.NameIDFormat = s.NameIDFormat.String();
    p.UsernameAttribute = s.UsernameAttribute;
    p.FirstNameAttribute = s.FirstNameAttribute;
    p.LastNameAttribute = s.LastNameAttribute;
    p.EmailAttribute = s.EmailAttribute;
    p.GroupsAttribute = s.GroupsAttribute;
    p.PosixUsernameAttribute = s.PosixUsernameAttribute;
    p.PosixUIDAttribute = s.PosixUIDAttribute;
  }
  // The separator and the role attribute are not taken from the profile row, so they come from the
  // settings in both cases.
  p.GroupsSeparator = s.GroupsSeparator;
  p.RoleAttribute = s.RoleAttribute;
  if (p.UniqueIDAttribute.empty()) p.UniqueIDAttribute = std::string(kNameID);
  HY_TRY(validateAttributeSettings(p, s));
  debug.Debugf("%s", userFieldMapping(p, profile));
  return Ok();
}

}  // namespace

// Returns a provider only when its settings agree with each other, so a contradiction shows up
// when the provider is made and not at the first login.
Result<std::shared_ptr<AuthProvider>> NewAuthProvider(std::shared_ptr<store::Store> store,
                                                      std::shared_ptr<authcontext::PostLoginEnforcer> enforcer,
                                                      std::shared_ptr<users::Nameservice> nameservice) {
  // Comes first, so a library that cannot be initialised ends construction before any setting or
  // the store is read.
  HY_TRY(sp::InitLasso());
  auto debug = zqlog::NewDebugLogger(logger::debug::SAML);
  debug->Debugf("SAML Version %s", std::string(sp::kVersion));
  auto cfg = Settings();
  const config::SAMLConfig s = cfg->SAML;
  debug->Debugf("SAML SSOInitiated: %s", s.SSOInitiated.String());
  if (s.GroupsByUniqueId && s.GroupsAutoProvision) {
    return Unexpected(errors::New(
        "GroupsAutoProvision cannot be used with GroupsByUniqueId. These groups must be created through the Halyard "
        "Server API"));
  }
  AttributeNames names;
  HY_TRY(resolveAttributeNames(names, *store, s, *debug));
  // With a group attribute the groups are local but their members come from the assertions;
  // without one, groups are managed locally and depend on the UserGroups setting. GroupsAttribute
  // must be resolved before this choice.
  std::shared_ptr<baseprovider::DatabaseGroups> groups =
      !names.GroupsAttribute.empty()
          ? baseprovider::NewDatabaseLocalGroupsRemoteMembers(store, s.GroupsAutoProvision, s.GroupsByUniqueId)
          : baseprovider::NewDatabaseLocalGroups(store, cfg->Authorization.UserGroups);
  auto p = std::make_shared<AuthProvider>(store, enforcer, nameservice, std::move(groups), debug);
  p->UniqueIDAttribute = names.UniqueIDAttribute;
  p->NameIDFormat = names.NameIDFormat;
  p->UsernameAttribute = names.UsernameAttribute;
  p->FirstNameAttribute = names.FirstNameAttribute;
  p->LastNameAttribute = names.LastNameAttribute;
  p->EmailAttribute = names.EmailAttribute;
  p->RoleAttribute = names.RoleAttribute;
  p->GroupsAttribute = names.GroupsAttribute;
  p->GroupsSeparator = names.GroupsSeparator;
  p->PosixUsernameAttribute = names.PosixUsernameAttribute;
  p->PosixUIDAttribute = names.PosixUIDAttribute;
  // Uses p->NameIDFormat, so it has to follow the assignments above.
  p->SP = SAMLConfigToSPConfig(debug, p->NameIDFormat, s);

  const auto& a = cfg->Authorization;
  // UserRoleMapping needs role values from the assertion, so without a role attribute there would
  // be nothing to map.
  if (p->RoleAttribute.empty() && a.UserRoleMapping) {
    return Unexpected(errors::New("Authorization.UserRoleMapping is enabled but SAML is not configured with roles"));
  }
  if (a.UserRoleGroupMapping) {
    if (p->GroupsAttribute.empty()) {
      return Unexpected(
          errors::New("Authorization.UserRoleGroupMapping is enabled but SAML is not configured with groups"));
    }
    // Only a warning, because resolveRole tests UserRoleGroupMapping first and then does not look
    // at the role values.
    if (!p->RoleAttribute.empty()) {
      zqlog::DefaultLogger()->Warnf(
          "Warning: Authorization.UserRoleGroupMapping ignores the presence of SAML.RoleAttribute which should be "
          "removed.");
    }
  }
  // An empty list leaves the set empty, which checkUserIsMemberOfPermittedGroups reads as
  // "everyone may log in".
  p->permittedGroups.insert(s.PermittedLoginGroups.begin(), s.PermittedLoginGroups.end());
  // A settings error ends construction only when an enforcer was passed; without one the provider
  // is returned all the same.
  if (Status st = p->SP->ValidateSettings(); !st && enforcer) return Unexpected(st.error());
  if (!s.SPEncryptionKey.empty()) debug->Debugf("Support for encrypted SAML response has been enabled.");
  return p;
}

// Tells the rest of the server who owns each profile field. The answer follows from the mapped
// attributes, since a mapped field is written again from the assertion at login and a local edit
// would be lost.
authcontext::ProviderAttributes AuthProvider::Attributes() {
  auto cfg = Settings();
  authcontext::ProviderAttributes a;
  a.HandlesLogin = true;
  a.User.ExternalUserData = true;
  a.User.ExternalUserId = true;
  a.Group = GroupAttributes();
  // Without a username attribute, names are derived from the email, and DeriveUsernameFromEmail is
  // given a checker for the names in the store.
  a.Profile.UniqueUsernames = UsernameAttribute.empty();
  // First and last name share one setting, so mapping either of them gives both to the provider.
  a.Profile.NameEditableBy = editable(!FirstNameAttribute.empty() || !LastNameAttribute.empty(), *cfg);
  a.Profile.EmailEditableBy = editable(!EmailAttribute.empty(), *cfg);
  a.Profile.UsernameEditableBy = editable(!UsernameAttribute.empty(), *cfg);
  // Group mapping also sets the role at login, so it makes the role the provider's even when no
  // role attribute is mapped.
  a.Profile.RoleEditableBy = editable(!RoleAttribute.empty() || cfg->Authorization.UserRoleGroupMapping, *cfg);
  return a;
}

// The callbacks passed to sp::HandleSSO hold references to result, failure and address, so they
// must run before HandleSSO returns. Each stores either a login result or an error.
Status AuthProvider::HandleLogin(project::ResponseWriter& w, const authcontext::Request& r,
                                 authcontext::LoginResult& result) {
  HY_TRY_ASSIGN(locations::ServerAddress address, locations::NewServerAddressFromRequest(r.Incoming()));
  // The base the SAML URLs are made from is ours, never the client's.
  authcontext::Request req = r;
  auto base = Settings()->SAML.SSOFollowHTTPHeaders ? locations::NewServerAddressFromRequest(r.Incoming())
                                                    : locations::NewServerAddress();
  if (!base) {
    HY_TRY_ASSIGN(result, showError("obtaining server address", base.error(), "loginError", "", {}));
    return Ok();
  }
  req.Header.Set("X-Saml-Base-Uri", base->String());

  // The callbacks return nothing, so an error from them is carried out through this variable and
  // returned after HandleSSO.
  std::optional<Error> failure;
  sp::HandleSSO(
      *SP, w, req,
      [&](project::ResponseWriter&, const authcontext::Request&, const sp::Attributes& attrs,
          const std::string& relay) {
        std::string state = relay;
        // An embedded login returns through the dashboard's login page, with the whole relay state
        // as its url parameter: "/app?embedded=1" is wrapped and "/app" is passed on unchanged. An
        // empty relay state leads to the server's own address.
        if (state.find("embedded=1") != std::string::npos) {
          state = address.DashboardLogin({{"url", {state}}});
        } else if (state.empty()) {
          state = address.String();
        }
        auto out = handleAssertion(attrs, state);
        if (out) {
          result = std::move(*out);
        } else {
          failure = out.error();
        }
      },
      [&](project::ResponseWriter&, const authcontext::Request& er, const std::string& action, const Error& err) {
        // Sorts failures by request path: one ending in "/saml" asked for metadata and gets the
        // error itself, while "/saml/acs" belongs to a login and gets a redirect to the welcome
        // page.
        const std::string kind = er.Path().ends_with("/saml") ? "metaDataError" : "loginError";
        auto out = showError(action, err, kind, "", {});
        if (out) {
          result = std::move(*out);
        } else {
          failure = out.error();
        }
      });
  if (failure) return Unexpected(*failure);
  return Ok();
}

// Audits the failure first, so metadata errors are recorded too, then either returns err or turns
// it into a redirect. The browser sees only kind, as the msg parameter; the action and the error
// text go to the log. An error return for a login means that the server address could not be
// determined.
Result<authcontext::LoginResult> AuthProvider::showError(const std::string& action, const Error& err,
                                                         const std::string& kind, const std::string& attempted,
                                                         const store::UserRecord& user) {
  auditing::AuditByUser(*store_, user, store::AuditAction::UserLoginFailure, {{"object", &user}}, attempted);
  if (kind == "metaDataError") return Unexpected(err);
  zqlog::DefaultLogger()->Errorf("SAML handling error trying to %s: %s", action, err.Message());
  HY_TRY_ASSIGN(locations::ServerAddress address, locations::NewServerAddress());
  authcontext::LoginResult out;
  out.AttemptUsername = attempted;
  out.RedirectPath = address.DashboardPath("welcome", {{"msg", {kind}}});
  out.ResultBody = "{}";
  return out;
}

Status AuthProvider::validateUsername(std::string_view name) const {
  if (name.empty()) return Unexpected(api::NewApiUserError(7));
  return usernameValidator_.IsUsernameValid(name);
}

// With permitted groups configured, a user without any group is refused, which includes an
// assertion that lacks the group attribute.
bool AuthProvider::checkUserIsMemberOfPermittedGroups(const std::vector<std::string>& groups) const {
  if (permittedGroups.empty()) return true;
  for (const std::string& g : groups) {
    if (permittedGroups.contains(g)) {
      debug_->Debugf("User belongs to permitted group: %s", g);
      return true;
    }
  }
  debug_->Debugf("User does not belong to any permitted groups");
  return false;
}

// The flag says whether the assertion decided the role. When it is false, a new user gets the
// default role and an existing user keeps the stored one.
std::pair<std::string, bool> AuthProvider::resolveRole(const std::vector<std::string>& values,
                                                       const std::vector<std::string>& groups) const {
  const auto& a = Settings()->Authorization;
  std::pair<authroles::AuthRole, bool> outcome;
  // The order of these tests sets the precedence: group mapping wins over role values, and missing
  // role values end the search before either kind of role matching.
  if (a.UserRoleGroupMapping) {
    outcome = usersupport::MapUserGroupRoles(groups, *debug_);
  } else if (values.empty()) {
    return {a.DefaultUserRole.String(), false};
  } else if (a.UserRoleMapping) {
    // With mapping on, a single value is mapped as a role and several are mapped the way groups
    // are. With mapping off, only the first value counts: of "viewer" and "publisher" just
    // "viewer" is matched.
    outcome = values.size() == 1 ? usersupport::MapUserRole(values, *debug_)
                                 : usersupport::MapUserGroupRoles(values, *debug_);
  } else {
    outcome = usersupport::MatchUserRole(values.front(), *debug_);
  }
  return {outcome.first.String(), outcome.second};
}

// Runs after the user record has been stored, as the enforcer and the group provisioner both work
// on that record. An error here ends the login, but nothing in this method takes the stored record
// back.
Status AuthProvider::finalizeUser(const std::vector<std::string>& groups, const store::UserRecord& user) {
  if (enforcer_) HY_TRY(enforcer_->Enforce(user));
  // Without a group attribute the assertion says nothing about groups, so memberships must stay as
  // they are and not be replaced by an empty list.
  if (GroupsAttribute.empty()) return Ok();
  const auto& s = Settings()->SAML;
  auto provisioner = groupmanagement::NewGroupProvisioner(*store_, user, Attributes().Group.GroupsEnabled,
                                                          {s.GroupsAutoProvision, s.GroupsByUniqueId}, debug_);
  return provisioner->UpdateGroupMembership([&]() -> Result<std::vector<std::string>> { return groups; });
}

// Reads and checks the attributes before it writes to the users table, so an incomplete assertion
// or a user outside the permitted groups leaves no record behind. Later steps need the user's Id
// and therefore follow the create or update.
Result<authcontext::LoginResult> AuthProvider::handleAssertion(const sp::Attributes& attrs,
                                                               const std::string& relayState) {
  debug_->Debugf("Handling authentication response");
  debug_->Debugf("Using state: %s", relayState);
  const std::string kLogin = "loginError";
  store::UserRecord user;
  std::string attempted;
  // Captures attempted and user by reference, so each failure is audited with what is known by
  // then: early ones carry an empty user, later ones the name and the record.
  auto fail = [&](const std::string& action, const Error& err, const std::string& kind = "loginError") {
    return showError(action, err, kind, attempted, user);
  };

  auto uniqueId = getSingleValuedAttribute(*debug_, attrs, UniqueIDAttribute);
  if (!uniqueId) return fail("find attribute " + UniqueIDAttribute, uniqueId.error());
  // An attribute without values comes back as an empty string, not an error. As a provider key it
  // would be the same for every such user, so it is refused.
  if (uniqueId->empty()) return fail("use unique ID", api::NewApiUserError(129));

  auto username = getSingleValuedAttribute(*debug_, attrs, UsernameAttribute);
  if (!username) return fail("find attribute " + UsernameAttribute, username.error());
  // An empty username is normal when no attribute is mapped, and an error only when one is.
  if (!UsernameAttribute.empty() && username->empty()) {
    return fail("get username from " + UsernameAttribute,
                errors::New("username attribute provided in assertion is blank"));
  }
  attempted = *username;
  std::string fields[3];
  // Runs parallel to fields: index 0 is the first name, 1 the last name and 2 the email. A mapped
  // attribute that is absent ends the login, while one without a value is accepted as blank.
  const std::string* names[3] = {&FirstNameAttribute, &LastNameAttribute, &EmailAttribute};
  for (int i = 0; i < 3; i++) {
    auto v = getSingleValuedAttribute(*debug_, attrs, *names[i]);
    if (!v) return fail("find attribute " + *names[i], v.error());
    fields[i] = std::move(*v);
  }
  const std::string& firstName = fields[0];
  const std::string& lastName = fields[1];
  const std::string& email = fields[2];
  // Checked before the lookup, so without a username attribute an existing user needs an email in
  // the assertion too.
  if (UsernameAttribute.empty() && email.empty()) {
    return fail("get email from " + EmailAttribute, errors::New("email attribute provided in assertion is blank"));
  }

  std::vector<std::string> groups = !GroupsSeparator.empty()
                                        ? getGroupsFromOneValue(*debug_, attrs, GroupsAttribute, GroupsSeparator)
                                        : getGroupsFromAssertion(*debug_, attrs, GroupsAttribute);
  if (!checkUserIsMemberOfPermittedGroups(groups)) {
    return fail("login", errors::New("user is not a member of any permitted group"));
  }
  // A missing role attribute does not end the login; the values stay empty and resolveRole picks
  // the outcome.
  std::vector<std::string> roleValues;
  if (auto rv = getRoleAttributes(*debug_, attrs, RoleAttribute); rv) {
    roleValues = std::move(*rv);
  } else {
    debug_->Debugf("Unable to find configured role attribute %q, defaulting to blank value", RoleAttribute);
  }
  auto [role, roleApplies] = resolveRole(roleValues, groups);

  const auto cfg = Settings();
  // The lookup uses the unique ID, not the username, so a user renamed at the identity provider
  // keeps the same record.
  auto found = caches::GetUserByProviderKey(*store_, store::ProviderKey(*uniqueId));
  if (!found) {
    debug_->Debugf("Treating as new user");
    std::string name = *username;
    if (UsernameAttribute.empty()) {
      store::StoreUsernames checker(*store_);
      auto derived = usersupport::DeriveUsernameFromEmail(email, usernameValidator_, checker);
      if (!derived) return fail("determine username from email", derived.error());
      name = std::move(*derived);
      // From here on a failure is audited under the derived name; until now attempted was empty,
      // as no username attribute is mapped.
      attempted = name;
    }
    auto none = store::NoUsers(*store_);
    if (!none) return fail("determine user count", none.error());
    auto refusal = [&] {
      debug_->Debugf("SAML automatic user creation disabled by configuration.");
      return api::NewApiUserError(30);
    };
    // Refuses early, before the username is validated. An empty table lets the first user in even
    // with RegisterOnFirstLogin off. The count can change before the insert, so decide repeats the
    // test.
    if (!*none && !cfg->SAML.RegisterOnFirstLogin) return fail("log in", refusal());
    if (Status v = validateUsername(name); !v) return fail("validate the username " + name, v.error(), "policyError");
    store::UserRecord fresh;
    fresh.ProviderKey = store::ProviderKey(*uniqueId);
    fresh.Username = name;
    fresh.FirstName = firstName;
    fresh.LastName = lastName;
    fresh.Email = email;
    fresh.Confirmed = true;
    // Decided in the inserting transaction: of two first logins at once
    // only one finds the table empty and becomes the administrator.
    bool refusedInside = false;
    // The role name from resolveRole counts only if its flag is set; otherwise the configured
    // default is used.
    const std::string resolvedRole = roleApplies ? role : cfg->Authorization.DefaultUserRole.String();
    const bool registerOn = cfg->SAML.RegisterOnFirstLogin;
    auto decide = [&](bool noUsers, store::UserRecord& u) -> Status {
      if (!noUsers && !registerOn) {
        // Marks the refusal, since CreateUserRecordChecked reports it as an error just like a
        // failed insert. Without the mark a refused login would go on to the search for a record
        // created meanwhile.
        refusedInside = true;
        return Unexpected(refusal());
      }
      // The first user becomes administrator whatever role the assertion carries.
      u.UserRole = noUsers ? "administrator" : resolvedRole;
      return Ok();
    };
    Status created = store::CreateUserRecordChecked(*store_, fresh, decide);
    if (!created && refusedInside) return fail("log in", created.error());
    if (!created) {
      // A failed insert can mean that another login has just stored the same provider key. The
      // record found then takes the place of fresh, without this assertion's names and role, and
      // no AddUser entry is audited for it here.
      auto meanwhile = baseprovider::UserCreatedMeanwhile(*store_, created.error(), fresh.ProviderKey);
      if (!meanwhile) return fail("create the user record", meanwhile.error());
      fresh = std::move(*meanwhile);
    } else {
      auditing::AuditBySystem(*store_, store::AuditActorSystem{"Auth Provider"}, store::AuditAction::AddUser,
                              {{"object", &fresh}}, fresh.AuditDisplayName());
    }
    user = std::move(fresh);
    if (Status f = finalizeUser(groups, user); !f) return fail("create the user record", f.error());
  } else {
    debug_->Debugf("Treating as existing user");
    user = std::move(*found);
    // A changed username is taken over, but validated only if it differs in more than ASCII case:
    // "jdoe" to "JDoe" is stored directly, "jdoe" to "jsmith" has to pass the validator first.
    if (!UsernameAttribute.empty() && !username->empty() && *username != user.Username) {
      if (!util::EqualFoldASCII(*username, user.Username)) {
        if (Status v = validateUsername(*username); !v) {
          return fail("validate the username " + *username, v.error(), "policyError");
        }
      }
      user.Username = *username;
    }
    // Blank values leave the stored ones alone, so an unmapped or empty attribute does not erase a
    // name or email.
    if (!firstName.empty()) user.FirstName = firstName;
    if (!lastName.empty()) user.LastName = lastName;
    if (!email.empty()) user.Email = email;
    if (roleApplies) user.UserRole = role;
    user.Confirmed = true;
    if (Status u = store::UpdateUserRecord(*store_, user); !u) return fail("update the user record", u.error());
    if (Status f = finalizeUser(groups, user); !f) return fail("update the user record", f.error());
  }

  // Runs last because it needs user.Id and the final username. A failed upsert ends the login
  // although the user record is already stored.
  if (nameservice_) {
    std::string posixName;
    // An unmapped attribute gives an empty name and a missing one only a debug line; in both cases
    // the account's own username is used below.
    if (auto v = getSingleValuedAttribute(*debug_, attrs, PosixUsernameAttribute); v) {
      posixName = std::move(*v);
    } else {
      debug_->Debugf("Could not parse SAML.PosixUsernameAttribute value: %s", v.error().Message());
    }
    users::NameserviceUpsertInput in;
    in.UserID = user.Id;
    in.Username = posixName.empty() ? user.Username : posixName;
    in.Uid = getPosixUidAttribute(*debug_, attrs, PosixUIDAttribute);
    // Records where the name came from, which Username alone no longer shows after the fallback.
    in.UsernameFromProvider = !posixName.empty();
    if (Status u = nameservice_->Upsert(in); !u) {
      // Calls showError directly instead of fail, so that the audit names the POSIX username that
      // was tried.
      return showError("upsert POSIX user", u.error(), kLogin, in.Username, user);
    }
  }
  authcontext::LoginResult out;
  out.AuthUserId = user.Id;
  out.RedirectPath = relayState;
  out.ResultBody = "{}";
  return out;
}

}  // namespace halyard::auth::providers::saml
