// The small OpenID Connect and OAuth 2.0 client the "oauth2" provider talks
// to its issuer with: discovery of the issuer's endpoints. Every request is
// bounded in time and size and never follows a redirect.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "util/context.h"
#include "util/errors.h"

namespace halyard::auth::providers::oauth2 {

// The longest any one request to the issuer may take, and the most it may
// answer: a silent issuer must not hold start-up or a login for ever.
inline constexpr std::chrono::milliseconds kIssuerTimeLimit{30000};
inline constexpr int64_t kIssuerMaxResponseBytes = 1 << 20;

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

}  // namespace halyard::auth::providers::oauth2
