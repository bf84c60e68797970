/*
 * Builds the OpenID Connect login provider from the current configuration and decides which e-mail
 * addresses and groups may log on. Construction validates the settings, picks the group behaviour,
 * validates the groups claim, discovers the issuer and only then creates the provider. The group
 * step may replace the current configuration, so the settings are fetched again after it. The
 * allow-lists are the state that reloads rewrite: one lock guards them, exclusive for the rebuild
 * and shared for the checks. Free functions read the client secret, scopes and POSIX claims
 * without touching the provider.
 */
#include "auth/providers/oauth2/oauth2.h"

#include <charconv>
#include <mutex>

#include "config/accessors.h"
#include "config/reload.h"
#include "logger/debug/regions.h"
#include "util/file_info.h"
#include "util/fmt.h"
#include "util/text_helpers.h"
#include "zqlog/logger.h"

namespace halyard::auth::providers::oauth2 {

namespace {

using baseprovider::Settings;

constexpr std::string_view kUidAdvice =
    "For new users, a new UID will be generated. For users with an existing UID, their existing UID will be used.";

Unexpected fail(std::string_view text) { return Unexpected(errors::New(std::string(text))); }

// A field the provider supplies is marked "provider"; otherwise the configured
// Authorization.UserInfoEditableBy value decides.
authcontext::UserInfoEditableBy editable(bool byProvider, const config::Configuration& cfg) {
  return authcontext::NewUserInfoEditableByFromType(byProvider ? "provider"
                                                               : cfg.Authorization.UserInfoEditableBy.String());
}

// Google sends no groups: its default claim name is cleared in the record
// in use (a later reload brings back what the files say).
void clearGoogleGroupsClaim() {
  auto current = Settings();
  // Only the exact name "groups" is cleared. With Google's issuer and a claim named "teams" the
  // setting stays, and the provider goes on to use claim-based groups.
  if (current->OAuth2.GroupsClaim != "groups" || !config::IsGoogle(current->OAuth2)) return;
  // The change is made on a copy because other holders of the current record may be reading it;
  // they keep their old snapshot, and later Settings() calls get the new one.
  auto copy = std::make_shared<config::Configuration>(*current);
  copy->OAuth2.GroupsClaim.clear();
  config::SetConfig(copy);
}

std::shared_ptr<baseprovider::DatabaseGroups> determineGroupSupport(std::shared_ptr<store::Store> store) {
  // Must run before the settings are read here, or the choice below would still see the claim name
  // that is about to be cleared.
  clearGoogleGroupsClaim();
  auto cfg = Settings();
  const auto& o = cfg->OAuth2;
  if (!o.GroupsClaim.empty()) {
    return baseprovider::NewDatabaseLocalGroupsRemoteMembers(std::move(store), o.GroupsAutoProvision,
                                                             o.GroupsByUniqueId);
  }
  return baseprovider::NewDatabaseLocalGroups(std::move(store), cfg->Authorization.UserGroups);
}

// The checks that precede the group behaviour, in their order; the first
// failure is returned, else the plain client secret.
Result<std::string> checkSettings(const config::Configuration& cfg) {
  const auto& o = cfg.OAuth2;
  HY_TRY(config::Validate(o));
  if (o.ClientId.empty()) return fail("oauth2: ClientId must be defined");
  // The secret is loaded here, before the claim checks, so an unreadable secret file is reported
  // ahead of a missing claim name.
  HY_TRY_ASSIGN(std::string secret, loadClientSecret(cfg));
  if (o.UsernameClaim.empty() && o.EmailClaim.empty()) {
    return fail("either a username or email claim name must be configured");
  }
  if (o.RequireUsernameClaim && o.UsernameClaim.empty()) {
    return fail("username claim is configured to be required but one has not been defined");
  }
  if (cfg.Authorization.UserRoleMapping && o.RoleClaim.empty()) {
    return fail("Authorization.UserRoleMapping is enabled but OAuth2 is not configured with roles");
  }
  if (config::IsGoogle(o) && !o.PermittedLoginGroups.empty()) {
    return fail("OAuth2.PermittedLoginGroup is not supported for Google OAuth apps");
  }
  return secret;
}

// The checks of the groups claim as step G left it.
Status checkGroupSettings(const config::Configuration& cfg) {
  const auto& o = cfg.OAuth2;
  // With Google's issuer, the claim "groups" and GroupsAutoProvision on, the name has already been
  // cleared, so this branch is skipped and start-up fails with "groups claim is required".
  if (!o.GroupsClaim.empty()) {
    if (!cfg.Authorization.UserGroups) return fail("Authorization.UserGroups is required when groups claim is set");
    if (cfg.Authorization.UserRoleGroupMapping && !o.RoleClaim.empty()) {
      cfg.Logger()->Warnf(
          "Warning: Authorization.UserRoleGroupMapping ignores the presence of OAuth2.RoleClaim which should be "
          "removed.");
    }
    return Ok();
  }
  if (o.GroupsAutoProvision) return fail("groups claim is required when OAuth2.GroupsAutoProvision is enabled");
  if (!o.GroupsSeparator.empty()) return fail("groups separator requires a group claim name to be configured");
  if (cfg.Authorization.UserRoleGroupMapping) {
    return fail("Authorization.UserRoleGroupMapping is enabled but OAuth2 is not configured with groups");
  }
  return Ok();
}

std::set<std::string> setOf(const std::vector<std::string>& values) { return {values.begin(), values.end()}; }

}  // namespace

Result<std::string> loadClientSecret(const config::Configuration& cfg) {
  const auto& o = cfg.OAuth2;
  // Together with the next check this leaves exactly one source, so the file test further down is
  // enough to tell which one applies.
  if (o.ClientSecret.IsSet() && !o.ClientSecretFile.empty()) {
    return fail("oauth2: Both ClientSecret and ClientSecretFile are defined; use only one");
  }
  if (!o.ClientSecret.IsSet() && o.ClientSecretFile.empty()) {
    return fail("oauth2: Either ClientSecret or ClientSecretFile must be defined");
  }
  config::EncryptedString secret = o.ClientSecret;
  if (!o.ClientSecretFile.empty()) {
    auto content = util::ReadFile(o.ClientSecretFile);
    if (!content) return Unexpected(Errorf("oauth2: Could not load the ClientSecretFile: %s", content.error().Message()));
    // Trimming removes the newline that editors usually leave at the end of a file, which would
    // otherwise become part of the secret.
    secret = config::EncryptedString(std::string(util::TrimSpace(*content)));
    secret.Location = "OAuth2.ClientSecretFile";
  }
  return secret.TryDecrypt(*cfg.Logger(), cfg.Crypter().get());
}

bool derivesUsernamesLocally(const config::Configuration& cfg) {
  const auto& o = cfg.OAuth2;
  // A required claim means names come from the issuer, so this test comes first and also overrides
  // the Google case below.
  if (o.RequireUsernameClaim) return false;
  // Google's issuer with "preferred_username" counts as having no user name claim; the same
  // setting with another issuer takes names from the claim.
  return o.UsernameClaim.empty() || (config::IsGoogle(o) && o.UsernameClaim == "preferred_username");
}

std::vector<std::string> getProprietaryScopes(const config::OAuth2Config& o) {
  std::vector<std::string> scopes;
  if (!o.OmitProprietaryScopes) {
    if (config::IsGoogle(o)) {
      scopes.emplace_back(kGoogleDirectoryScope);
    } else if (config::IsOkta(o)) {
      scopes.emplace_back("groups");
    }
  }
  // Custom scopes are added even when the proprietary one is omitted, and repeats are kept: Okta
  // with the custom scope "groups" gives "groups" twice.
  scopes.insert(scopes.end(), o.CustomScopes.begin(), o.CustomScopes.end());
  return scopes;
}

// An unreadable claim is logged at debug level and gives the same empty text as a claim that is
// present but empty, so callers cannot tell the two apart.
std::string getPosixUsernameClaimValue(const zqlog::DebugLogger& debug, const Claims& claims) {
  auto value = GetClaimValue(claims, UserClaim::PosixUsername);
  if (!value) {
    debug.Debugf("Could not parse OAuth2.PosixUsernameClaim value: %s", value.error().Message());
    return "";
  }
  return *value;
}

// Zero stands for "no usable UID", so a claim of "0" looks the same to the caller as a missing
// one. A claim that cannot be read is only a debug message, while an empty or malformed value is a
// warning with advice for the administrator.
uint32_t getPosixUidClaimValue(const zqlog::DebugLogger& debug, const Claims& claims) {
  auto value = GetClaimValue(claims, UserClaim::PosixUID);
  if (!value) {
    debug.Debugf("Could not parse OAuth2.PosixUIDClaim value: %s", value.error().Message());
    return 0;
  }
  auto logger = Settings()->Logger();
  if (value->empty()) {
    logger->Warnf("OAuth2.PosixUIDClaim value is empty: %s", kUidAdvice);
    return 0;
  }
  uint32_t uid = 0;
  const char* end = value->data() + value->size();
  auto [ptr, ec] = std::from_chars(value->data(), end, uid, 10);
  // Both tests are needed, because from_chars stops without error at the first non-digit. "1001"
  // gives 1001; "12x" parses 12 but leaves ptr at the x and is rejected as invalid syntax;
  // "4294967296" exceeds 32 bits and is reported as out of range. Signs and leading spaces are
  // rejected too.
  if (ec == std::errc() && ptr == end) return uid;
  const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
  logger->Warnf("Could not parse OAuth2.PosixUIDClaim value '%s': %s", *value, Sprintf("parsing %q: %s", *value, why));
  logger->Warnf("%s", kUidAdvice);
  return 0;
}

// The base class is initialised first and copies store, so moving it into store_ afterwards is
// sound. Members follow their declaration order in the class: debug_ must stay declared before
// tokenStore_, and issuer_ before keySet_, because the later ones are built from them.
AuthProvider::AuthProvider(std::shared_ptr<baseprovider::DatabaseGroups> groups, std::shared_ptr<store::Store> store,
                           std::shared_ptr<authcontext::PostLoginEnforcer> enforcer,
                           std::shared_ptr<users::Nameservice> nameservice, project::Template loginTemplate,
                           bool localUsernames, ProviderMetadata issuer, ClientSettings client, bool usePKCE,
                           std::string directoryBase)
    : ProviderBase(std::make_shared<baseprovider::DatabaseUsers>(store), std::move(groups)),
      store_(std::move(store)),
      enforcer_(std::move(enforcer)),
      nameservice_(std::move(nameservice)),
      loginTemplate_(std::move(loginTemplate)),
      debug_(zqlog::NewDebugLogger(logger::debug::OAuth2)),
      issuer_(std::move(issuer)),
      oauth_(std::make_unique<OAuthClient>(std::move(client))),
      keySet_(std::make_unique<RemoteKeySet>(issuer_.JWKSURL)),
      branding_(branding::NewService()),
      tokenStore_(debug_),
      directoryBase_(std::move(directoryBase)),
      usePKCE_(usePKCE) {
  if (localUsernames) {
    usernameValidator_ = std::make_unique<users::usernames::DefaultUsernameValidator>();
  } else {
    usernameValidator_ = std::make_unique<users::usernames::PermissiveUsernameValidator>();
  }
}

Result<std::shared_ptr<AuthProvider>> NewAuthProvider(std::shared_ptr<store::Store> store,
                                                      std::shared_ptr<authcontext::PostLoginEnforcer> enforcer,
                                                      std::shared_ptr<users::Nameservice> nameservice) {
  HY_TRY_ASSIGN(project::Template tmpl, project::LoadHTMLTemplate("templates/login-oauth2.html"));
  HY_TRY_ASSIGN(std::string secret, checkSettings(*Settings()));
  auto groups = determineGroupSupport(store);
  // Fetched again because the group step may have installed a new record; from here on this one
  // snapshot serves all remaining decisions.
  auto cfg = Settings();
  HY_TRY(checkGroupSettings(*cfg));
  const bool localUsernames = derivesUsernamesLocally(*cfg);

  auto discovered = Discover(Context::Background(), cfg->OAuth2.OpenIDConnectIssuer);
  if (!discovered) return Unexpected(Errorf("OpenID Connect discovery failed: %w", discovered.error()));
  // The two URLs are copied out here, before the discovered metadata is moved into the provider
  // below.
  ClientSettings client{cfg->OAuth2.ClientId, std::move(secret), discovered->AuthURL, discovered->TokenURL};

  auto p = std::make_shared<AuthProvider>(std::move(groups), std::move(store), std::move(enforcer),
                                          std::move(nameservice), std::move(tmpl), localUsernames,
                                          std::move(*discovered), std::move(client), cfg->OAuth2.UsePKCE);
  // Fills the lists before the provider is handed out; while they are empty, the checks let
  // everyone pass.
  p->updateAllowed(*cfg);
  // The reload callback holds only a weak pointer, so the registration does not keep the provider
  // alive, and a reload after its end does nothing.
  std::weak_ptr<AuthProvider> weak = p;
  config::RegisterReloadCallback([weak](std::shared_ptr<const config::Configuration> next) {
    if (auto live = weak.lock(); live && next) live->updateAllowed(*next);
  });
  return p;
}

void AuthProvider::updateAllowed(const config::Configuration& cfg) {
  // Held across all three lists, so a concurrent check never sees new domains beside old
  // addresses.
  std::unique_lock lock(configLock_);
  const auto& o = cfg.OAuth2;
  allowedDomains_ = setOf(o.AllowedDomains);
  allowedEmails_ = setOf(o.AllowedEmails);
  // Cleared before the issuer test, so a reload that switches to Google's issuer does not leave
  // the former groups in force through the early return.
  permittedGroups_.clear();
  if (config::IsGoogle(o)) {
    cfg.Logger()->Warnf("Ignoring OAuth2.PermittedLoginGroup because Google OAuth apps do not return group info");
    return;
  }
  permittedGroups_ = setOf(o.PermittedLoginGroups);
}

Error newNotAllowedError(std::string_view email) {
  return Errorf("the e-mail address '%s' is not authorized to log onto this server", email);
}

Status AuthProvider::checkEmailAllowed(std::string_view email) const {
  std::shared_lock lock(configLock_);
  const std::string address(email);
  if (!allowedDomains_.empty()) {
    // A malformed address returns here, before the listed addresses are looked at.
    HY_TRY_ASSIGN(std::string domain, util::DomainFromEmail(email));
    if (allowedDomains_.contains(domain)) return Ok();
    if (!allowedEmails_.empty() && allowedEmails_.contains(address)) return Ok();
    return Unexpected(newNotAllowedError(email));
  }
  if (!allowedEmails_.empty() && !allowedEmails_.contains(address)) return Unexpected(newNotAllowedError(email));
  return Ok();
}

Status AuthProvider::checkUserIsMemberOfPermittedGroups(const std::optional<std::vector<std::string>>& groups) const {
  std::shared_lock lock(configLock_);
  // Tested before the user's groups, so a user without any group list still passes when no
  // restriction is configured.
  if (permittedGroups_.empty()) return Ok();
  if (groups) {
    for (const std::string& g : *groups) {
      if (permittedGroups_.contains(g)) return Ok();
    }
  }
  return fail("the user is not authorized to log onto this server");
}

authcontext::ProviderAttributes AuthProvider::Attributes() {
  auto cfg = Settings();
  const auto& o = cfg->OAuth2;
  // Drives two attributes in opposite directions: locally made names are reported as unique and
  // follow the configured edit rule, while names from a claim belong to the provider.
  const bool local = derivesUsernamesLocally(*cfg);
  authcontext::ProviderAttributes a;
  a.HandlesLogin = true;
  a.User.ExternalUserData = true;
  a.User.ExternalUserSearch = config::IsGoogle(o);
  a.User.ExternalUserId = true;
  a.Group = GroupAttributes();
  a.Profile.UniqueUsernames = local;
  // One configured name claim, first or last, is enough to hand name editing to the provider.
  a.Profile.NameEditableBy = editable(!o.FirstNameClaim.empty() || !o.LastNameClaim.empty(), *cfg);
  a.Profile.EmailEditableBy = editable(!o.EmailClaim.empty(), *cfg);
  a.Profile.UsernameEditableBy = editable(!local, *cfg);
  // Roles belong to the provider also when they are mapped from groups, even without a role claim.
  a.Profile.RoleEditableBy = editable(!o.RoleClaim.empty() || cfg->Authorization.UserRoleGroupMapping, *cfg);
  return a;
}


}  // namespace halyard::auth::providers::oauth2
