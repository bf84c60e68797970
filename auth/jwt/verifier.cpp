/*
 * Turns a JWK set into OpenSSL public keys and checks compact tokens against such keys.
 * ParseJWKSet and Verify meet only through the caller, whose lookup hands Verify the key for the
 * header's kid. Verify works in a fixed order of segments, algorithm, key, signature and then
 * claims, so no claim is read before the signature has held. One constant table decides which
 * algorithms exist, both for the accepted list and for the signature check. Nothing is kept
 * between calls.
 */
#include "auth/jwt/verifier.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "auth/jwt/internal/codec.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"

namespace halyard::auth::jwt {

namespace {

using json = nlohmann::json;

struct algorithm {
  std::string_view name;
  std::string_view kty;
  // The curve of an EC algorithm.
  std::string_view crv;
  const EVP_MD* (*md)();
  bool pss;
};

// A name that is not in this table can't be accepted, whatever the issuer lists; HS256 and none
// are not in it. A row for another curve also needs changes in ecKey and verifySignature, since
// both take 48 bytes for whatever is not P-256.
const std::array<algorithm, 8> kAlgorithms = {{
    {"RS256", "RSA", "", EVP_sha256, false},
    {"RS384", "RSA", "", EVP_sha384, false},
    {"RS512", "RSA", "", EVP_sha512, false},
    {"PS256", "RSA", "", EVP_sha256, true},
    {"PS384", "RSA", "", EVP_sha384, true},
    {"PS512", "RSA", "", EVP_sha512, true},
    {"ES256", "EC", "P-256", EVP_sha256, false},
    {"ES384", "EC", "P-384", EVP_sha384, false},
}};

const algorithm* findAlgorithm(std::string_view name) {
  for (const algorithm& a : kAlgorithms) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

Unexpected malformed(std::string_view why) { return Unexpected(Errorf("malformed token: %s", why)); }

// A missing member and one that is not a string both read as empty: a kid of 7 gives "", the same
// as no kid.
std::string member(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

using bnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

bnPtr bignum(const std::string& bytes) {
  return bnPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr),
               BN_free);
}

std::shared_ptr<EVP_PKEY> fromParams(const char* type, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld), OSSL_PARAM_free);
  if (!params) return nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

std::shared_ptr<EVP_PKEY> rsaKey(const json& k) {
  auto n = internal::DecodeSegment(member(k, "n"));
  auto e = internal::DecodeSegment(member(k, "e"));
  if (!n || !e || n->empty() || e->empty()) return nullptr;
  bnPtr bn = bignum(*n), be = bignum(*e);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  // The builder keeps pointers to the numbers and copies them only when fromParams converts it, so
  // bn and be must live until that call returns.
  if (!bn || !be || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1) {
    return nullptr;
  }
  return fromParams("RSA", bld.get());
}

std::shared_ptr<EVP_PKEY> ecKey(const json& k, const std::string& crv) {
  const char* group = crv == "P-256" ? "prime256v1" : crv == "P-384" ? "secp384r1" : nullptr;
  // Unknown curves get 48 too, but the null group refuses them below. A coordinate must have its
  // full length: 31 bytes for P-256 is refused, so leading zeros may not be dropped.
  const size_t size = crv == "P-256" ? 32 : 48;
  auto x = internal::DecodeSegment(member(k, "x"));
  auto y = internal::DecodeSegment(member(k, "y"));
  if (group == nullptr || !x || !y || x->size() != size || y->size() != size) return nullptr;
  // 04 marks an uncompressed point, followed by x and then y: 65 bytes for P-256, 97 for P-384.
  // Like the numbers in rsaKey, it must outlive the fromParams call.
  std::string point = "\x04" + *x + *y;
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return nullptr;
  }
  return fromParams("EC", bld.get());
}

// ECDSA signatures arrive as r and s of the curve's size each; OpenSSL
// checks the DER form.
std::optional<std::string> derSignature(std::string_view raw, size_t half) {
  if (raw.size() != 2 * half) return std::nullopt;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data() + half), static_cast<int>(half), nullptr);
  // Once set0 succeeds, sig owns r and s, and freeing sig frees them. Until then they are
  // separate, so the failure path frees all three; the free functions accept null.
  if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

