#include "api/oauth/credentials/v1/id_token_validator.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "api/api_error.h"
#include "auth/jwt/verifier.h"
#include "auth/providers/oauth2/oidc.h"
#include "caches/identity.h"
#include "config/configuration.h"
#include "store/errors.h"
#include "store/groups.h"
#include "store/oauth_integrations.h"
#include "store/store.h"
#include "util/encoding.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::api::oauth::credentials::v1 {
namespace {

using auth::authroles::AuthRole;
using auth::providers::oauth2::ProviderMetadata;
using auth::providers::oauth2::RemoteKeySet;
using json = nlohmann::json;

Unexpected userError(ApiErrorCode code) { return Unexpected(NewApiUserError(code)); }
Unexpected internalError(const Error& err) { return Unexpected(NewServerErrorFromString(err.Message())); }

// The payload of a token not yet trusted.
Result<json> unverifiedClaims(const std::string& token) {
  const auto d1 = token.find('.');
  const auto d2 = d1 == std::string::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string::npos || token.find('.', d2 + 1) != std::string::npos) return userError(215);
  auto bytes = util::Base64Decode(std::string_view(token).substr(d1 + 1, d2 - d1 - 1), util::Base64Alphabet::kURL, false);
  if (!bytes) return userError(215);
  auto claims = util::ParseJSON(*bytes);
  if (!claims || !claims->is_object()) return userError(215);
  return std::move(*claims);
}

std::vector<std::string> audiencesOf(const json& claims) {
  std::vector<std::string> out;
  auto aud = claims.find("aud");
  if (aud == claims.end()) return out;
  if (aud->is_string()) out.push_back(aud->get<std::string>());
  if (aud->is_array()) {
    for (const json& a : *aud) {
      if (a.is_string()) out.push_back(a.get<std::string>());
    }
  }
  return out;
}

struct verifierCacheKey {
  std::string Issuer;
  std::string Audience;
  friend auto operator<=>(const verifierCacheKey&, const verifierCacheKey&) = default;
};

// An issuer's discovered metadata and keys, checking tokens for one audience.
struct idTokenVerifier {
  ProviderMetadata Provider;
  std::shared_ptr<RemoteKeySet> Keys;
  std::string Audience;

  Result<auth::jwt::VerifiedToken> Verify(const Context& ctx, const std::string& token) const {
    auth::jwt::VerifyOptions opts;
    opts.Issuer = Provider.Issuer;
    opts.Audience = Audience;
    opts.Algorithms = Provider.Algorithms;
    RemoteKeySet* keys = Keys.get();
    return auth::jwt::Verify(token, [&](const std::string& kid) { return keys->Key(ctx, kid); }, opts);
  }
};

struct matchedIntegration {
  std::shared_ptr<const idTokenVerifier> Verifier;
  std::string Scope;
  std::string MatchClaim;
  store::GUID Guid;
};

class defaultIDTokenValidator final : public IDTokenValidator {
 public:
  defaultIDTokenValidator(std::shared_ptr<store::Store> store,
                          std::shared_ptr<const auth::oauth2::IntegrationRenderer> renderer)
      : store_(std::move(store)), renderer_(std::move(renderer)) {}

  Result<FederatedUser> Validate(const Context& ctx, const std::string& idToken) override {
    auto cfg = config::Config();
    if (!cfg->EarlyAccess.IdentityFederation) return userError(242);
    HY_TRY_ASSIGN(json claims, unverifiedClaims(idToken));
    auto iss = claims.find("iss");
    const std::string issuer = iss != claims.end() && iss->is_string() ? iss->get<std::string>() : "";
    const std::vector<std::string> audiences = audiencesOf(claims);
    if (issuer.empty() || audiences.empty()) return userError(215);

    HY_TRY_ASSIGN(matchedIntegration match, getVerifier(ctx, issuer, audiences));
    auto verified = match.Verifier->Verify(ctx, idToken);
    if (!verified) return userError(251);
    auto trusted = util::ParseJSON(verified->ClaimsJSON);
    if (!trusted) return userError(251);

    const std::string claimName = !match.MatchClaim.empty() ? match.MatchClaim : cfg->OAuth2.UniqueIdClaim;
    HY_TRY_ASSIGN(std::string providerKey, getProviderKey(claimName, *trusted));
    auto user = caches::GetUserByProviderKey(*store_, store::ProviderKey(providerKey));
    if (!user) {
      if (errors::Is(user.error(), store::ErrorNotFound)) return userError(4);
      return Unexpected(user.error());
    }
    if (cfg->EarlyAccess.IntegrationACL) HY_TRY(checkIntegrationPermissions(*user, match.Guid));
    HY_TRY_ASSIGN(AuthRole role, determineEffectiveRole(match.Scope, AuthRole(user->UserRole)));
    return FederatedUser{std::move(*user), std::move(role)};
  }

