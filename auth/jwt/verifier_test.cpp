/*
 * Plays the issuer of tokens against the verifier: each test makes fresh RSA, P-256 and P-384
 * keys, publishes their public halves as a JWK set, signs tokens with the private halves and hands
 * them to Verify. Verify finds the public key through a lookup by kid, so a case can pair the
 * wrong kid, algorithm and key at will. Verification options live in the fixture and tests change
 * them in place; gtest builds a new fixture for each test, so such changes do not carry over.
 */
#include "auth/jwt/verifier.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "auth/jwt/internal/codec.h"
#include "util/nlohmann_json.h"

namespace halyard::auth::jwt {
namespace {

using json = nlohmann::json;
using internal::Segment;

// param is the curve name and is read for EC alone, which is why the RSA caller may pass null.
std::shared_ptr<EVP_PKEY> generate(const char* type, const char* param) {
  // The bit count goes through C varargs, where OpenSSL reads a size_t; a plain int literal would
  // have the wrong type there.
  EVP_PKEY* k = std::string_view(type) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})
                                                : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", param);
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// Gives the shortest big-endian form, without leading zeros: 65537 becomes the three bytes 01 00
// 01. That is the JWK form of n and e; EC coordinates need a fixed width and take another path in
// jwkOf.
std::string bnBytes(EVP_PKEY* k, const char* name) {
  BIGNUM* bn = nullptr;
  // A null bn makes OpenSSL allocate the number, so this function owns it and has to free it.
  EVP_PKEY_get_bn_param(k, name, &bn);
  std::string out(BN_num_bytes(bn), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

// An empty crv selects the RSA form. Only public parameters are written, so the set built from
// this holds nothing that could sign.
json jwkOf(EVP_PKEY* k, const std::string& kid, const std::string& crv) {
  if (crv.empty()) {
    return {{"kty", "RSA"}, {"kid", kid}, {"n", Segment(bnBytes(k, OSSL_PKEY_PARAM_RSA_N))},
            {"e", Segment(bnBytes(k, OSSL_PKEY_PARAM_RSA_E))}};
  }
  // Ample for the curves used: an uncompressed P-384 point takes 1 + 48 + 48 = 97 bytes.
  unsigned char point[200];
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
  // The point is a one-byte format mark followed by x and y of equal width. For P-256, len is 65
  // and half is (65 - 1) / 2 = 32, so x starts at 1 and y at 33, each with its leading zeros kept.
  const size_t half = (len - 1) / 2;
  std::string p(reinterpret_cast<char*>(point), len);
  return {{"kty", "EC"}, {"kid", kid}, {"crv", crv}, {"x", Segment(p.substr(1, half))},
          {"y", Segment(p.substr(1 + half))}};
}

// Signs like an issuer: PKCS#1 or PSS for RSA, raw r||s for ECDSA.
std::string sign(EVP_PKEY* k, const std::string& alg, const std::string& input) {
  // The digest follows from the last three characters, so RS256 and ES256 share SHA-256. Whatever
  // ends in neither 256 nor 384 gets SHA-512, which the RS512 case relies on.
  const EVP_MD* md = alg.ends_with("256") ? EVP_sha256() : alg.ends_with("384") ? EVP_sha384() : EVP_sha512();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to ctx and goes with it; freeing it separately would free it twice.
  EVP_DigestSignInit(ctx, &pctx, md, nullptr, k);
  if (alg[0] == 'P') {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    // PSS in JWTs uses a salt as long as the digest, 48 bytes for PS384. Both settings have to
    // come between the init and the signing call.
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  size_t len = 0;
  // With no output buffer this call reports the largest possible size. A DER-encoded ECDSA
  // signature may turn out shorter, hence the resize after the real call.
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  if (alg[0] != 'E') return sig;
  // d2i_ECDSA_SIG advances the pointer it is given, so it gets a copy.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
  // Width of r and of s: 32 bytes for ES256, otherwise 48 for P-384. The key has to be on the
  // matching curve.
  const int half = alg == "ES256" ? 32 : 48;
  std::string raw(2 * half, '\0');
  // Padding on the left keeps s at a fixed offset. An r of 31 significant bytes gets one zero byte
  // in front, where an unpadded write would leave the two numbers misaligned.
  BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), half);
  BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data() + half), half);
  ECDSA_SIG_free(es);
  return raw;
}

class VerifierTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests may take keys_ as filled.
  void SetUp() override {
    json set = {{"keys", json::array({jwkOf(rsa_.get(), "rsa", ""), jwkOf(p256_.get(), "p256", "P-256"),
                                      jwkOf(p384_.get(), "p384", "P-384"),
                                      {{"kty", "oct"}, {"kid", "sym"}, {"k", "c2VjcmV0"}}})}};
    auto parsed = ParseJWKSet(set.dump());
    ASSERT_TRUE(parsed) << parsed.error().Message();
    keys_ = *parsed;
    opts_.Issuer = "https://issuer.example";
    opts_.Audience = "client";
    // HS256 and none are listed too, so their refusal further down cannot be put down to a missing
    // entry. RS512 is left out for the case that needs an unlisted algorithm.
    opts_.Algorithms = {"RS256", "PS384", "ES256", "ES384", "HS256", "none"};
  }
  // The lambda captures this and reads keys_ when called, so it must not outlive the fixture. Its
  // error text is expected to come out of Verify unchanged.
  KeyLookup lookup() const {
    return [this](const std::string& kid) -> Result<JWK> {
      for (const JWK& k : keys_) {
        if (k.Kid == kid) return k;
      }
      return Unexpected(errors::New("no key " + kid));
    };
  }
  // Times count from opts_.Now and not from the wall clock, so a slow run cannot expire a token.
  json claims() const {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(opts_.Now.time_since_epoch()).count();
    return {{"iss", "https://issuer.example"}, {"aud", "client"}, {"exp", now + 60}, {"sub", "u1"}};
  }
  // The signature covers the two encoded segments with the dot between them. alg, kid and key are
  // independent, and nothing here checks that they agree.
  std::string token(const std::string& alg, const std::string& kid, const json& payload, EVP_PKEY* key) const {
    const std::string input = Segment(json{{"alg", alg}, {"kid", kid}}.dump()) + "." + Segment(payload.dump());
    return input + "." + Segment(sign(key, alg, input));
  }

  std::shared_ptr<EVP_PKEY> rsa_ = generate("RSA", nullptr);
  std::shared_ptr<EVP_PKEY> p256_ = generate("EC", "P-256");
  std::shared_ptr<EVP_PKEY> p384_ = generate("EC", "P-384");
  std::vector<JWK> keys_;
  VerifyOptions opts_;
};

TEST_F(VerifierTest, AsymmetricSignaturesOfTheListedAlgorithmsVerify) {
  EXPECT_EQ(keys_.size(), 3u);  // the symmetric key is no signing key of an issuer
  struct Case {
    std::string alg, kid;
    EVP_PKEY* key;
  };
  const Case cases[] = {{"RS256", "rsa", rsa_.get()}, {"PS384", "rsa", rsa_.get()},
                        {"ES256", "p256", p256_.get()}, {"ES384", "p384", p384_.get()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alg);
    auto v = Verify(token(c.alg, c.kid, claims(), c.key), lookup(), opts_);
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(json::parse(v->ClaimsJSON)["sub"], "u1");
    EXPECT_EQ(v->Kid, c.kid);
  }
}

