/*
 * Turns a session token into its claims once the token has been verified. VerifySessionToken gives
 * the JWT parser a callback into the helper's Keyfunc, which has to read the claims before the
 * signature can be checked, because the job they name decides whether a key is handed out and, for
 * HMAC, which one. The helper keeps those claims as state, and VerifySessionToken returns them
 * only after the parser has accepted the token.
 */
#include "api/oauth/credentials/v1/subject_tokens.h"

#include <limits>

#include "config/configuration.h"
#include "keysmith/crypt/crypter.h"
#include "store/errors.h"
#include "store/jobs.h"
#include "store/signing_keys.h"
#include "store/store.h"
#include "util/fmt.h"
#include "util/json.h"
#include "util/nlohmann_json.h"

namespace halyard::api::oauth::credentials::v1 {

// parseClaims replaces this with a claimParseError that names the claim, so its callers do not see
// this value.
const Error errCannotParseNumber = errors::New("cannot parse number claim");

namespace {

using json = nlohmann::json;

// Carries the claim's name as a typed detail, so that callers can find it with errors::As as well
// as read it in the message.
Unexpected claimError(const char* name) { return Unexpected(errors::Make<claimParseError>(name)); }

// Only integers written without fraction or exponent parse; the JSON reader
// keeps such numbers exact (above 2^63 - 1 as unsigned, which is refused).
Result<int64_t> parseInt64(const json& claims, const char* key) {
  auto it = claims.find(key);
  if (it == claims.end()) return Unexpected(errCannotParseNumber);
  // This test must come before the next one: is_number_integer is also true for unsigned values,
  // and get<int64_t> would turn 9223372036854775808 into a negative number instead of refusing it.
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Unexpected(errCannotParseNumber);
    return static_cast<int64_t>(v);
  }
  // Negative integers such as -3 get here. Numbers written as 1.0 or 1e3 are held as floating
  // point and fall through to the error.
  if (it->is_number_integer()) return it->get<int64_t>();
  return Unexpected(errCannotParseNumber);
}

Result<std::string> textClaim(const json& claims, const char* key) {
  auto it = claims.find(key);
  if (it == claims.end() || !it->is_string()) return claimError(key);
  return it->get<std::string>();
}

// The match is exact and case-sensitive. A name in neither list, such as "none" or "PS256", ends
// in Keyfunc's "unexpected token signing method".
bool isHMAC(std::string_view alg) { return alg == "HS256" || alg == "HS384" || alg == "HS512"; }
bool isRSAPKCS1(std::string_view alg) { return alg == "RS256" || alg == "RS384" || alg == "RS512"; }

// Finds the key for one kind of subject token and remembers the claims it read. parsedClaims_ is
// replaced when a token passes the job check and is not cleared when a later one fails, so read it
// only after a successful verification.
class DefaultJWTParseHelper final : public JWTParseHelper {
 public:
  DefaultJWTParseHelper(std::shared_ptr<store::Store> store, std::shared_ptr<const SecretDecrypter> decrypter,
                        SubjectTokenType subjectType)
      : store_(std::move(store)), decrypter_(std::move(decrypter)), subjectType_(subjectType) {}

  // Nothing in the token is proven yet at this point: the claims serve to look up the job and its
  // key, and the signature is checked with that key afterwards.
  Result<auth::jwt::VerificationKey> Keyfunc(const auth::jwt::DecodedToken& token) override {
    v1::ParsedClaims claims;
    if (auto st = parseClaims(token.ClaimsJSON, claims); !st) {
      return Unexpected(Errorf("failed to parse token claims: %w", st.error()));
    }
    auto job = store::GetJobByKeyAndAppId(*store_, claims.App, claims.Job);
    if (!job) {
      if (errors::Is(job.error(), store::ErrorNotFound)) return Unexpected(errors::New("job does not exist"));
      return Unexpected(job.error());
    }
    // A token stops working when its job leaves the active state, even if its exp is still ahead.
    if (job->Status != store::JobStatus::JobStatusActive) return Unexpected(errors::New("job is not running"));
    // Kept before the method and key checks, so these claims may belong to a token that is still
    // refused.
    parsedClaims_ = claims;

    // The kind of token asked for fixes the method: otherwise a token of
    // one kind, signed by the key its own header picks, passes as the other.
    if (subjectType_ == SubjectTokenType::UserSessionToken && isHMAC(token.Algorithm)) return hmacKey(claims);
    if (subjectType_ == SubjectTokenType::ContentSessionToken && isRSAPKCS1(token.Algorithm)) return rsaKey(token);
    return Unexpected(errors::New("unexpected token signing method"));
  }

  const v1::ParsedClaims& ParsedClaims() const override { return parsedClaims_; }

