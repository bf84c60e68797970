// The "oauth2" provider: people sign in through an outside OpenID Connect
// issuer. Built once at start-up; the allow-lists follow every
// configuration reload, the client and the discovered issuer stay until
// restart.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "auth/providers/baseprovider/baseprovider.h"
#include "auth/providers/oauth2/claims.h"
#include "auth/providers/oauth2/oidc.h"
#include "branding/branding.h"
#include "config/configuration.h"
#include "locations/server_address.h"
#include "project/template.h"
#include "store/store.h"
#include "users/nameservice.h"
#include "users/usernames/usernames.h"
#include "zqlog/debug_logger.h"

namespace halyard::auth::providers::oauth2 {

// Google's read-only directory scope, requested when the issuer is Google's.
inline constexpr std::string_view kGoogleDirectoryScope = "https://www.googleapis.com/auth/admin.directory.user.readonly";

// Google's API host, where the directory search goes.
inline constexpr std::string_view kGoogleAPIBase = "https://www.googleapis.com";

// "the user must reprompt to provide a Refresh Token": a login gave no
// refresh token and none is stored.
extern const Error rePromptError;

// Access tokens by user, in this process's memory only, behind a lock of
// their own.
class accessTokenStore {
 public:
  explicit accessTokenStore(std::shared_ptr<zqlog::DebugLogger> debug) : debug_(std::move(debug)) {}
  // The token while its expiry is not past; an expired entry is dropped.
  std::optional<std::string> Get(int64_t userId);
  // A token without expiry counts as expired at its next lookup.
  void Set(int64_t userId, const TokenData& token);

 private:
  struct expiringToken {
    std::string token;
    std::chrono::system_clock::time_point expires;
  };
  std::shared_mutex mu_;
  std::map<int64_t, expiringToken> tokens_;
  std::shared_ptr<zqlog::DebugLogger> debug_;
};

// The cookie that ties a login's state to the browser that started it.
inline constexpr std::string_view kStateCookie = "hlx-oidc-state";

// The nonce sent for a login: base64url(SHA-256("nonce:" + verifier)), so
// the stored verifier is all a callback needs to check it.
std::string NonceFor(std::string_view verifier);

// Merges user-info claims into ID-token claims: an empty extra value never
// replaces a non-empty base one; otherwise the extra value wins.
void joinClaims(Claims& base, const Claims& extra, const zqlog::DebugLogger& debug);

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
               bool localUsernames, ProviderMetadata issuer, ClientSettings client, bool usePKCE,
               std::string directoryBase = std::string(kGoogleAPIBase));

  // From the current settings on every call.
  authcontext::ProviderAttributes Attributes() override;
  // Never identifies a request by itself: the session cookie does.
  [[nodiscard]] Result<std::optional<store::UserRecord>> AuthenticatedUser(const authcontext::Request&) override {
    return std::optional<store::UserRecord>();
  }
  // The login page, "__login__/oauth2" (the redirect to the issuer) and
  // "__login__/callback". Failures become a redirect to the dashboard's
  // welcome page; only a server address that cannot be worked out is an
  // error. ErrWouldBlock on an I/O thread.
  [[nodiscard]] Status HandleLogin(project::ResponseWriter& w, const authcontext::Request& r,
                                   authcontext::LoginResult& result) override;
  std::string Name() override { return "oauth2"; }
  // Google's directory users of the searching user's own domain that pass
  // the allow-lists, with free user names derived from their addresses;
  // a failed directory request is logged and gives no candidates.
  [[nodiscard]] Result<std::vector<authcontext::ScoredUser>> SearchUsers(int64_t actorId, std::string_view query,
                                                                         int limit) override;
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

  // The access token into the cache; a refresh token sealed into the
  // store, or, without one, rePromptError unless one is stored already.
  [[nodiscard]] Status storeToken(int64_t userId, const TokenData& token);
  // New tokens from the user's stored refresh token; an unopenable one is
  // deleted ("No access token found").
  [[nodiscard]] Result<TokenData> refreshToken(const Context& ctx, int64_t userId);
  [[nodiscard]] Result<std::string> getAuthorizationToken(const Context& ctx, int64_t actorId);
  // GET endpoint?vals with the actor's bearer token, the JSON answer into
  // result; a refusal carries the API's own message when it gives one,
  // else "%s returned HTTP status %d".
  [[nodiscard]] Status makeApiRequest(int64_t actorId, const std::string& endpoint, const util::QueryArgs& vals,
                                      std::string& result);
  // Used in place of the refresh grant when set.
  std::function<Result<TokenData>(const Context&, const std::string&)> tokenRefreshFunc;

  const ProviderMetadata& issuer() const { return issuer_; }
  const ClientSettings& client() const { return oauth_->Settings(); }
  OAuthClient& oauthClient() { return *oauth_; }
  bool usePKCE() const { return usePKCE_; }

 private:
  [[nodiscard]] Status loginPage(project::ResponseWriter& w, const authcontext::Request& r,
                                 const locations::ServerAddress& address);
  [[nodiscard]] Status SubmitLogin(project::ResponseWriter& w, const authcontext::Request& r,
                                   authcontext::LoginResult& result);
  [[nodiscard]] Result<std::string> generateLoginUrl(project::ResponseWriter& w, const authcontext::Request& r);
  [[nodiscard]] Status AcceptCode(project::ResponseWriter& w, const authcontext::Request& r,
                                  authcontext::LoginResult& result);
  [[nodiscard]] Status callback(const authcontext::Request& r, authcontext::LoginResult& result,
                                std::string& action, store::UserRecord& user);
  [[nodiscard]] Status showError(const authcontext::Request& r, std::string_view action, const Error& err,
                                 const std::string& attemptUsername, const store::UserRecord& user,
                                 authcontext::LoginResult& result);
  [[nodiscard]] Result<ProfileGetter> makeProfileGetter(const Context& ctx, const TokenData& token,
                                                        const std::string& verifier);
  [[nodiscard]] Status checkUserLogin(const store::UserRecord& user,
                                      const std::optional<std::vector<std::string>>& groups);
  [[nodiscard]] Status applyGroups(const std::vector<std::string>& groups, const store::UserRecord& user);
  std::string redirectURL(const locations::ServerAddress& address) const;
  std::vector<std::string> scopes() const;

  [[nodiscard]] Status upsertPosixIdentity(const store::UserRecord& user, const Claims& claims);
  // The user name of the claims, validated; empty when they give none.
  [[nodiscard]] Result<std::string> usernameFromClaims(const Claims& claims, std::string_view current);
  [[nodiscard]] Status checkEmailVerified(const Claims& claims, std::string_view email) const;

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

  ProviderMetadata issuer_;
  std::unique_ptr<OAuthClient> oauth_;
  std::unique_ptr<RemoteKeySet> keySet_;
  std::shared_ptr<branding::Service> branding_;
  accessTokenStore tokenStore_;
  std::string directoryBase_;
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
