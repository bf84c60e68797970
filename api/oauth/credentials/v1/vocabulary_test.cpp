/*
 * Pins the exact texts and numbers that callers of the exchange see: URNs, JSON members, expiry
 * seconds and error messages. The functions under test are pure, so the cases need no fixture and
 * can run in any order.
 */
#include "api/oauth/credentials/v1/vocabulary.h"

#include <gtest/gtest.h>

#include "auth/oauth2/tokenendpoint/token_endpoint.h"

namespace halyard::api::oauth::credentials::v1 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

TEST(VocabularyTest, KindsRoundTripTheirURNsAndIDTokenShowsAsUnrecognized) {
  EXPECT_EQ(String(SubjectTokenType::UserSessionToken), "urn:orvane:halyard:user-session-token");
  EXPECT_EQ(String(SubjectTokenType::ContentSessionToken), "urn:orvane:halyard:content-session-token");
  EXPECT_EQ(String(SubjectTokenType::IDToken), "unrecognized");
  EXPECT_EQ(ParseSubjectTokenType("urn:ietf:params:oauth:token-type:id_token"), SubjectTokenType::IDToken);
  EXPECT_EQ(ParseSubjectTokenType("urn:orvane:halyard:api-key"), SubjectTokenType::UnrecognizedSubjectTokenType);

  EXPECT_EQ(String(RequestedTokenType::UnsetRequestedTokenType), "");
  EXPECT_EQ(String(RequestedTokenType::UnrecognizedRequestedTokenType), "unrecognized");
  EXPECT_EQ(ParseRequestedTokenType(""), RequestedTokenType::UnsetRequestedTokenType);
  // The display word for unknown kinds is not itself a URN and must parse as unknown, not as a
  // kind of its own.
  EXPECT_EQ(ParseRequestedTokenType("unrecognized"), RequestedTokenType::UnrecognizedRequestedTokenType);
  for (auto t : {RequestedTokenType::AccessToken, RequestedTokenType::ApiKey, RequestedTokenType::AwsCredentials,
                 RequestedTokenType::IDTokenType}) {
    SCOPED_TRACE(String(t));
    EXPECT_EQ(ParseRequestedTokenType(String(t)), t);
  }
}

TEST(VocabularyTest, AnswerLeavesAbsentExpiryOutAndWritesNulls) {
  outputDTO dto;
  dto.AccessToken = {"a<b", true};
  dto.IssuedTokenType = {"urn:orvane:halyard:api-key", true};
  EXPECT_EQ(dto.MarshalJSON(),
            R"({"access_token":"a\u003cb","issued_token_type":"urn:orvane:halyard:api-key","token_type":null})");
  dto.ExpiresIn = std::optional<int64_t>(3600);
  // Cutting at the last comma isolates the final member. This works because expires_in is written
  // last and its value contains no comma.
  EXPECT_EQ(dto.MarshalJSON().substr(dto.MarshalJSON().rfind(',')), R"(,"expires_in":3600})");
  // Assigning an empty inner optional fills the outer one, so the member is present as null.
  // Assigning std::nullopt would leave it out instead.
  dto.ExpiresIn = std::optional<int64_t>();
  EXPECT_EQ(dto.MarshalJSON().substr(dto.MarshalJSON().rfind(',')), R"(,"expires_in":null})");
}

TEST(VocabularyTest, ExpiresInTruncatesAndNeverGoesNegative) {
  // Read once and passed to the function, so the 999 ms and 1500 ms cases are exact and do not
  // depend on how fast the test runs.
  const Clock::time_point now = Clock::now();
  struct Case {
    const char* name;
    Clock::time_point expiry;
    bool valid;
    std::optional<std::optional<int64_t>> want;
  } cases[] = {
      {"one and a half seconds", now + 1500ms, true, std::optional<int64_t>(1)},
      {"just under a second", now + 999ms, true, std::optional<int64_t>(0)},
      {"past", now - 30s, true, std::optional<int64_t>(0)},
      {"zero time", Clock::time_point{}, true, std::nullopt},
      {"not valid", now + 60s, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calculateExpiresIn(c.expiry, c.valid, now), c.want);
  }
}

TEST(VocabularyTest, SanitisedErrorNeverShowsTheOutsideBody) {
  using auth::oauth2::tokenendpoint::TokenError;
  // Placed in the token errors that stand for an answer. An exact match on the wanted text
  // therefore fails if a part of the body leaks into the message.
  const std::string body = "<html>secret internals</html>";
  struct Case {
    const char* name;
    Error err;
    std::string want;
  } cases[] = {
      {"code alone", errors::Make<TokenError>("u", 400, "invalid_client", "", body), "invalid_client"},
      {"code and description", errors::Make<TokenError>("u", 401, "invalid_client", "bad secret", body),
       "invalid_client: bad secret"},
      {"no code", errors::Make<TokenError>("u", 502, "", "", body), "OAuth server returned 502 Bad Gateway"},
      {"wrapped", errors::Wrap("refresh: x", errors::Make<TokenError>("u", 400, "invalid_grant", "", body)),
       "invalid_grant"},
      {"no answer", errors::Make<TokenError>("u", 0, "", "", ""), "OAuth token request failed"},
      {"another error", errors::New("dial tcp: refused"), "dial tcp: refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitizeOAuth2Error(c.err), c.want);
  }
}

}  // namespace
}  // namespace halyard::api::oauth::credentials::v1
