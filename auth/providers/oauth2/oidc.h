// The small OpenID Connect and OAuth 2.0 client the "oauth2" provider talks
// to its issuer with: discovery, the key set, the code and refresh grants
// and user-info. Every request is bounded in time and size and never
// follows a redirect; TLS certificates are checked against SSL_CERT_FILE
// when it is set, else the system's roots.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/jwt/verifier.h"
#include "auth/oauth2/tokenendpoint/token_endpoint.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/url.h"

namespace halyard::auth::providers::oauth2 {

// The longest any one request to the issuer may take, and the most it may
// answer: a silent issuer must not hold start-up or a login for ever.
inline constexpr std::chrono::milliseconds kIssuerTimeLimit{30000};
inline constexpr int64_t kIssuerMaxResponseBytes = auth::oauth2::tokenendpoint::kMaxResponseBytes;

// What discovery says about an issuer.
struct ProviderMetadata {
  std::string Issuer;
  std::string AuthURL;
  std::string TokenURL;
  // Empty when the issuer offers no user-info endpoint.
  std::string UserInfoURL;
  std::string JWKSURL;
  // id_token_signing_alg_values_supported, as listed.
  std::vector<std::string> Algorithms;
};

// Reads issuer + "/.well-known/openid-configuration". The document's
// "issuer" must equal issuer byte for byte: "issuer %q in the discovery
// document differs from the configured %q". A status other than 200 is
// "%s: HTTP status %d"; an unreadable document "%s: %s" with the decoder's
// error. Authorisation and token endpoints are required. limit bounds the
// request (tests shorten it).
[[nodiscard]] Result<ProviderMetadata> Discover(const Context& ctx, const std::string& issuer,
                                                std::chrono::milliseconds limit = kIssuerTimeLimit);

// The issuer's JWK set, cached by kid and fetched again, at most once a
// minute, when a token names a key the cache lacks.
class RemoteKeySet {
 public:
  explicit RemoteKeySet(std::string url) : url_(std::move(url)) {}
  // The key of kid (the only or first key for an empty kid): "no key %q in
  // the issuer's key set", or the fetch's error.
  [[nodiscard]] Result<jwt::JWK> Key(const Context& ctx, const std::string& kid);

 private:
  std::optional<jwt::JWK> cached(const std::string& kid) const;

  std::string url_;
  mutable std::mutex mu_;
  std::vector<jwt::JWK> keys_;
  std::optional<std::chrono::steady_clock::time_point> fetched_;
};

// The OAuth client as construction settles it.
struct ClientSettings {
  std::string ClientID;
  std::string ClientSecret;
  std::string AuthURL;
  std::string TokenURL;
};

// A token endpoint's answer.
struct TokenData {
  std::string AccessToken;
  std::string RefreshToken;
  // None when the answer gave no lifetime.
  std::optional<std::chrono::system_clock::time_point> Expiry;
  // The "id_token" field; none when missing or not a string.
  std::optional<std::string> IDToken;
};

// The code and refresh grants of one client. The client authenticates
// with HTTP Basic first and, after the endpoint refuses that, in the form,
// remembering which one the endpoint took.
class OAuthClient {
 public:
  explicit OAuthClient(ClientSettings settings) : settings_(std::move(settings)) {}

  const ClientSettings& Settings() const { return settings_; }
  // The authorisation URL with the standard parameters and extra ones.
  std::string AuthCodeURL(const std::string& redirectURL, const std::vector<std::string>& scopes,
                          const std::string& state, const util::QueryArgs& extra) const;
  // The authorisation-code grant, with code_verifier when non-empty.
  [[nodiscard]] Result<TokenData> Exchange(const Context& ctx, const std::string& code,
                                           const std::string& redirectURL, const std::string& verifier);
  // The refresh grant; an answer without a refresh token keeps this one.
  [[nodiscard]] Result<TokenData> Refresh(const Context& ctx, const std::string& refreshToken);

 private:
  [[nodiscard]] Result<TokenData> grant(const Context& ctx, util::QueryArgs form);

  ClientSettings settings_;
  // 0: not known yet, 1: Basic, 2: in the form.
  std::atomic<int> authStyle_{0};
};

// 32 random bytes as 43 base64url characters.
std::string GenerateVerifier();
// base64url(SHA-256(verifier)), the S256 code challenge.
std::string S256Challenge(std::string_view verifier);

// The body of a GET with the bearer token, within the issuer bounds:
// status and body.
struct IssuerAnswer {
  int Status = 0;
  std::string Body;
};
[[nodiscard]] Result<IssuerAnswer> GetWithBearer(const Context& ctx, const std::string& url,
                                                 const std::string& accessToken);

}  // namespace halyard::auth::providers::oauth2
