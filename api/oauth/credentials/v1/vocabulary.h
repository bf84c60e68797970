// The words of the credential exchange: the subject and requested token
// kinds, the answer every successful exchange gives, and the expiry and
// error texts the credential handlers share.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace halyard::api::oauth::credentials::v1 {

// The form's subject_token_type.
enum class SubjectTokenType {
  UnrecognizedSubjectTokenType = 0,
  UserSessionToken = 1,
  ContentSessionToken = 2,
  IDToken = 3,
};

// The URN of a session-token kind; "unrecognized" for every other value,
// IDToken included (its URN is only ever read, never shown).
std::string String(SubjectTokenType t);
// The kind a form value names; UnrecognizedSubjectTokenType for any other.
SubjectTokenType ParseSubjectTokenType(std::string_view urn);

// The form's requested_token_type.
enum class RequestedTokenType {
  UnsetRequestedTokenType = 0,
  UnrecognizedRequestedTokenType = 1,
  AccessToken = 2,
  ApiKey = 3,
  AwsCredentials = 4,
  IDTokenType = 5,
};

// "" for unset, the URN for 2 to 5, "unrecognized" otherwise.
std::string String(RequestedTokenType t);
// Unset for the empty text, Unrecognized for an unknown URN.
RequestedTokenType ParseRequestedTokenType(std::string_view urn);

// A JSON text that may be null.
struct NullText {
  std::string String;
  bool Valid = false;
};

// The answer of a successful exchange.
struct outputDTO {
  NullText AccessToken;
  NullText IssuedTokenType;
  NullText TokenType;
  // Absent: the member is left out; present but not valid: null.
  std::optional<std::optional<int64_t>> ExpiresIn;

  // {"access_token","issued_token_type","token_type"[,"expires_in"]}.
  std::string MarshalJSON() const;
};

// The clock the handlers read.
class currentTimeProducer {
 public:
  virtual ~currentTimeProducer() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
};

// The system clock.
const currentTimeProducer& defaultCurrentTimeProducer();

// Whole seconds from now to expiry, truncated toward zero and never
// negative; absent when the expiry is not valid or is the zero time.
std::optional<std::optional<int64_t>> calculateExpiresIn(std::chrono::system_clock::time_point expiry,
                                                         bool expiryValid,
                                                         std::chrono::system_clock::time_point now);

// The text a caller sees for a failed outside token request: "code" or
// "code: description", else "OAuth server returned <status line>", or
// "OAuth token request failed" without an answer. Errors that are not token
// endpoint errors give their own text. The outside body is never shown.
std::string sanitizeOAuth2Error(const Error& err);

}  // namespace halyard::api::oauth::credentials::v1
