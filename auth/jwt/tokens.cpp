/*
 * Issues signed tokens: HS256 user session tokens keyed by a job secret, and RS256 tokens for
 * content sessions and workload identity. The RS256 issuing functions that take claim values share
 * one builder and differ in where lifetime and audience come from. contentSessionTokenCreator
 * binds issuer, default audience and signing key, so its callers pass only what varies per token.
 * SignRS256Compact stands apart and signs JSON texts supplied by the caller.
 */
#include "auth/jwt/tokens.h"

#include "auth/jwt/internal/codec.h"
#include "util/encoding.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"
#include "util/random.h"

namespace halyard::auth::jwt {

namespace {

using J = nlohmann::ordered_json;

// 86400 seconds is 24 hours, added directly to the issue time: a token issued at 1000 expires at
// 87400.
constexpr int64_t kUserSessionLifetime = 86400;
constexpr Lifetime kContentSessionLifetime{86400};

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ordered_json keeps members in the order they were written, so the serialised header and claims
// follow the initialiser lists that build them.
std::string signingInput(const J& header, const J& claims) {
  return internal::Segment(util::MarshalJSON(header)) + "." + internal::Segment(util::MarshalJSON(claims));
}

// Makes a random version 4 UUID from 16 random bytes, passing on the error if none can be had.
Result<std::string> newUUID() {
  auto b = util::CryptoRandomBytes(16);
  if (!b) return std::unexpected(b.error());
  std::string& s = *b;
  // Replaces the high four bits with the version number 4: 0xab becomes 0x4b, which makes the
  // first digit of the third group a 4.
  s[6] = static_cast<char>((s[6] & 0x0f) | 0x40);
  // Sets the top two bits to 10, the variant marker: 0xff becomes 0xbf, so the fourth group starts
  // with 8, 9, a or b.
  s[8] = static_cast<char>((s[8] & 0x3f) | 0x80);
  const std::string hex = util::HexEncode(s);
  // 16 bytes give 32 hex digits, cut into groups of 8, 4, 4, 4 and 12; with the hyphens the result
  // has 36 characters.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Common builder of the RS256 tokens. The clock is read once, so nbf and iat are equal and exp
// lies exactly one lifetime after them. The lifetime is not range-checked: zero or a negative
// value yields a token that has already expired.
Result<ContentSessionToken> newOIDCTokenRS256WithDuration(std::string_view issuer, std::string_view audience,
                                                          std::string_view subject, std::string_view keyId,
                                                          int64_t contentId, std::string_view jobKey,
                                                          Lifetime lifetime, EVP_PKEY* privateKey) {
  const int64_t now = nowSeconds();
  auto jti = newUUID();
  if (!jti) return std::unexpected(jti.error());
  const J header = {{"alg", "RS256"}, {"kid", keyId}, {"typ", "JWT"}};
  const J claims = {{"iss", issuer},    {"sub", subject},
                    {"aud", audience},  {"exp", now + lifetime.count()},
                    {"nbf", now},       {"iat", now},
                    {"jti", *jti},      {"app", contentId},
                    {"job", jobKey}};
  // The same string is signed and then returned in front of the signature. Serialising again for
  // the output would risk a mismatch with the signed bytes.
  std::string input = signingInput(header, claims);
  auto sig = internal::SignRS256(privateKey, input);
  if (!sig) return std::unexpected(sig.error());
  return ContentSessionToken{input + "." + internal::Segment(*sig)};
}

// Holds what stays the same between tokens. The key id and private key are read from the same
// SigningKey on each call, so the "kid" in the header names the key that signed the token.
class contentSessionTokenCreator final : public ContentSessionTokenCreator {
 public:
  contentSessionTokenCreator(std::string issuer, std::string audience, std::shared_ptr<const SigningKey> key)
      : issuer_(std::move(issuer)), audience_(std::move(audience)), signingKey_(std::move(key)) {}

  Result<ContentSessionToken> Create(std::string_view subject, int64_t contentId, std::string_view jobKey) override {
    return NewContentSessionToken(issuer_, audience_, subject, signingKey_->GuidString(), contentId, jobKey,
                                  signingKey_->PrivateKey());
  }
  Result<ContentSessionToken> CreateWithExpiry(std::string_view subject, int64_t contentId, std::string_view jobKey,
                                               Lifetime lifetime) override {
    return NewContentSessionTokenWithExpiry(issuer_, audience_, subject, signingKey_->GuidString(), contentId, jobKey,
                                            lifetime, signingKey_->PrivateKey());
  }
  Result<ContentSessionToken> CreateWorkloadToken(std::string_view subject, std::string_view audience,
                                                  int64_t contentId, std::string_view jobKey,
                                                  Lifetime lifetime) override {
    // Passes the caller's audience instead of the stored audience_, so the token is addressed to
    // another recipient while issuer and key stay the same.
    return NewWorkloadIdentityToken(issuer_, audience, subject, signingKey_->GuidString(), contentId, jobKey, lifetime,
                                    signingKey_->PrivateKey());
  }

 private:
  std::string issuer_;
  std::string audience_;
  // Shared ownership keeps the key object alive as long as the creator may sign with it.
  std::shared_ptr<const SigningKey> signingKey_;
};

}  // namespace

// Signs with the job's own secret, so a verifier must find the job before it can check the token.
// The claims carry no "aud", so ParseWithKeyfunc refuses such a token if it is given a non-empty
// audience.
Result<UserSessionToken> NewUserSessionToken(std::string_view issuer, std::string_view subject, int64_t contentId,
                                             std::string_view jobKey, std::string_view jobSecret) {
  // Counts the bytes of the secret exactly as passed; it is used directly as the HMAC key, without
  // base64 decoding. 31 bytes are refused and 32 accepted.
  if (jobSecret.size() < 32) return std::unexpected(errors::New("JWT signing key must be at least 32 bytes"));
  const int64_t now = nowSeconds();
  const J header = {{"alg", "HS256"}, {"typ", "JWT"}};
  const J claims = {{"iss", issuer}, {"sub", subject}, {"exp", now + kUserSessionLifetime},
                    {"iat", now},    {"app", contentId}, {"job", jobKey}};
  std::string input = signingInput(header, claims);
  auto sig = internal::HMAC(256, jobSecret, input);
  if (!sig) return std::unexpected(sig.error());
  return input + "." + internal::Segment(*sig);
}

// Fixes the lifetime at kContentSessionLifetime; the variant with expiry leaves it to the caller.
Result<ContentSessionToken> NewContentSessionToken(std::string_view issuer, std::string_view audience,
                                                   std::string_view subject, std::string_view keyId,
                                                   int64_t contentId, std::string_view jobKey, EVP_PKEY* privateKey) {
  return newOIDCTokenRS256WithDuration(issuer, audience, subject, keyId, contentId, jobKey, kContentSessionLifetime,
                                       privateKey);
}

Result<ContentSessionToken> NewContentSessionTokenWithExpiry(std::string_view issuer, std::string_view audience,
                                                             std::string_view subject, std::string_view keyId,
                                                             int64_t contentId, std::string_view jobKey,
                                                             Lifetime lifetime, EVP_PKEY* privateKey) {
  return newOIDCTokenRS256WithDuration(issuer, audience, subject, keyId, contentId, jobKey, lifetime, privateKey);
}

// Builds the same claims as a content session token. Only the values passed in, above all the
// audience, set the two apart for a verifier.
Result<ContentSessionToken> NewWorkloadIdentityToken(std::string_view issuer, std::string_view audience,
                                                     std::string_view subject, std::string_view keyId,
                                                     int64_t contentId, std::string_view jobKey, Lifetime lifetime,
                                                     EVP_PKEY* privateKey) {
  return newOIDCTokenRS256WithDuration(issuer, audience, subject, keyId, contentId, jobKey, lifetime, privateKey);
}

// The key must not be null, because the creator dereferences it whenever it makes a token.
std::shared_ptr<ContentSessionTokenCreator> NewContentSessionTokenCreator(std::string_view serverAddress,
                                                                          std::shared_ptr<const SigningKey> key) {
  std::string issuer(serverAddress);
  // The issuer always ends in a slash: "host" becomes "host/" and "host/" is unchanged. Testing
  // for empty first is required, as back() on an empty string is undefined; an empty address
  // becomes "/".
  if (issuer.empty() || issuer.back() != '/') issuer += '/';
  return std::make_shared<contentSessionTokenCreator>(std::move(issuer), "halyard-content", std::move(key));
}

// Signs the two texts byte for byte without parsing them. The header must therefore itself say
// "alg":"RS256" for ParseWithKeyfunc to pick the matching digest and key type, and any time claims
// are up to the caller.
Result<std::string> SignRS256Compact(std::string_view headerJSON, std::string_view claimsJSON, EVP_PKEY* privateKey) {
  const std::string input = internal::Segment(headerJSON) + "." + internal::Segment(claimsJSON);
  auto sig = internal::SignRS256(privateKey, input);
  if (!sig) return std::unexpected(sig.error());
  return input + "." + internal::Segment(*sig);
}

}  // namespace halyard::auth::jwt
