// The "oauth2" provider: people sign in through an outside OpenID Connect
// issuer. Built once at start-up; the allow-lists follow every
// configuration reload, the client and the discovered issuer stay until
// restart.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "auth/providers/baseprovider/baseprovider.h"
#include "auth/providers/oauth2/claims.h"
#include "auth/providers/oauth2/oidc.h"
#include "config/configuration.h"
#include "project/template.h"
#include "store/store.h"
#include "users/nameservice.h"
#include "users/usernames/usernames.h"
#include "zqlog/debug_logger.h"

namespace halyard::auth::providers::oauth2 {

// Google's read-only directory scope, requested when the issuer is Google's.
inline constexpr std::string_view kGoogleDirectoryScope = "https://www.googleapis.com/auth/admin.directory.user.readonly";

// The OAuth client as construction settles it.
struct ClientSettings {
  std::string ClientID;
  std::string ClientSecret;
  std::string AuthURL;
  std::string TokenURL;
};

// Fetches the merged claims of one login; called once.
using ProfileGetter = std::function<Result<Claims>()>;

// The user a login's claims found or created, with the groups the claims
// name (none when they name no list).
struct TokenUser {
  std::optional<std::vector<std::string>> Groups;
  store::UserRecord User;
};

class AuthProvider final : public baseprovider::ProviderBase {
 public:
  AuthProvider(std::shared_ptr<baseprovider::DatabaseGroups> groups, std::shared_ptr<store::Store> store,
               std::shared_ptr<authcontext::PostLoginEnforcer> enforcer,
               std::shared_ptr<users::Nameservice> nameservice, project::Template loginTemplate,
               bool localUsernames, ProviderMetadata issuer, ClientSettings client, bool usePKCE);

  // From the current settings on every call.
  authcontext::ProviderAttributes Attributes() override;
  // Never identifies a request by itself: the session cookie does.
  [[nodiscard]] Result<std::optional<store::UserRecord>> AuthenticatedUser(const authcontext::Request&) override {
    return std::optional<store::UserRecord>();
  }
  [[nodiscard]] Status HandleLogin(project::ResponseWriter& w, const authcontext::Request& r,
                                   authcontext::LoginResult& result) override;
  std::string Name() override { return "oauth2"; }
  [[nodiscard]] Result<const users::usernames::UsernameValidator*> UsernameValidator() override {
    return usernameValidator_.get();
  }

  // Replaces the three allow-lists from cfg under the exclusive lock; with
  // Google's issuer the permitted groups stay empty, with a warning.
  void updateAllowed(const config::Configuration& cfg);
  // Exact, case-sensitive checks against the allow-lists of one rebuild:
  // with allowed domains an address needs exactly one "@" ("Malformed
  // e-mail address") and an allowed domain or a listed address; with only
  // listed addresses it must be one of them. A refusal is
  // newNotAllowedError.
  [[nodiscard]] Status checkEmailAllowed(std::string_view email) const;
  // Passes when no group is permitted or one of groups is; else "the user
  // is not authorized to log onto this server". No list counts as no groups.
  [[nodiscard]] Status checkUserIsMemberOfPermittedGroups(const std::optional<std::vector<std::string>>& groups) const;

  // The stored user of the claims: updated from them when found; when not,
  // created after the allow checks (API error 47 while others exist and
  // first-login registration is off). The returned record of a found user
  // is as read, with the resolved role. While an allow-list of addresses
  // is set, an e-mail the issuer marked unverified is refused.
  [[nodiscard]] Result<TokenUser> userFromToken(const ProfileGetter& profile);
  // The new user from the claims, stored with role, or "administrator" when
  // the store holds no user at the moment of the insert.
  [[nodiscard]] Status createOauth2User(const std::string& uniqueId, const Claims& claims, const std::string& role);
  // The claims' e-mail, names and user name written over a copy of user.
  [[nodiscard]] Status updateOauth2User(store::UserRecord user, const Claims& claims);
  // The unique identifier of the user with the decimal id.
  [[nodiscard]] Result<std::string> subFromId(std::string_view id);

  const ProviderMetadata& issuer() const { return issuer_; }
  const ClientSettings& client() const { return client_; }
  bool usePKCE() const { return usePKCE_; }

 private:
  std::set<std::string> allowedDomains_;
  std::set<std::string> allowedEmails_;
  std::set<std::string> permittedGroups_;
  mutable std::shared_mutex configLock_;

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<authcontext::PostLoginEnforcer> enforcer_;
  std::shared_ptr<users::Nameservice> nameservice_;
  project::Template loginTemplate_;
  std::unique_ptr<users::usernames::UsernameValidator> usernameValidator_;
  std::shared_ptr<zqlog::DebugLogger> debug_;
  [[nodiscard]] Status upsertPosixIdentity(const store::UserRecord& user, const Claims& claims);
  // The user name of the claims, validated; empty when they give none.
  [[nodiscard]] Result<std::string> usernameFromClaims(const Claims& claims, std::string_view current);
  [[nodiscard]] Status checkEmailVerified(const Claims& claims, std::string_view email) const;

  ProviderMetadata issuer_;
  ClientSettings client_;
  bool usePKCE_;
};

// Runs the construction checks in their order (see the failure texts in
// oauth2.cpp), discovers the issuer ("OpenID Connect discovery failed: %w")
// and registers the allow-list rebuild for every reload. With Google's
// issuer and the groups claim "groups", the claim is cleared in the current
// configuration: Google sends no groups.
[[nodiscard]] Result<std::shared_ptr<AuthProvider>> NewAuthProvider(
    std::shared_ptr<store::Store> store, std::shared_ptr<authcontext::PostLoginEnforcer> enforcer,
    std::shared_ptr<users::Nameservice> nameservice);

// The client secret of OAuth2.ClientSecret or of the file OAuth2.ClientSecretFile
// (trimmed of white space), exactly one of them, decrypted when sealed.
[[nodiscard]] Result<std::string> loadClientSecret(const config::Configuration& cfg);

// Whether user names are made here rather than taken from a claim.
bool derivesUsernamesLocally(const config::Configuration& cfg);

// The proprietary scope (Google's directory or Okta's "groups"), unless
// omitted, then OAuth2.CustomScope in order.
std::vector<std::string> getProprietaryScopes(const config::OAuth2Config& o);

// "the e-mail address '%s' is not authorized to log onto this server".
Error newNotAllowedError(std::string_view email);

// The POSIX claims for the name service: empty text, or 0, when absent or
// unusable, each reported in the log.
std::string getPosixUsernameClaimValue(const zqlog::DebugLogger& debug, const Claims& claims);
uint32_t getPosixUidClaimValue(const zqlog::DebugLogger& debug, const Claims& claims);

}  // namespace halyard::auth::providers::oauth2
