/*
 * Builds tokens with the internal codec and runs them through ParseWithKeyfunc, checking both the
 * sentinel and the exact message. The first test is a table covering signature, time and audience
 * outcomes under a callback that offers both key types. The second varies the callback instead,
 * returning a key of the wrong type and then an error.
 */
#include "auth/jwt/keyfunc.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>

#include "auth/jwt/internal/codec.h"
#include "util/fmt.h"

namespace halyard::auth::jwt {
namespace {

const std::string kSecret(32, 's');

// The static local makes one key pair for the whole run, since generating it is slow and signing
// and verification must share it. The deleter releases it at exit.
std::shared_ptr<EVP_PKEY> rsaKey() {
  static std::shared_ptr<EVP_PKEY> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  return key;
}

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Only HS256 and RS256 produce a signature. For another alg, sig stays empty and the token ends in
// a dot, which still makes three segments, so "none" reaches the algorithm check instead of
// failing the split.
std::string sign(const std::string& alg, const std::string& claims, const std::string& hmacKey = kSecret) {
  const std::string input =
      internal::Segment(Sprintf(R"({"alg":"%s","typ":"JWT"})", alg)) + "." + internal::Segment(claims);
  std::string sig;
  if (alg == "HS256") sig = *internal::HMAC(256, hmacKey, input);
  if (alg == "RS256") sig = *internal::SignRS256(rsaKey().get(), input);
  return input + "." + internal::Segment(sig);
}

// Fills both fields, leaving the token's own "alg" to decide which one is used.
Result<VerificationKey> anyKey(const DecodedToken&) { return VerificationKey{kSecret, rsaKey()}; }

TEST(KeyfuncParserTest, ChecksSignatureAndTimeAndAudienceClaims) {
  // The audience is the second array element, so a match requires searching the list. The time
  // margins, 60 seconds ahead and 1 behind, keep the token valid while the test runs.
  const std::string good = Sprintf(R"({"aud":["x","halyard-content"],"exp":%d,"nbf":%d})", now() + 60, now() - 1);
  // Apart from the key, algorithm or claim named in a row, its token is well formed, so the parser
  // gets as far as the check under test. "a.b" fails on its dot count before anything is decoded.
  struct Case {
    const char* name;
    std::string token;
    std::string audience;
    const Error* want;  // nullptr: accepted
    std::string text;
  } cases[] = {
      {"HMAC", sign("HS256", good), "halyard-content", nullptr, ""},
      {"RSA", sign("RS256", good), "", nullptr, ""},
      {"other HMAC key", sign("HS256", good, std::string(32, 'x')), "", &ErrTokenSignatureInvalid,
       "token signature is invalid: signature is invalid"},
      {"alg none", sign("none", good), "", &ErrTokenUnverifiable, "token is unverifiable: signing method none is invalid"},
      {"expired", sign("HS256", Sprintf(R"({"exp":%d})", now() - 1)), "", &ErrTokenInvalidClaims,
       "token has invalid claims: token is expired"},
      {"nbf ahead", sign("HS256", Sprintf(R"({"exp":%d,"nbf":%d})", now() + 60, now() + 30)), "",
       &ErrTokenInvalidClaims, "token has invalid claims: token is not valid yet"},
      {"other audience", sign("RS256", good), "someone-else", &ErrTokenInvalidClaims,
       "token has invalid claims: token has invalid audience"},
      {"no audience", sign("RS256", Sprintf(R"({"exp":%d})", now() + 60)), "halyard-content", &ErrTokenInvalidClaims,
       "token has invalid claims: token is missing required claim: aud claim is required"},
      {"two segments", "a.b", "", &ErrTokenMalformed, "token is malformed: token contains an invalid number of segments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseWithKeyfunc(c.token, anyKey, c.audience);
    if (c.want == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      // Compares the text byte for byte, so returning re-serialised claims with other spacing or
      // member order would fail.
      EXPECT_EQ(got->ClaimsJSON, good);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // The sentinel and the message are checked separately, because an error with the right text
    // could still fail to wrap the sentinel.
    EXPECT_TRUE(errors::Is(got.error(), *c.want));
    EXPECT_EQ(got.error().Message(), c.text);
  }
}

// The key function's result is what decides here: the tokens are correctly signed and unexpired,
// so neither refusal can come from the signature or the claims.
TEST(KeyfuncParserTest, KeyFitsTheMethodAndKeyfuncErrorsAreUnverifiable) {
  const std::string claims = Sprintf(R"({"exp":%d})", now() + 60);
  // An HMAC token must not be checked with a public key as its secret.
  auto rsaOnly = [](const DecodedToken&) -> Result<VerificationKey> { return VerificationKey{"", rsaKey()}; };
  auto got = ParseWithKeyfunc(sign("HS256", claims), rsaOnly);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "token is unverifiable: key is of invalid type");

  const Error refusal = errors::New("job is not running");
  // Recorded inside the callback to show that it ran and received the decoded header, although the
  // parse as a whole fails.
  std::string seenAlg;
  auto refusing = [&](const DecodedToken& t) -> Result<VerificationKey> {
    seenAlg = t.Algorithm;
    return Unexpected(refusal);
  };
  got = ParseWithKeyfunc(sign("RS256", claims), refusing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(seenAlg, "RS256");
  EXPECT_TRUE(errors::Is(got.error(), ErrTokenUnverifiable));
  // The callback's own error must survive the wrapping next to the sentinel, so that callers can
  // tell why a key was refused.
  EXPECT_TRUE(errors::Is(got.error(), refusal));
  EXPECT_EQ(got.error().Message(), "token is unverifiable: error while executing keyfunc: job is not running");
}

}  // namespace
}  // namespace halyard::auth::jwt
