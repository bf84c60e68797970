/*
 * Checks HMAC-signed tokens and pulls them out of a header value. DefaultParser splits and decodes
 * the text, asks its provider whether the algorithm is allowed, recomputes the HMAC with the
 * provider's key, and only then fills CustomClaims and checks the times. ExtractFromHeader is
 * independent of the parser: it checks the shape of the header value and token without decoding or
 * verifying anything.
 */
#include "auth/jwt/parser.h"

#include <openssl/crypto.h>

#include <chrono>

#include "auth/jwt/internal/codec.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::auth::jwt {

const Error ErrUnparsableHeader = errors::New("unable to parse token from header");
const Error ErrTokenRegex = errors::New("token does not match regex criteria");

namespace {

// Builds a fresh error each time, so these failures are told apart by message and match no
// sentinel through errors::Is.
Error malformed(std::string_view why) { return errors::New(Sprintf("token is malformed: %s", why)); }

// The part must decode to a JSON object; arrays and bare values are refused, which lets the
// callers use find by name on the result.
Result<nlohmann::json> decodePart(std::string_view text, std::string_view what) {
  auto bytes = internal::DecodeSegment(text);
  if (!bytes) return std::unexpected(malformed(Sprintf("could not base64 decode %s: %s", what, bytes.error().Message())));
  auto j = util::ParseJSON(*bytes);
  if (!j || !j->is_object()) return std::unexpected(malformed(Sprintf("could not JSON decode %s", what)));
  return *j;
}

// Numeric dates may be written with a fraction; it is dropped.
Result<std::optional<int64_t>> numericDate(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return std::optional<int64_t>{};
  if (it->is_number_integer()) return std::optional<int64_t>{it->get<int64_t>()};
  // The cast truncates, so an exp of 100.9 is held as 100 and the token is already expired at
  // second 100.
  if (it->is_number_float()) return std::optional<int64_t>{static_cast<int64_t>(it->get<double>())};
  return std::unexpected(malformed(Sprintf("could not JSON decode claim %s", name)));
}

// Absent and null both become "", which the caller cannot tell from a claim that is present but
// empty.
Result<std::string> textClaim(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::unexpected(malformed(Sprintf("could not JSON decode claim %s", name)));
  return it->get<std::string>();
}

// Expects an algorithm the provider has already accepted. With HMACVerificationProvider, only
// HS256 can reach the final 256.
int hmacBits(std::string_view alg) { return alg == "HS512" ? 512 : alg == "HS384" ? 384 : 256; }

}  // namespace

// Exact, case-sensitive names; "", "none" and RS256 are refused.
bool HMACVerificationProvider::VerifySigningMethod(std::string_view alg) const {
  return alg == "HS256" || alg == "HS384" || alg == "HS512";
}

