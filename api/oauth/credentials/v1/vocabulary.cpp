/*
 * Translates between the token type URNs of the exchange and their enum values, writes the
 * answer's JSON, and turns expiries and outside errors into what a caller may see. Both directions
 * of the translation read the same constants, so a URN is spelled in one place. The functions keep
 * no state; the one shared object is the clock, which holds no data.
 */
#include "api/oauth/credentials/v1/vocabulary.h"

#include <cmath>

#include "auth/oauth2/tokenendpoint/token_endpoint.h"
#include "http/status.h"
#include "util/fmt.h"
#include "util/json.h"

namespace halyard::api::oauth::credentials::v1 {
namespace {

constexpr std::string_view kUserSessionURN = "urn:orvane:halyard:user-session-token";
constexpr std::string_view kContentSessionURN = "urn:orvane:halyard:content-session-token";
constexpr std::string_view kIDTokenURN = "urn:ietf:params:oauth:token-type:id_token";
constexpr std::string_view kAccessTokenURN = "urn:ietf:params:oauth:token-type:access_token";
constexpr std::string_view kApiKeyURN = "urn:orvane:halyard:api-key";
constexpr std::string_view kAwsCredentialsURN = "urn:ietf:params:aws:token-type:credentials";
constexpr std::string_view kUnrecognized = "unrecognized";

// Goes by Valid and not by the text: a valid empty string is written as "" and an invalid one as
// null, whatever its String holds.
void appendNullText(std::string& out, const NullText& t) {
  if (t.Valid) {
    util::AppendJSONString(out, t.String);
  } else {
    out += "null";
  }
}

class systemClock final : public currentTimeProducer {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

std::string String(SubjectTokenType t) {
  switch (t) {
    case SubjectTokenType::UserSessionToken:
      return std::string(kUserSessionURN);
    case SubjectTokenType::ContentSessionToken:
      return std::string(kContentSessionURN);
    // IDToken lands here too, so the text given for it cannot be parsed back to IDToken.
    default:
      return std::string(kUnrecognized);
  }
}

SubjectTokenType ParseSubjectTokenType(std::string_view urn) {
  if (urn == kUserSessionURN) return SubjectTokenType::UserSessionToken;
  if (urn == kContentSessionURN) return SubjectTokenType::ContentSessionToken;
  if (urn == kIDTokenURN) return SubjectTokenType::IDToken;
  return SubjectTokenType::UnrecognizedSubjectTokenType;
}

std::string String(RequestedTokenType t) {
  switch (t) {
    case RequestedTokenType::UnsetRequestedTokenType:
      return "";
    case RequestedTokenType::AccessToken:
      return std::string(kAccessTokenURN);
    case RequestedTokenType::ApiKey:
      return std::string(kApiKeyURN);
    case RequestedTokenType::AwsCredentials:
      return std::string(kAwsCredentialsURN);
    case RequestedTokenType::IDTokenType:
      return std::string(kIDTokenURN);
    default:
      return std::string(kUnrecognized);
  }
}

RequestedTokenType ParseRequestedTokenType(std::string_view urn) {
  if (urn.empty()) return RequestedTokenType::UnsetRequestedTokenType;
  // Unset and Unrecognized are left out on purpose of the search: the literal text "unrecognized"
  // must not match a kind by way of String. A new kind has to be added to this list as well as to
  // String, or its URN will not parse.
  for (auto t : {RequestedTokenType::AccessToken, RequestedTokenType::ApiKey, RequestedTokenType::AwsCredentials,
                 RequestedTokenType::IDTokenType}) {
    if (urn == String(t)) return t;
  }
  return RequestedTokenType::UnrecognizedRequestedTokenType;
}

std::string outputDTO::MarshalJSON() const {
  std::string out = "{\"access_token\":";
  appendNullText(out, AccessToken);
  out += ",\"issued_token_type\":";
  appendNullText(out, IssuedTokenType);
  out += ",\"token_type\":";
  appendNullText(out, TokenType);
  // The outer optional decides whether the member appears and the inner one whether it holds a
  // number: outer empty gives no member, inner empty gives null, and 3600 gives "expires_in":3600.
  if (ExpiresIn.has_value()) {
    out += ",\"expires_in\":";
    out += ExpiresIn->has_value() ? std::to_string(**ExpiresIn) : "null";
  }
  out += "}";
  return out;
}

const currentTimeProducer& defaultCurrentTimeProducer() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // reference.
  static const systemClock clock;
  return clock;
}

std::optional<std::optional<int64_t>> calculateExpiresIn(std::chrono::system_clock::time_point expiry,
                                                         bool expiryValid,
                                                         std::chrono::system_clock::time_point now) {
  if (!expiryValid || expiry == std::chrono::system_clock::time_point{}) return std::nullopt;
  // Truncation toward zero, as a conversion from fractional seconds does.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(expiry - now).count();
  // An expiry 30 seconds in the past counts as -30 and is reported as 0, which is still a present
  // value, unlike the absent one above.
  return std::optional<int64_t>(seconds < 0 ? 0 : seconds);
}

std::string sanitizeOAuth2Error(const Error& err) {
  // As also finds a token error inside a wrapping error. The wrapper's own text is then dropped,
  // so "refresh: x" around the code invalid_grant gives just "invalid_grant".
  const auto* tokenErr = errors::As<auth::oauth2::tokenendpoint::TokenError>(err);
  if (tokenErr == nullptr) return err.Message();
  if (!tokenErr->Code.empty()) {
    if (tokenErr->Description.empty()) return tokenErr->Code;
    return Sprintf("%s: %s", tokenErr->Code, tokenErr->Description);
  }
  // Status 0 stands for no answer at all, so there is no status line to quote.
  if (tokenErr->Status == 0) return "OAuth token request failed";
  return Sprintf("OAuth server returned %s",
                       Sprintf("%d %s", tokenErr->Status, std::string(http::StatusText(tokenErr->Status))));
}

}  // namespace halyard::api::oauth::credentials::v1
