/*
 * Fetches what the provider needs from its issuer and runs the token grants. Requests for
 * discovery, keys and bearer-token resources go through exchange, which applies the time and size
 * limits; the grants go through RequestToken instead. RemoteKeySet and OAuthClient keep state
 * between calls, the cached keys and the accepted authentication style, and guard it with a mutex
 * and an atomic so that logins may share them.
 */
#include "auth/providers/oauth2/oidc.h"

#include <openssl/rand.h>

#include <cstdlib>

#include "auth/oauth2/tokenendpoint/token_endpoint.h"
#include "httpclient/httpclient.h"
#include "util/encoding.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"

namespace halyard::auth::providers::oauth2 {

namespace {

using json = nlohmann::json;

using answer = IssuerAnswer;

// One exchange with the issuer within the time and size bounds. The
// outbound address check stays off: issuers are the administrator's
// choice and often on internal networks.
Result<answer> exchange(httpclient::Request req, std::chrono::milliseconds limit) {
  auth::oauth2::tokenendpoint::ApplyOutsideLimits(req, limit);
  HY_TRY_ASSIGN(std::unique_ptr<httpclient::Response> r, httpclient::Do(std::move(req)));
  // The body's error is looked at only after Close, so the response is closed on both paths.
  auto body = httpclient::ReadAll(r->Body());
  const int status = r->Status;
  r->Close();
  if (!body) return Unexpected(body.error());
  return answer{status, std::move(*body)};
}

// A missing key and a value of another type both give "", which callers treat as absent. Without
// the type check, get would throw on, say, a number.
std::string text(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

Result<ProviderMetadata> Discover(const Context& ctx, const std::string& issuer, std::chrono::milliseconds limit) {
  std::string url = issuer;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/.well-known/openid-configuration";
  httpclient::Request req;
  req.URL = url;
  req.Ctx = ctx;
  req.Headers.Set("Accept", "application/json");
  HY_TRY_ASSIGN(answer a, exchange(std::move(req), limit));
  if (a.Status != 200) return Unexpected(Errorf("%s: HTTP status %d", url, a.Status));
  // Parsing without exceptions yields a discarded value for bad JSON. That is not an object
  // either, so one check covers both.
  json doc = json::parse(a.Body, nullptr, false);
  if (!doc.is_object()) return Unexpected(Errorf("%s: the discovery document is not a JSON object", url));

  ProviderMetadata m;
  m.Issuer = text(doc, "issuer");
  if (m.Issuer != issuer) {
    return Unexpected(Errorf("issuer %q in the discovery document differs from the configured %q", m.Issuer, issuer));
  }
  m.AuthURL = text(doc, "authorization_endpoint");
  m.TokenURL = text(doc, "token_endpoint");
  m.UserInfoURL = text(doc, "userinfo_endpoint");
  m.JWKSURL = text(doc, "jwks_uri");
  if (m.AuthURL.empty() || m.TokenURL.empty()) {
    return Unexpected(Errorf("%s: the discovery document names no authorization or token endpoint", url));
  }
  // Optional: without a list Algorithms stays empty, and entries that are not strings are skipped.
  if (auto it = doc.find("id_token_signing_alg_values_supported"); it != doc.end() && it->is_array()) {
    for (const json& alg : *it) {
      if (alg.is_string()) m.Algorithms.push_back(alg.get<std::string>());
    }
  }
  return m;
}

Result<IssuerAnswer> GetWithBearer(const Context& ctx, const std::string& url, const std::string& accessToken) {
  httpclient::Request req;
  req.URL = url;
  req.Ctx = ctx;
  req.Headers.Set("Accept", "application/json");
  req.Headers.Set("Authorization", "Bearer " + accessToken);
  // Any HTTP status comes back as a success; the caller has to check it.
  return exchange(std::move(req), kIssuerTimeLimit);
}

// The caller must hold mu_. Returns a copy, which stays valid after a later fetch replaces keys_.
std::optional<jwt::JWK> RemoteKeySet::cached(const std::string& kid) const {
  for (const jwt::JWK& k : keys_) {
    if (kid.empty() || k.Kid == kid) return k;
  }
  return std::nullopt;
}

Result<jwt::JWK> RemoteKeySet::Key(const Context& ctx, const std::string& kid) {
  {
    std::lock_guard lock(mu_);
    if (auto k = cached(kid)) return *k;
    const auto now = std::chrono::steady_clock::now();
    // A token naming keys at will must not make us fetch for each one.
    if (fetched_ && now - *fetched_ < std::chrono::minutes(1)) {
      return Unexpected(Errorf("no key %q in the issuer's key set", kid));
    }
    // Stamped before the request, so a failed fetch counts too: after one at 10:00:00, an unknown
    // kid at 10:00:30 is refused without a request and one at 10:01:00 fetches again.
    fetched_ = now;
  }
  // No lock across the fetch; a concurrent caller may fetch too.
  httpclient::Request req;
  req.URL = url_;
  req.Ctx = ctx;
  req.Headers.Set("Accept", "application/json");
  HY_TRY_ASSIGN(answer a, exchange(std::move(req), kIssuerTimeLimit));
  if (a.Status != 200) return Unexpected(Errorf("%s: HTTP status %d", url_, a.Status));
  HY_TRY_ASSIGN(std::vector<jwt::JWK> keys, jwt::ParseJWKSet(a.Body));
  std::lock_guard lock(mu_);
  // Replaces the whole set, so keys the issuer has withdrawn disappear. A failed fetch or parse
  // returns earlier and leaves the old keys in use.
  keys_ = std::move(keys);
  if (auto k = cached(kid)) return *k;
  return Unexpected(Errorf("no key %q in the issuer's key set", kid));
}

std::string GenerateVerifier() {
  unsigned char raw[32];
  // A predictable verifier would defeat PKCE, and the plain string result has no way to report an
  // error.
  if (RAND_bytes(raw, sizeof raw) != 1) std::abort();
  return util::Base64Encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw), util::Base64Alphabet::kURL, false);
}

std::string S256Challenge(std::string_view verifier) { return auth::oauth2::tokenendpoint::S256Challenge(verifier); }

std::string OAuthClient::AuthCodeURL(const std::string& redirectURL, const std::vector<std::string>& scopes,
                                     const std::string& state, const util::QueryArgs& extra) const {
  // The standard parameters are written over the extra ones, so extra cannot change the client id
  // or the state. Its redirect_uri or scope survives only when the matching argument is empty.
  util::QueryArgs q = extra;
  q["response_type"] = {"code"};
  q["client_id"] = {settings_.ClientID};
  if (!redirectURL.empty()) q["redirect_uri"] = {redirectURL};
  std::string joined;
  for (const std::string& s : scopes) joined += (joined.empty() ? "" : " ") + s;
  if (!joined.empty()) q["scope"] = {joined};
  q["state"] = {state};
  const char sep = settings_.AuthURL.find('?') == std::string::npos ? '?' : '&';
  return settings_.AuthURL + sep + util::EncodeQuery(q);
}

namespace {

namespace te = auth::oauth2::tokenendpoint;

TokenData tokenData(te::Token t) {
  TokenData d;
  d.AccessToken = std::move(t.AccessToken);
  d.RefreshToken = std::move(t.RefreshToken);
  d.Expiry = t.Expiry;
  if (t.IDToken && t.IDToken->kind() == Value::Kind::String) d.IDToken = t.IDToken->AsString();
  return d;
}

// Tells a refused client from other failures. A 400 counts only with "invalid_client"; with
// "invalid_grant" the code itself was rejected, and sending it again in another style would not
// help. Errors other than TokenError, where As gives null, do not count.
bool refusedClient(const Error& err) {
  const auto* e = errors::As<te::TokenError>(err);
  return e != nullptr && (e->Status == 401 || (e->Status == 400 && e->Code == "invalid_client"));
}

}  // namespace

Result<TokenData> OAuthClient::Exchange(const Context& ctx, const std::string& code, const std::string& redirectURL,
                                        const std::string& verifier) {
  util::QueryArgs form = {{"grant_type", {"authorization_code"}}, {"code", {code}}};
  // OAuth requires the same redirect URI here as in the authorisation request; AuthCodeURL leaves
  // out an empty one in the same way.
  if (!redirectURL.empty()) form["redirect_uri"] = {redirectURL};
  if (!verifier.empty()) form["code_verifier"] = {verifier};
  return grant(ctx, std::move(form));
}

Result<TokenData> OAuthClient::Refresh(const Context& ctx, const std::string& refreshToken) {
  HY_TRY_ASSIGN(TokenData t, grant(ctx, {{"grant_type", {"refresh_token"}}, {"refresh_token", {refreshToken}}}));
  if (t.RefreshToken.empty()) t.RefreshToken = refreshToken;
  return t;
}

Result<TokenData> OAuthClient::grant(const Context& ctx, util::QueryArgs form) {
  const te::Endpoint endpoint{settings_.ClientID, settings_.ClientSecret, settings_.TokenURL};
  const int style = authStyle_.load();
  // Styles 0 and 1 both start with Basic. The form is not moved here because the retry may still
  // need it.
  auto first = te::RequestToken(ctx, endpoint, style == 2 ? te::AuthStyle::InParams : te::AuthStyle::InHeader, form);
  // An endpoint that refuses Basic authentication is asked once more with
  // the credentials in the form, and that choice is kept.
  if (style == 0 && !first && refusedClient(first.error())) {
    HY_TRY_ASSIGN(te::Token t, te::RequestToken(ctx, endpoint, te::AuthStyle::InParams, std::move(form)));
    // Stored only once the retry has succeeded, so a failure of both leaves the style unknown and
    // the next grant tries Basic again.
    authStyle_.store(2);
    return tokenData(std::move(t));
  }
  if (!first) return Unexpected(first.error());
  // From now on a refusal is returned as it is, since the retry is made only while the style is
  // unknown.
  if (style == 0) authStyle_.store(1);
  return tokenData(std::move(*first));
}

}  // namespace halyard::auth::providers::oauth2
