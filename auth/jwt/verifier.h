// Checking tokens signed by an outside issuer with the keys of its JWK set:
// asymmetric algorithms only (RS256/384/512, PS256/384/512, ES256/384),
// the key chosen by "kid" and its type fitting the algorithm, then the
// issuer, audience and expiry. The OpenID Connect provider and content
// credentials use it.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"

namespace halyard::auth::jwt {

// One public key of a JWK set.
struct JWK {
  std::string Kid;
  // "RSA" or "EC".
  std::string Kty;
  // For EC keys: "P-256" or "P-384".
  std::string Crv;
  std::shared_ptr<EVP_PKEY> Key;
};

// The usable keys of a JWK set document; keys of other types or with
// unusable members are left out. Text that is no set: "invalid JWK set: %s".
[[nodiscard]] Result<std::vector<JWK>> ParseJWKSet(std::string_view document);

// The key for a token's "kid" (empty when the header names none), or an error.
using KeyLookup = std::function<Result<JWK>(const std::string& kid)>;

// The clock difference allowed between an issuer and this server.
inline constexpr std::chrono::seconds kClockSkew{300};

struct VerifyOptions {
  std::string Issuer;
  std::string Audience;
  // The algorithms the issuer lists; only the asymmetric ones among them
  // count, and RS256 alone when none does.
  std::vector<std::string> Algorithms;
  std::chrono::system_clock::time_point Now = std::chrono::system_clock::now();
  // Refuse a token whose "iat" lies more than kClockSkew ahead (ID tokens
  // of a login); otherwise iat is not read.
  bool CheckIssuedAt = false;
};

struct VerifiedToken {
  std::string Algorithm;
  std::string Kid;
  // The payload, a JSON object.
  std::string ClaimsJSON;
};

// Errors: "malformed token: %s", "unexpected signing algorithm %q", the
// lookup's error, "key %q of type %s does not fit %s", "token signature is
// invalid", "token issued by %q, not %q", "token audience %s does not hold
// %q", "token has no exp claim", "token expired at %s", "token not valid
// before %s" (a nbf beyond kClockSkew), and with CheckIssuedAt "token
// issued in the future, at %s" (also for an iat that is no time).
[[nodiscard]] Result<VerifiedToken> Verify(std::string_view token, const KeyLookup& keys, const VerifyOptions& opts);

// The algorithms Verify would accept of a list.
std::vector<std::string> AcceptedAlgorithms(const std::vector<std::string>& listed);

}  // namespace halyard::auth::jwt