 private:
  Result<matchedIntegration> getVerifier(const Context& ctx, const std::string& issuer,
                                         const std::vector<std::string>& audiences) {
    auto integrations = store::ListAllOAuthIntegrations(*store_);
    if (!integrations) return internalError(integrations.error());
    for (const store::OAuthIntegrationRecord& integration : *integrations) {
      auto render = renderer_->Render(integration.Guid);
      if (!render) return internalError(render.error());
      if (render->Type != auth::oauth2::AuthType::OpenIDConnectFederation || render->Issuer != issuer) continue;
      if (std::find(audiences.begin(), audiences.end(), render->Audience) == audiences.end()) continue;
      if (render->Scopes.size() != 1) return userError(243);
      HY_TRY_ASSIGN(auto verifier, cachedVerifier(ctx, issuer, render->Audience));
      return matchedIntegration{std::move(verifier), render->Scopes[0], render->MatchClaim, integration.Guid};
    }
    return userError(212);
  }

  // Discovery runs under the mutex, bounded like the sign-in provider's, so
  // a silent issuer holds this request for 30 s at most.
  Result<std::shared_ptr<const idTokenVerifier>> cachedVerifier(const Context& ctx, const std::string& issuer,
                                                                 const std::string& audience) {
    std::lock_guard lock(mu_);
    const verifierCacheKey key{issuer, audience};
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
    auto provider = auth::providers::oauth2::Discover(ctx, issuer, auth::providers::oauth2::kIssuerTimeLimit);
    if (!provider) return internalError(provider.error());
    auto verifier = std::make_shared<const idTokenVerifier>(
        idTokenVerifier{*provider, std::make_shared<RemoteKeySet>(provider->JWKSURL), audience});
    cache_.emplace(key, verifier);
    return verifier;
  }

  Result<std::string> getProviderKey(const std::string& claimName, const json& claims) const {
    auto it = claims.find(claimName);
    if (it == claims.end() || !it->is_string()) return userError(215);
    return it->get<std::string>();
  }

  Status checkIntegrationPermissions(const store::UserRecord& user, const store::GUID& integration) const {
    auto permissions = store::GetOAuthIntegrationPermissions(*store_, integration);
    if (!permissions) return internalError(permissions.error());
    if (permissions->empty()) return Ok();
    for (const auto& p : *permissions) {
      if (p.UserGuid.Valid && p.UserGuid.GUID == user.Guid) return Ok();
    }
    auto groups = caches::ListUserGroups(*store_, user.Id);
    if (!groups) return internalError(groups.error());
    for (const auto& p : *permissions) {
      if (!p.GroupGuid.Valid) continue;
      for (const auto& g : *groups) {
        if (g.Guid == p.GroupGuid.GUID) return Ok();
      }
    }
    return userError(22);
  }

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<const auth::oauth2::IntegrationRenderer> renderer_;
  std::mutex mu_;
  std::map<verifierCacheKey, std::shared_ptr<const idTokenVerifier>> cache_;
};

}  // namespace

Result<AuthRole> determineEffectiveRole(const std::string& scope, const AuthRole& userRole) {
  std::string cap;
  if (scope == "Viewer") {
    cap = "viewer";
  } else if (scope == "Publisher") {
    cap = "publisher";
  } else if (scope == "Admin") {
    cap = "administrator";
  } else {
    return userError(244);
  }
  const std::vector<std::string> roles = {userRole.String(), cap};
  return auth::authroles::MinimumAuthRole(roles);
}

std::unique_ptr<IDTokenValidator> NewIDTokenValidator(std::shared_ptr<store::Store> store,
                                                      std::shared_ptr<const auth::oauth2::IntegrationRenderer> renderer) {
  return std::make_unique<defaultIDTokenValidator>(std::move(store), std::move(renderer));
}

}  // namespace halyard::api::oauth::credentials::v1
