// Verifying tokens whose key depends on the token itself (the session
// tokens this server gave content): the caller's key function reads the
// decoded header and claims and picks the HMAC secret or the RSA public key
// before any signature check.
#pragma once

#include <openssl/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace halyard::auth::jwt {

// A token decoded but not yet trusted.
struct DecodedToken {
  // The header's "alg"; "" when absent or not text.
  std::string Algorithm;
  // The header and the claims as JSON object texts.
  std::string HeaderJSON;
  std::string ClaimsJSON;
};

// The key a token is checked with: the HMAC secret, or an RSA public key.
struct VerificationKey {
  std::string HMACSecret;
  std::shared_ptr<EVP_PKEY> RSA;
};

using Keyfunc = std::function<Result<VerificationKey>(const DecodedToken&)>;

extern const Error ErrTokenMalformed;         // "token is malformed"
extern const Error ErrTokenUnverifiable;      // "token is unverifiable"
extern const Error ErrTokenSignatureInvalid;  // "token signature is invalid"
extern const Error ErrTokenInvalidClaims;     // "token has invalid claims"

// Decodes text, asks keyfunc for the key, checks the signature (HS256/384/512
// with an HMAC secret, RS256/384/512 with an RSA key, nothing else), then
// "exp" and "nbf" when present and, when audience is not empty, that "aud"
// holds it. Each failure wraps one of the four sentinels; a key function
// error is wrapped as "token is unverifiable: error while executing keyfunc:
// %w".
[[nodiscard]] Result<DecodedToken> ParseWithKeyfunc(std::string_view text, const Keyfunc& keyfunc,
                                                    std::string_view audience = {});

}  // namespace halyard::auth::jwt
