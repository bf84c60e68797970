/*
 * Posts form-encoded grants to a token endpoint and turns the JSON answer into a Token or an
 * error. ExchangeCode, Refresh and ClientCredentials build only the fields of their own grant and
 * hand them to RequestToken, which adds the credentials, bounds and sends the request, and sorts
 * the answer. No state is kept between calls, so what a later refresh needs must come back in the
 * returned Token. S256Challenge sends nothing; the verifier it hashes is the one to pass to
 * ExchangeCode afterwards.
 */
#include "auth/oauth2/tokenendpoint/token_endpoint.h"

#include <openssl/sha.h>

#include <cstdlib>

#include "httpclient/httpclient.h"
#include "util/encoding.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"

namespace halyard::auth::oauth2::tokenendpoint {

namespace {

using json = nlohmann::json;

// A missing key and a value of another kind both come back as "", so {"access_token": 5} is
// handled just like an answer with no token.
std::string text(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

void ApplyOutsideLimits(httpclient::Request& req, std::chrono::milliseconds limit) {
  req.Timeout = limit;
  req.ResponseHeaderTimeout = limit;
  req.ConnectTimeout = limit;
  req.MaxResponseBytes = kMaxResponseBytes;
  // The form or the Authorization header carries the client secret, so the request must not be
  // carried on to a URL other than the configured one.
  req.MaxRedirects = 0;
  // The endpoints are the administrator's choice and often on internal
  // networks, with certificates of a private CA named the usual way.
  req.CheckOutbound = false;
  // An empty variable counts as unset, which leaves CAFile as the request had it.
  if (const char* roots = std::getenv("SSL_CERT_FILE"); roots != nullptr && *roots != '\0') req.TLS.CAFile = roots;
}

// Code "invalid_grant" with description "expired" reads "invalid_grant: expired". The body's start
// is used only when both are empty, as for an HTML page from a proxy.
std::string TokenError::Message() const {
  std::string why = Code;
  if (!Description.empty()) why += ": " + Description;
  if (why.empty()) why = bodyStart_;
  return Sprintf("token endpoint %s: HTTP status %d: %s", URL, Status, why);
}

Result<Token> RequestToken(const Context& ctx, const Endpoint& endpoint, AuthStyle style, util::QueryArgs form) {
  // form was taken by value, so the secret goes into this call's own copy. Assigning by key
  // replaces any client_id or client_secret already in it.
  if (style == AuthStyle::InParams) {
    form["client_id"] = {endpoint.ClientID};
    form["client_secret"] = {endpoint.ClientSecret};
  }
  httpclient::Request req;
  req.Method = "POST";
  req.URL = endpoint.TokenURL;
  req.Ctx = ctx;
  req.Body = util::EncodeQuery(form);
  req.Headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.Headers.Set("Accept", "application/json");
  if (style == AuthStyle::InHeader) {
    // Each part is escaped before joining, so the colon added here stays the only separator: the
    // id "a:b" is sent as "a%3Ab".
    req.Headers.Set("Authorization", "Basic " + util::Base64Encode(util::QueryEscape(endpoint.ClientID) + ":" +
                                                                   util::QueryEscape(endpoint.ClientSecret)));
  }
  ApplyOutsideLimits(req);
  HY_TRY_ASSIGN(std::unique_ptr<httpclient::Response> r, httpclient::Do(std::move(req)));
  // A read error is looked at only after Close, so the response is closed on both paths; the
  // status is copied out beforehand.
  auto body = httpclient::ReadAll(r->Body());
  const int status = r->Status;
  r->Close();
  if (!body) return Unexpected(body.error());

  const std::string& url = endpoint.TokenURL;
  // With exceptions off, malformed JSON gives a discarded value that is not an object, so the
  // checks below cover it without a separate parse error.
  json doc = json::parse(*body, nullptr, false);
  // A 400 holding {"error":"invalid_grant"} yields that code. A 502 with an HTML body yields an
  // empty code and keeps the first 200 bytes for the message.
  if (status < 200 || status > 299) {
    const bool oauthError = doc.is_object() && !text(doc, "error").empty();
    return Unexpected(errors::Make<TokenError>(url, status, oauthError ? text(doc, "error") : "",
                                               oauthError ? text(doc, "error_description") : "",
                                               body->substr(0, 200)));
  }
  if (!doc.is_object()) return Unexpected(Errorf("token endpoint %s: the answer is not a JSON object", url));
  Token t;
  t.AccessToken = text(doc, "access_token");
  // A 2xx answer that holds only an "error" member also ends here, as a plain error and not a
  // TokenError.
  if (t.AccessToken.empty()) return Unexpected(Errorf("token endpoint %s: the answer holds no access token", url));
  t.TokenType = text(doc, "token_type");
  t.RefreshToken = text(doc, "refresh_token");
  // Both 3600 and "3600" are accepted, and 3599.7 is cut to 3599. Zero, a negative number, null or
  // a text without leading digits leaves Expiry unset, which means an unknown lifetime and not an
  // expired token.
  if (auto it = doc.find("expires_in"); it != doc.end()) {
    int64_t secs = 0;
    if (it->is_number()) secs = it->get<int64_t>();
    if (it->is_string()) secs = std::atoll(it->get<std::string>().c_str());
    if (secs > 0) t.Expiry = std::chrono::system_clock::now() + std::chrono::seconds(secs);
  }
  // Keeps three cases apart: no member leaves IDToken unset, a text is stored as it is, and
  // another kind becomes a nil Value.
  if (auto it = doc.find("id_token"); it != doc.end()) {
    t.IDToken = it->is_string() ? Value(it->get<std::string>()) : Value();
  }
  return t;
}

Result<Token> ExchangeCode(const Context& ctx, const Endpoint& endpoint, AuthStyle style, const std::string& code,
                           const std::string& redirectURL, const std::string& verifier) {
  util::QueryArgs form = {{"grant_type", {"authorization_code"}}, {"code", {code}}};
  if (!redirectURL.empty()) form["redirect_uri"] = {redirectURL};
  if (!verifier.empty()) form["code_verifier"] = {verifier};
  return RequestToken(ctx, endpoint, style, std::move(form));
}

Result<Token> Refresh(const Context& ctx, const Endpoint& endpoint, AuthStyle style, const std::string& refreshToken) {
  HY_TRY_ASSIGN(Token t, RequestToken(ctx, endpoint, style,
                                      {{"grant_type", {"refresh_token"}}, {"refresh_token", {refreshToken}}}));
  // Carrying the old refresh token over lets a caller replace its stored token with the result and
  // still be able to refresh next time.
  if (t.RefreshToken.empty()) t.RefreshToken = refreshToken;
  return t;
}

Result<Token> ClientCredentials(const Context& ctx, const Endpoint& endpoint, AuthStyle style,
                                const std::vector<std::string>& scopes) {
  util::QueryArgs form = {{"grant_type", {"client_credentials"}}};
  std::string joined;
  // The space goes in only once something has been joined: {"read", "write"} becomes "read write",
  // with none in front.
  for (const std::string& s : scopes) joined += (joined.empty() ? "" : " ") + s;
  if (!joined.empty()) form["scope"] = {joined};
  return RequestToken(ctx, endpoint, style, std::move(form));
}

// The 32-byte digest always encodes to 43 characters, since the padding is left off.
std::string S256Challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return util::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest),
                            util::Base64Alphabet::kURL, false);
}

}  // namespace halyard::auth::oauth2::tokenendpoint