TEST_F(VerifierTest, RefusesForgedAndMisaddressedTokens) {
  const std::string rsaPub = Segment(jwkOf(rsa_.get(), "rsa", "").dump());
  // Each payload starts valid and differs in one claim, so a refusal can be traced to that claim.
  json wrongIss = claims(), wrongAud = claims(), expired = claims(), textExp = claims(), noExp = claims(),
       audList = claims();
  wrongIss["iss"] = "https://issuer.example/";
  wrongAud["aud"] = "other";
  audList["aud"] = {"a", "b"};
  // 60 seconds ahead less 120 puts the expiry 60 seconds before opts_.Now.
  expired["exp"] = expired["exp"].get<int64_t>() - 120;
  textExp["exp"] = std::to_string(textExp["exp"].get<int64_t>());
  noExp.erase("exp");
  // The closing dot leaves an empty third segment, so the token has the right number of parts and
  // is refused for its algorithm.
  const std::string unsignedToken =
      Segment(json{{"alg", "none"}}.dump()) + "." + Segment(claims().dump()) + ".";
  const std::string hsInput = Segment(json{{"alg", "HS256"}, {"kid", "rsa"}}.dump()) + "." + Segment(claims().dump());
  // This HMAC is correct for its key, and the key is made from public data alone. The expected
  // message therefore names the algorithm and not the signature.
  const std::string hsToken = hsInput + "." + Segment(internal::HMAC(256, rsaPub, hsInput).value());
  std::string tampered = token("RS256", "rsa", claims(), rsa_.get());
  // The last base64url character of a 256-byte signature has spare bits, so changing it might
  // leave the bytes as they were. The fifth from the end lies in a full group, and swapping to A
  // or B guarantees a difference.
  tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string token;
    std::string want;
  };
  // Messages are compared whole, which also pins the order of checks: the token with alg none has
  // no kid, yet the algorithm is what gets reported.
  const Case cases[] = {
      {"alg none", unsignedToken, "unexpected signing algorithm \"none\""},
      {"HS256 keyed with the public key", hsToken, "unexpected signing algorithm \"HS256\""},
      {"algorithm not listed", token("RS512", "rsa", claims(), rsa_.get()), "unexpected signing algorithm \"RS512\""},
      {"EC algorithm on the RSA key", token("ES256", "rsa", claims(), p256_.get()),
       "key \"rsa\" of type RSA does not fit ES256"},
      {"curve that does not fit", token("ES384", "p256", claims(), p384_.get()),
       "key \"p256\" of type EC does not fit ES384"},
      {"unknown kid", token("RS256", "gone", claims(), rsa_.get()), "no key gone"},
      {"tampered", tampered, "token signature is invalid"},
      {"another issuer", token("RS256", "rsa", wrongIss, rsa_.get()),
       "token issued by \"https://issuer.example/\", not \"https://issuer.example\""},
      {"another audience", token("RS256", "rsa", wrongAud, rsa_.get()),
       "token audience \"other\" does not hold \"client\""},
      {"audience list without us", token("RS256", "rsa", audList, rsa_.get()),
       "token audience [\"a\",\"b\"] does not hold \"client\""},
      {"expired", token("RS256", "rsa", expired, rsa_.get()),
       "token expired at " + std::to_string(expired["exp"].get<int64_t>())},
      {"exp as text", token("RS256", "rsa", textExp, rsa_.get()), "token has no exp claim"},
      {"no exp", token("RS256", "rsa", noExp, rsa_.get()), "token has no exp claim"},
      {"two segments", "a.b", "malformed token: token contains an invalid number of segments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Verify(c.token, lookup(), opts_);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), c.want);
  }
  // With no asymmetric algorithm listed, RS256 alone.
  opts_.Algorithms = {"HS256"};
  EXPECT_TRUE(Verify(token("RS256", "rsa", claims(), rsa_.get()), lookup(), opts_));
  // The first test accepts PS384 under the full list, so this refusal comes from the changed list.
  EXPECT_FALSE(Verify(token("PS384", "rsa", claims(), rsa_.get()), lookup(), opts_));
}

// ID tokens of a login: an iat ahead of our clock by more than the skew
// is refused; other tokens leave iat alone.
TEST_F(VerifierTest, IssuedAtAheadOfTheSkewIsRefusedWhenChecked) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(opts_.Now.time_since_epoch()).count();
  // count() drops the unit, so the sums below need kClockSkew to be in seconds.
  const int64_t skew = kClockSkew.count();
  struct Case {
    const char* name;
    json iat;  // null: no iat claim
    bool check;
    std::string want;  // empty: accepted
  };
  // The edge is inclusive: were the skew 60, now + 60 would pass and now + 61 would not. A textual
  // iat is refused when checked, while an absent one passes.
  const Case cases[] = {
      {"now", now, true, ""},
      {"at the edge of the skew", now + skew, true, ""},
      {"past the skew", now + skew + 1, true, "token issued in the future, at " + std::to_string(now + skew + 1)},
      {"an hour ahead", now + 3600, true, "token issued in the future, at " + std::to_string(now + 3600)},
      {"as text", std::to_string(now), true, "token issued in the future, at \"" + std::to_string(now) + "\""},
      {"absent", nullptr, true, ""},
      {"an hour ahead, unchecked", now + 3600, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json payload = claims();
    // A null iat leaves the key out altogether instead of writing a JSON null.
    if (!c.iat.is_null()) payload["iat"] = c.iat;
    // Set in every round, since the cases share opts_. In the unchecked case iat lies beyond exp,
    // now + 60, and the token still passes.
    opts_.CheckIssuedAt = c.check;
    auto v = Verify(token("RS256", "rsa", payload, rsa_.get()), lookup(), opts_);
    if (c.want.empty()) {
      EXPECT_TRUE(v) << v.error().Message();
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Message(), c.want);
    }
  }
}

}  // namespace
}  // namespace halyard::auth::jwt
