// Reading the tokens presented to the bootstrap endpoint: HMAC-signed with
// the configured secret, checked for signature and time claims.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/jwt/symmetric_key.h"
#include "util/errors.h"

namespace halyard::auth::jwt {

extern const Error ErrUnparsableHeader;  // "unable to parse token from header"
extern const Error ErrTokenRegex;        // "token does not match regex criteria"

struct CustomClaimsInfo {
  std::string Scope;
};

// Registered claims (times in seconds since the epoch), then the scope.
struct CustomClaims {
  std::string Issuer;
  std::string Subject;
  std::vector<std::string> Audience;
  std::optional<int64_t> ExpiresAt;
  std::optional<int64_t> NotBefore;
  std::optional<int64_t> IssuedAt;
  std::string ID;
  CustomClaimsInfo Info;

  const std::vector<std::string>& GetAudience() const { return Audience; }
  std::optional<int64_t> GetExpirationTime() const { return ExpiresAt; }
  std::optional<int64_t> GetIssuedAt() const { return IssuedAt; }
  const std::string& GetIssuer() const { return Issuer; }
  std::optional<int64_t> GetNotBefore() const { return NotBefore; }
  const std::string& GetSubject() const { return Subject; }
};

// The key a token is checked with, for the signing methods it accepts.
class VerificationProvider {
 public:
  virtual ~VerificationProvider() = default;
  virtual const SymmetricKey& Key() const = 0;
  // alg is the token header's "alg".
  virtual bool VerifySigningMethod(std::string_view alg) const = 0;
};

// Accepts HS256, HS384 and HS512.
class HMACVerificationProvider final : public VerificationProvider {
 public:
  explicit HMACVerificationProvider(SymmetricKey key) : key_(std::move(key)) {}
  const SymmetricKey& Key() const override { return key_; }
  bool VerifySigningMethod(std::string_view alg) const override;

 private:
  SymmetricKey key_;
};

class Parser {
 public:
  virtual ~Parser() = default;
  [[nodiscard]] virtual Result<CustomClaims> ParseToken(std::string_view text) const = 0;
};

class DefaultParser final : public Parser {
 public:
  explicit DefaultParser(std::shared_ptr<const VerificationProvider> provider) : provider_(std::move(provider)) {}
  // Checks the signature, then "exp" and "nbf" when present. A method the
  // provider refuses: "unexpected signing method: <alg>".
  [[nodiscard]] Result<CustomClaims> ParseToken(std::string_view text) const override;

 private:
  std::shared_ptr<const VerificationProvider> provider_;
};

// The token of a "halyard-bootstrap <token>" header value (scheme in any
// case): ErrUnparsableHeader unless exactly those two fields,
// ErrTokenRegex unless three dot-separated parts of [A-Za-z0-9_-].
[[nodiscard]] Result<std::string> ExtractFromHeader(std::string_view header);

}  // namespace halyard::auth::jwt
