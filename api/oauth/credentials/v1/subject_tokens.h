// The session tokens content presents at the credential exchange: their
// claims as the exchange reads them, and the key function that finds the
// key a token must be checked with from the token's own job and header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/oauth/credentials/v1/vocabulary.h"
#include "auth/authroles/auth_role.h"
#include "auth/jwt/keyfunc.h"
#include "store/guid.h"
#include "store/storetypes/ids.h"
#include "util/errors.h"

namespace halyard::store {
class Store;
}

namespace halyard::api::oauth::credentials::v1 {

// The claims of a subject token.
struct ParsedClaims {
  int64_t App = 0;
  store::storetypes::JobKey Job;
  std::string Iss;
  // The nil GUID when "sub" is not GUID text.
  store::GUID Sub;
  int64_t Iat = 0;
  int64_t Exp = 0;
  // Empty for session tokens; the federated user's id and role otherwise.
  int64_t UserId = 0;
  auth::authroles::AuthRole Role;
};

// "cannot parse <claim> claim".
class claimParseError final : public ErrorDetail {
 public:
  explicit claimParseError(std::string claimName) : claim(std::move(claimName)) {}
  std::string Message() const override;
  std::string claim;
};

// "cannot parse number claim".
extern const Error errCannotParseNumber;

// Fills out from the claims object text in the order app, job, iss, sub,
// iat, exp; numbers must be exact base-10 signed 64-bit integers. The first
// missing or ill-typed claim gives a claimParseError and leaves out empty.
[[nodiscard]] Status parseClaims(std::string_view claimsJSON, ParsedClaims& out);

// Opens a job's sealed secret.
class SecretDecrypter {
 public:
  virtual ~SecretDecrypter() = default;
  [[nodiscard]] virtual Result<std::string> Decrypt(const store::storetypes::JobSecret& secret) const = 0;
};

// Opens it with the server key of the current configuration.
class DefaultSecretDecrypter final : public SecretDecrypter {
 public:
  [[nodiscard]] Result<std::string> Decrypt(const store::storetypes::JobSecret& secret) const override;
};

class JWTParseHelper {
 public:
  virtual ~JWTParseHelper() = default;
  // The key of a decoded token: its claims parse, its job exists and runs,
  // and its method fits the subject type the helper was made for (HMAC for
  // user-session tokens, RSA PKCS #1 for content-session tokens; otherwise
  // "unexpected token signing method").
  [[nodiscard]] virtual Result<auth::jwt::VerificationKey> Keyfunc(const auth::jwt::DecodedToken& token) = 0;
  // The claims kept by the last Keyfunc call that passed the job check.
  virtual const v1::ParsedClaims& ParsedClaims() const = 0;
};

// A helper over store for tokens presented as subjectType; decrypter
// defaults to the server key's.
std::unique_ptr<JWTParseHelper> NewJWTParseHelper(std::shared_ptr<store::Store> store, SubjectTokenType subjectType,
                                                  std::shared_ptr<const SecretDecrypter> decrypter = nullptr);

// The audience every content-session token carries; a token of another
// audience (a workload-identity token given to an outside party) is no
// content session.
inline constexpr std::string_view kContentSessionAudience = "halyard-content";

// Verifies a session token of subjectType with helper's key function (and,
// for content-session tokens, the audience) and gives its claims. Every
// failure is one the exchange answers as an invalid subject token.
[[nodiscard]] Result<v1::ParsedClaims> VerifySessionToken(JWTParseHelper& helper, std::string_view token,
                                                          SubjectTokenType subjectType);

}  // namespace halyard::api::oauth::credentials::v1
