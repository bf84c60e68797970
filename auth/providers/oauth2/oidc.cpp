#include "auth/providers/oauth2/oidc.h"

#include <nlohmann/json.hpp>

#include "httpclient/httpclient.h"
#include "util/fmt.h"

namespace halyard::auth::providers::oauth2 {

namespace {

using json = nlohmann::json;

struct answer {
  int status = 0;
  std::string body;
};

// One exchange with the issuer within the time and size bounds. The
// outbound address check stays off: issuers are the administrator's
// choice and often on internal networks.
Result<answer> exchange(httpclient::Request req, std::chrono::milliseconds limit) {
  req.Timeout = limit;
  req.ResponseHeaderTimeout = limit;
  req.ConnectTimeout = limit;
  req.MaxResponseBytes = kIssuerMaxResponseBytes;
  req.MaxRedirects = 0;
  req.CheckOutbound = false;
  HY_TRY_ASSIGN(std::unique_ptr<httpclient::Response> r, httpclient::Do(std::move(req)));
  auto body = httpclient::ReadAll(r->Body());
  const int status = r->Status;
  r->Close();
  if (!body) return Unexpected(body.error());
  return answer{status, std::move(*body)};
}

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
  if (a.status != 200) return Unexpected(Errorf("%s: HTTP status %d", url, a.status));
  json doc = json::parse(a.body, nullptr, false);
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
  if (auto it = doc.find("id_token_signing_alg_values_supported"); it != doc.end() && it->is_array()) {
    for (const json& alg : *it) {
      if (alg.is_string()) m.Algorithms.push_back(alg.get<std::string>());
    }
  }
  return m;
}

}  // namespace halyard::auth::providers::oauth2
