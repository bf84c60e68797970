// The tokens the server issues to content: the user session token (HS256
// with the job's secret), the content session token and the workload
// identity token (RS256 with the host signing key, named by "kid").
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace halyard::auth::jwt {

using Lifetime = std::chrono::seconds;

// The compact serialised text.
using UserSessionToken = std::string;

struct ContentSessionToken {
  std::string Token;
  const std::string& String() const { return Token; }
};

// The process's host signing key as the token issuers read it.
class SigningKey {
 public:
  virtual ~SigningKey() = default;
  virtual std::string GuidString() const = 0;
  virtual EVP_PKEY* PrivateKey() const = 0;
};

// HS256 over the job secret with iss, sub, app, job, iat and exp (iat plus a
// day). A secret under 32 bytes: "JWT signing key must be at least 32 bytes".
[[nodiscard]] Result<UserSessionToken> NewUserSessionToken(std::string_view issuer, std::string_view subject,
                                                           int64_t contentId, std::string_view jobKey,
                                                           std::string_view jobSecret);

// RS256 tokens with a fresh "jti"; nbf equals iat; exp is now plus the
// lifetime (a day for NewContentSessionToken).
[[nodiscard]] Result<ContentSessionToken> NewContentSessionToken(std::string_view issuer, std::string_view audience,
                                                                 std::string_view subject, std::string_view keyId,
                                                                 int64_t contentId, std::string_view jobKey,
                                                                 EVP_PKEY* privateKey);
[[nodiscard]] Result<ContentSessionToken> NewContentSessionTokenWithExpiry(
    std::string_view issuer, std::string_view audience, std::string_view subject, std::string_view keyId,
    int64_t contentId, std::string_view jobKey, Lifetime lifetime, EVP_PKEY* privateKey);
[[nodiscard]] Result<ContentSessionToken> NewWorkloadIdentityToken(std::string_view issuer, std::string_view audience,
                                                                   std::string_view subject, std::string_view keyId,
                                                                   int64_t contentId, std::string_view jobKey,
                                                                   Lifetime lifetime, EVP_PKEY* privateKey);

// The compact token of the given header and claims JSON texts, signed with
// RS256 by privateKey (an RSA key).
[[nodiscard]] Result<std::string> SignRS256Compact(std::string_view headerJSON, std::string_view claimsJSON,
                                                   EVP_PKEY* privateKey);

class ContentSessionTokenCreator {
 public:
  virtual ~ContentSessionTokenCreator() = default;
  [[nodiscard]] virtual Result<ContentSessionToken> Create(std::string_view subject, int64_t contentId,
                                                           std::string_view jobKey) = 0;
  [[nodiscard]] virtual Result<ContentSessionToken> CreateWithExpiry(std::string_view subject, int64_t contentId,
                                                                     std::string_view jobKey, Lifetime lifetime) = 0;
  [[nodiscard]] virtual Result<ContentSessionToken> CreateWorkloadToken(std::string_view subject,
                                                                        std::string_view audience, int64_t contentId,
                                                                        std::string_view jobKey,
                                                                        Lifetime lifetime) = 0;
};

// Issuer: serverAddress with a trailing "/" (an empty address gives "/");
// audience "halyard-content". The key is read on every call.
std::shared_ptr<ContentSessionTokenCreator> NewContentSessionTokenCreator(std::string_view serverAddress,
                                                                          std::shared_ptr<const SigningKey> key);

}  // namespace halyard::auth::jwt