 private:
  Result<auth::jwt::VerificationKey> hmacKey(const v1::ParsedClaims& claims) const {
    auto secret = store::GetJobSecret(*store_, claims.App, claims.Job);
    if (!secret) {
      if (errors::Is(secret.error(), store::ErrorNotFound)) return Unexpected(errors::New("job secret does not exist"));
      return Unexpected(secret.error());
    }
    HY_TRY_ASSIGN(std::string key, decrypter_->Decrypt(secret->Secret));
    // The first member carries an HMAC secret and the second an RSA key; the one that does not
    // apply stays empty, here and in rsaKey.
    return auth::jwt::VerificationKey{std::move(key), nullptr};
  }

  Result<auth::jwt::VerificationKey> rsaKey(const auth::jwt::DecodedToken& token) const {
    auto header = util::ParseJSON(token.HeaderJSON);
    if (!header) return Unexpected(header.error());
    auto kid = header->find("kid");
    if (kid == header->end() || !kid->is_string()) return Unexpected(errors::New("token missing key id in header"));
    // A kid that is not GUID text becomes the nil GUID and goes through the same lookup, so it has
    // no parse error of its own.
    auto record = store::GetSigningKeyRecordByGuid(*store_, store::GUIDFromStringOrNil(kid->get<std::string>()));
    if (!record) {
      if (errors::Is(record.error(), store::ErrorNotFound)) return Unexpected(errors::New("signing key does not exist"));
      return Unexpected(record.error());
    }
    HY_TRY_ASSIGN(store::RSAKey key, record->ToKey());
    return auth::jwt::VerificationKey{"", std::move(key)};
  }

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<const SecretDecrypter> decrypter_;
  SubjectTokenType subjectType_;
  v1::ParsedClaims parsedClaims_;
};

}  // namespace

std::string claimParseError::Message() const { return Sprintf("cannot parse %s claim", claim); }

// Reads into a local value and moves it to out at the very end, so a failure at any claim leaves
// out exactly as the caller passed it.
Status parseClaims(std::string_view claimsJSON, ParsedClaims& out) {
  auto doc = util::ParseJSON(claimsJSON);
  // Text that is not a JSON object is reported as a bad "app", the first claim that would have
  // been read from it.
  if (!doc || !doc->is_object()) return claimError("app");
  const json& claims = *doc;
  ParsedClaims parsed;
  auto app = parseInt64(claims, "app");
  if (!app) return claimError("app");
  parsed.App = *app;
  HY_TRY_ASSIGN(std::string job, textClaim(claims, "job"));
  parsed.Job = store::storetypes::JobKey(std::move(job));
  HY_TRY_ASSIGN(parsed.Iss, textClaim(claims, "iss"));
  HY_TRY_ASSIGN(std::string sub, textClaim(claims, "sub"));
  parsed.Sub = store::GUIDFromStringOrNil(sub);
  for (auto [name, field] : {std::pair{"iat", &parsed.Iat}, {"exp", &parsed.Exp}}) {
    auto v = parseInt64(claims, name);
    if (!v) return claimError(name);
    *field = *v;
  }
  // Replaces the whole struct: UserId and Role are not read from the token, so whatever out held
  // there goes back to the defaults.
  out = std::move(parsed);
  return Ok();
}

Result<std::string> DefaultSecretDecrypter::Decrypt(const store::storetypes::JobSecret& secret) const {
  // The configuration is read at each call, so one shared decrypter follows a change of server key
  // without being rebuilt.
  auto cfg = config::Config();
  if (!cfg || cfg->Crypter() == nullptr) return Unexpected(errors::New("no server key to open the job secret"));
  return cfg->Crypter()->Decrypt(secret.String());
}

std::unique_ptr<JWTParseHelper> NewJWTParseHelper(std::shared_ptr<store::Store> store, SubjectTokenType subjectType,
                                                  std::shared_ptr<const SecretDecrypter> decrypter) {
  static const auto defaultDecrypter = std::make_shared<const DefaultSecretDecrypter>();
  return std::make_unique<DefaultJWTParseHelper>(std::move(store), decrypter ? std::move(decrypter) : defaultDecrypter,
                                                 subjectType);
}

// subjectType must be the one the helper was made with: the helper's type fixes the signing
// method, while this one decides whether the audience is checked.
Result<ParsedClaims> VerifySessionToken(JWTParseHelper& helper, std::string_view token, SubjectTokenType subjectType) {
  auto keyfunc = [&helper](const auth::jwt::DecodedToken& t) { return helper.Keyfunc(t); };
  // A workload-identity token can be signed with the same RSA key and name the same running job,
  // so the audience is what tells it from a content session.
  const std::string_view audience =
      subjectType == SubjectTokenType::ContentSessionToken ? kContentSessionAudience : std::string_view{};
  HY_TRY(auth::jwt::ParseWithKeyfunc(token, keyfunc, audience));
  return helper.ParsedClaims();
}

}  // namespace halyard::api::oauth::credentials::v1