bool verifySignature(const algorithm& alg, EVP_PKEY* key, std::string_view data, std::string signature) {
  if (alg.kty == "EC") {
    auto der = derSignature(signature, alg.crv == "P-256" ? 32 : 48);
    if (!der) return false;
    signature = std::move(*der);
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, alg.md(), nullptr, key) != 1) return false;
  // RSA uses PKCS #1 v1.5 padding unless told otherwise, so only the PS rows change it. The salt
  // must be as long as the digest, 32 bytes for PS256.
  if (alg.pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                  EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// A time claim as whole seconds: a JSON number with no fraction that fits.
std::optional<int64_t> seconds(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    // 1.7e9 is accepted as 1700000000, while 1700000000.5 is no time. The bound stays below the
    // largest int64_t, so the cast can't overflow.
    const double d = v.get<double>();
    if (std::floor(d) == d && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::string timeText(int64_t secs) { return Sprintf("%d", secs); }

}  // namespace

Result<std::vector<JWK>> ParseJWKSet(std::string_view document) {
  json doc = json::parse(document, nullptr, false);
  if (!doc.is_object() || !doc.contains("keys") || !doc["keys"].is_array()) {
    return Unexpected(Errorf("invalid JWK set: %s", std::string(document.substr(0, 200))));
  }
  std::vector<JWK> out;
  for (const json& k : doc["keys"]) {
    if (!k.is_object()) continue;
    const std::string use = member(k, "use");
    // A key with no use counts as a signing key; one marked "enc" is skipped.
    if (!use.empty() && use != "sig") continue;
    JWK jwk{member(k, "kid"), member(k, "kty"), member(k, "crv"), nullptr};
    // Key stays null for other types, such as "oct", and for members that give no key; the last
    // check drops both.
    if (jwk.Kty == "RSA") jwk.Key = rsaKey(k);
    if (jwk.Kty == "EC") jwk.Key = ecKey(k, jwk.Crv);
    if (jwk.Key) out.push_back(std::move(jwk));
  }
  return out;
}

// Never returns an empty list: HS256 and ES256 give ES256, HS256 alone gives RS256. The issuer's
// order is kept.
std::vector<std::string> AcceptedAlgorithms(const std::vector<std::string>& listed) {
  std::vector<std::string> out;
  for (const std::string& a : listed) {
    if (findAlgorithm(a) != nullptr) out.push_back(a);
  }
  if (out.empty()) out.push_back("RS256");
  return out;
}

Result<VerifiedToken> Verify(std::string_view token, const KeyLookup& keys, const VerifyOptions& opts) {
  const size_t d1 = token.find('.');
  // Passes npos on, because npos + 1 wraps to 0 and the search would start over at the beginning.
  const size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return malformed("token contains an invalid number of segments");
  }
  auto headerText = internal::DecodeSegment(token.substr(0, d1));
  auto payloadText = internal::DecodeSegment(token.substr(d1 + 1, d2 - d1 - 1));
  auto signature = internal::DecodeSegment(token.substr(d2 + 1));
  if (!headerText || !payloadText || !signature) return malformed("a segment is not base64url");
  json header = json::parse(*headerText, nullptr, false);
  if (!header.is_object()) return malformed("the header is not a JSON object");

  VerifiedToken out;
  out.Algorithm = member(header, "alg");
  out.Kid = member(header, "kid");
  const std::vector<std::string> accepted = AcceptedAlgorithms(opts.Algorithms);
  const algorithm* alg = findAlgorithm(out.Algorithm);
  // A missing alg reads as "" and ends here too. The lookup below runs only for an algorithm that
  // may be used.
  if (alg == nullptr || std::find(accepted.begin(), accepted.end(), out.Algorithm) == accepted.end()) {
    return Unexpected(Errorf("unexpected signing algorithm %q", out.Algorithm));
  }
  HY_TRY_ASSIGN(JWK key, keys(out.Kid));
  // An RSA key fits both the RS and the PS names, whose crv is empty. ES256 with a P-384 key is
  // refused.
  if (key.Kty != alg->kty || (!alg->crv.empty() && key.Crv != alg->crv)) {
    return Unexpected(Errorf("key %q of type %s does not fit %s", key.Kid, key.Kty, out.Algorithm));
  }
  // The signature covers the encoded text up to the second dot, not the decoded JSON.
  if (!verifySignature(*alg, key.Key.get(), token.substr(0, d2), *signature)) {
    return Unexpected(errors::New("token signature is invalid"));
  }

  json claims = json::parse(*payloadText, nullptr, false);
  if (!claims.is_object()) return malformed("the payload is not a JSON object");
  const std::string iss = member(claims, "iss");
  if (iss != opts.Issuer) return Unexpected(Errorf("token issued by %q, not %q", iss, opts.Issuer));
  bool audienceFound = false;
  if (auto aud = claims.find("aud"); aud != claims.end()) {
    if (aud->is_string()) audienceFound = aud->get<std::string>() == opts.Audience;
    if (aud->is_array()) {
      for (const json& a : *aud) audienceFound = audienceFound || (a.is_string() && a.get<std::string>() == opts.Audience);
    }
  }
  if (!audienceFound) {
    return Unexpected(Errorf("token audience %s does not hold %q", claims.value("aud", json()).dump(), opts.Audience));
  }
  // Unless the caller sets it, Now is the moment the options were built, so options kept for later
  // calls go on judging by that moment.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(opts.Now.time_since_epoch()).count();
  auto exp = claims.contains("exp") ? seconds(claims["exp"]) : std::nullopt;
  if (!exp) return Unexpected(errors::New("token has no exp claim"));
  // No clock allowance here: with an exp of 1000, a now of 999 passes and 1000 is refused.
  if (now >= *exp) return Unexpected(Errorf("token expired at %s", timeText(*exp)));
  const int64_t skew = kClockSkew.count();
  if (claims.contains("nbf")) {
    auto nbf = seconds(claims["nbf"]);
    // With a now of 1000, an nbf of 1300 passes and 1301 is refused, as is one that is no whole
    // number.
    if (!nbf || now + skew < *nbf) return Unexpected(Errorf("token not valid before %s", claims["nbf"].dump()));
  }
  // A token without iat passes even with CheckIssuedAt set.
  if (opts.CheckIssuedAt && claims.contains("iat")) {
    auto iat = seconds(claims["iat"]);
    if (!iat || now + skew < *iat) return Unexpected(Errorf("token issued in the future, at %s", claims["iat"].dump()));
  }
  out.ClaimsJSON = std::move(*payloadText);
  return out;
}

}  // namespace halyard::auth::jwt
