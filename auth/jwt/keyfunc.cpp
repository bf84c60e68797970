/*
 * Verifies a three-part token in a fixed order: split, decode header and claims, obtain a key from
 * the caller's callback, check the signature, then check times and audience. The helpers return a
 * Status or Result, and the first failure ends the parse. The decoded JSON texts travel to the
 * callback and to the final result in one DecodedToken, while the parsed claims stay local for the
 * last step.
 */
#include "auth/jwt/keyfunc.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <chrono>
#include <optional>

#include "auth/jwt/internal/codec.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::auth::jwt {

const Error ErrTokenMalformed = errors::New("token is malformed");
const Error ErrTokenUnverifiable = errors::New("token is unverifiable");
const Error ErrTokenSignatureInvalid = errors::New("token signature is invalid");
const Error ErrTokenInvalidClaims = errors::New("token has invalid claims");

namespace {

using json = nlohmann::json;

// Wrapping with %w keeps the sentinel reachable through errors::Is while the message gains the
// specific reason, as in "token is malformed: could not base64 decode claims".
Unexpected fail(const Error& kind, std::string_view why) { return Unexpected(Errorf("%w: %s", kind, why)); }

// Accepts only a JSON object, so a segment holding [1] or "x" is malformed. The caller's text is
// assigned after parsing succeeds and stays untouched on failure.
Result<json> decodeObject(std::string_view segment, std::string& text, std::string_view what) {
  auto bytes = internal::DecodeSegment(segment);
  if (!bytes) return fail(ErrTokenMalformed, Sprintf("could not base64 decode %s", what));
  auto j = util::ParseJSON(*bytes);
  if (!j || !j->is_object()) return fail(ErrTokenMalformed, Sprintf("could not JSON decode %s", what));
  text = std::move(*bytes);
  return std::move(*j);
}

// Doubles as the list of accepted algorithms. The match is exact and case-sensitive: "none",
// "hs256" and "" all give nullptr, which the caller turns into ErrTokenUnverifiable.
const EVP_MD* digestOf(std::string_view alg) {
  if (alg == "HS256" || alg == "RS256") return EVP_sha256();
  if (alg == "HS384" || alg == "RS384") return EVP_sha384();
  if (alg == "HS512" || alg == "RS512") return EVP_sha512();
  return nullptr;
}

// Only a result of exactly 1 counts as verified; OpenSSL may return 0 or a negative value on
// failure, and both become false here.
bool verifyRSA(EVP_PKEY* key, const EVP_MD* md, std::string_view data, const std::string& sig) {
  if (EVP_PKEY_base_id(key) != EVP_PKEY_RSA) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// The algorithm is settled first, then the signature's encoding, then whether the key has the part
// that algorithm needs. An unknown algorithm is therefore reported even when the signature is also
// undecodable.
Status verifySignature(std::string_view alg, const VerificationKey& key, std::string_view data,
                       std::string_view encodedSig) {
  const EVP_MD* md = digestOf(alg);
  if (md == nullptr) return fail(ErrTokenUnverifiable, Sprintf("signing method %s is invalid", alg));
  auto sig = internal::DecodeSegment(encodedSig);
  if (!sig) return fail(ErrTokenMalformed, "could not base64 decode signature");
  // digestOf has let through only HS and RS names, so alg is not empty here and its first letter
  // picks the key type.
  if (alg[0] == 'H') {
    // The algorithm comes from the token, so the matching key field must be filled. Falling back
    // to the other field would let the token choose how a key is used.
    if (key.HMACSecret.empty()) return fail(ErrTokenUnverifiable, "key is of invalid type");
    // The digest size is in bytes: 32 for SHA-256 gives the 256 that internal::HMAC expects.
    const int bits = EVP_MD_get_size(md) * 8;
    auto want = internal::HMAC(bits, key.HMACSecret, data);
    if (!want) return Unexpected(want.error());
    // The lengths must match before CRYPTO_memcmp, which reads the same number of bytes from both
    // buffers. Its running time does not depend on where they differ.
    if (want->size() != sig->size() || CRYPTO_memcmp(want->data(), sig->data(), sig->size()) != 0) {
      return fail(ErrTokenSignatureInvalid, "signature is invalid");
    }
    return Ok();
  }
  if (key.RSA == nullptr) return fail(ErrTokenUnverifiable, "key is of invalid type");
  if (!verifyRSA(key.RSA.get(), md, data, *sig)) return fail(ErrTokenSignatureInvalid, "crypto/rsa: verification error");
  return Ok();
}

// A numeric date; a fraction is allowed, as registered claims are numbers.
Result<std::optional<double>> numericDate(const json& claims, const char* name) {
  auto it = claims.find(name);
  // A JSON null counts as absent, so the claim's check is skipped; a value of another non-numeric
  // type is an error.
  if (it == claims.end() || it->is_null()) return std::optional<double>{};
  if (!it->is_number()) return fail(ErrTokenInvalidClaims, Sprintf("could not parse %s claim", name));
  return std::optional<double>{it->get<double>()};
}

// Takes "aud" as one string or as an array where a single match is enough. Non-string array
// elements are passed over, and a value of any other type ends as an invalid audience.
Status checkAudience(const json& claims, std::string_view audience) {
  auto it = claims.find("aud");
  if (it == claims.end() || it->is_null()) {
    return fail(ErrTokenInvalidClaims, "token is missing required claim: aud claim is required");
  }
  if (it->is_string() && it->get<std::string>() == audience) return Ok();
  if (it->is_array()) {
    for (const json& a : *it) {
      if (a.is_string() && a.get<std::string>() == audience) return Ok();
    }
  }
  return fail(ErrTokenInvalidClaims, "token has invalid audience");
}

Status checkClaims(const json& claims, std::string_view audience) {
  // Keeps the fraction of the second, to compare with fractional claims: an exp of 100.5 still
  // passes at 100.4. At equality exp has already expired, while nbf is already satisfied.
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  HY_TRY_ASSIGN(auto exp, numericDate(claims, "exp"));
  if (exp && now >= *exp) return fail(ErrTokenInvalidClaims, "token is expired");
  HY_TRY_ASSIGN(auto nbf, numericDate(claims, "nbf"));
  if (nbf && now < *nbf) return fail(ErrTokenInvalidClaims, "token is not valid yet");
  if (!audience.empty()) HY_TRY(checkAudience(claims, audience));
  return Ok();
}

}  // namespace

Result<DecodedToken> ParseWithKeyfunc(std::string_view text, const Keyfunc& keyfunc, std::string_view audience) {
  const auto d1 = text.find('.');
  // "a.b" leaves d2 at npos and "a.b.c.d" has a dot after d2; both are refused below.
  const auto d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
  if (d2 == std::string_view::npos || text.find('.', d2 + 1) != std::string_view::npos) {
    return fail(ErrTokenMalformed, "token contains an invalid number of segments");
  }
  DecodedToken token;
  HY_TRY_ASSIGN(json header, decodeObject(text.substr(0, d1), token.HeaderJSON, "header"));
  // For "a.bb.c" d1 is 1 and d2 is 4, so the claims start at 2 and are 4 - 1 - 1 = 2 characters
  // long.
  HY_TRY_ASSIGN(json claims, decodeObject(text.substr(d1 + 1, d2 - d1 - 1), token.ClaimsJSON, "claims"));
  // A missing or non-text "alg" is not an error yet: the key function still runs and sees "", and
  // verifySignature refuses the token afterwards.
  if (auto alg = header.find("alg"); alg != header.end() && alg->is_string()) token.Algorithm = alg->get<std::string>();

  auto key = keyfunc(token);
  if (!key) {
    // Two %w verbs wrap both errors, so a caller can match the sentinel as well as the key
    // function's own error.
    return Unexpected(Errorf("%w: error while executing keyfunc: %w", ErrTokenUnverifiable, key.error()));
  }
  // The signature covers the encoded text up to the second dot exactly as received, never a
  // re-serialised form. Checking claims afterwards means a forged, expired token is reported for
  // its signature.
  HY_TRY(verifySignature(token.Algorithm, *key, text.substr(0, d2), text.substr(d2 + 1)));
  HY_TRY(checkClaims(claims, audience));
  return token;
}

}  // namespace halyard::auth::jwt