Result<CustomClaims> DefaultParser::ParseToken(std::string_view text) const {
  const auto first = text.find('.');
  // Reuses npos when there is no first dot, because npos + 1 would wrap to 0 and restart the
  // search at the beginning.
  const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos || text.find('.', second + 1) != std::string_view::npos) {
    return std::unexpected(malformed("token contains an invalid number of segments"));
  }
  auto header = decodePart(text.substr(0, first), "header");
  if (!header) return std::unexpected(header.error());
  auto claimsJson = decodePart(text.substr(first + 1, second - first - 1), "claims");
  if (!claimsJson) return std::unexpected(claimsJson.error());

  const auto algIt = header->find("alg");
  // A missing or non-text "alg" becomes "", leaving the refusal to the provider.
  const std::string alg = algIt != header->end() && algIt->is_string() ? algIt->get<std::string>() : "";
  // Must precede hmacBits, which would quietly treat an unknown name as 256 bits.
  if (!provider_->VerifySigningMethod(alg)) {
    return std::unexpected(errors::New(Sprintf("unexpected signing method: %v", alg)));
  }
  const auto& key = provider_->Key();
  // The HMAC input is the encoded header and claims with the dot between them, as received: for
  // "a.b.c" it is "a.b".
  auto want = internal::HMAC(hmacBits(alg), std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
                             text.substr(0, second));
  if (!want) return std::unexpected(want.error());
  auto got = internal::DecodeSegment(text.substr(second + 1));
  // The order of the operands matters: got is read only once decoding succeeded, and the sizes
  // must agree before CRYPTO_memcmp reads want->size() bytes from both. An undecodable signature
  // is reported as invalid, not as malformed.
  if (!got || got->size() != want->size() || CRYPTO_memcmp(got->data(), want->data(), want->size()) != 0) {
    return std::unexpected(errors::New("token signature is invalid: signature is invalid"));
  }

  CustomClaims c;
  const auto& j = *claimsJson;
  // Pairs each claim name with the member it fills. The list order decides which error is returned
  // when several claims have the wrong type.
  for (auto [name, field] : {std::pair{"iss", &c.Issuer}, {"sub", &c.Subject}, {"jti", &c.ID}, {"scope", &c.Info.Scope}}) {
    auto v = textClaim(j, name);
    if (!v) return std::unexpected(v.error());
    *field = std::move(*v);
  }
  // A single string becomes a one-element list. An array must consist of strings only, so ["x",1]
  // is refused, while [] passes and leaves Audience empty. The values are only collected here, not
  // compared with an expected audience.
  if (auto aud = j.find("aud"); aud != j.end() && !aud->is_null()) {
    if (aud->is_string()) {
      c.Audience.push_back(aud->get<std::string>());
    } else if (aud->is_array() && std::all_of(aud->begin(), aud->end(), [](const auto& a) { return a.is_string(); })) {
      for (const auto& a : *aud) c.Audience.push_back(a.get<std::string>());
    } else {
      return std::unexpected(malformed("could not JSON decode claim aud"));
    }
  }
  for (auto [name, field] : {std::pair{"exp", &c.ExpiresAt}, {"nbf", &c.NotBefore}, {"iat", &c.IssuedAt}}) {
    auto v = numericDate(j, name);
    if (!v) return std::unexpected(v.error());
    *field = *v;
  }

  // Whole seconds, matching the stored claims. A token is expired from the second equal to exp and
  // valid from the second equal to nbf.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (c.ExpiresAt && now >= *c.ExpiresAt) return std::unexpected(errors::New("token has invalid claims: token is expired"));
  if (c.NotBefore && now < *c.NotBefore) {
    return std::unexpected(errors::New("token has invalid claims: token is not valid yet"));
  }
  return c;
}

// Splits on runs of whitespace, so extra spaces around or between the two fields are harmless, and
// a third field is refused.
Result<std::string> ExtractFromHeader(std::string_view header) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  auto isSpace = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
  while (i < header.size()) {
    while (i < header.size() && isSpace(header[i])) ++i;
    const size_t start = i;
    while (i < header.size() && !isSpace(header[i])) ++i;
    // Trailing whitespace leaves start at the end of the text; the test keeps that from adding an
    // empty field.
    if (i > start) fields.push_back(header.substr(start, i - start));
  }
  if (fields.size() != 2) return std::unexpected(ErrUnparsableHeader);
  std::string scheme(fields[0]);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold.
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme != "halyard-bootstrap") return std::unexpected(ErrUnparsableHeader);

  const std::string_view token = fields[1];
  // Starts at 1 because dots separate parts: the two dots of "a.b.c" bring it to 3.
  int parts = 1;
  size_t partLen = 0;
  for (char ch : token) {
    if (ch == '.') {
      if (partLen == 0) return std::unexpected(ErrTokenRegex);
      ++parts;
      partLen = 0;
    } else if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_') {
      ++partLen;
    } else {
      return std::unexpected(ErrTokenRegex);
    }
  }
  // The loop tests a part's length only on reaching its closing dot, so the last part is tested
  // here; "a.b." has three parts but ends with partLen 0.
  if (parts != 3 || partLen == 0) return std::unexpected(ErrTokenRegex);
  return std::string(token);
}

}  // namespace halyard::auth::jwt
