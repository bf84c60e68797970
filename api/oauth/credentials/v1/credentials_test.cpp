#include "api/oauth/credentials/v1/credentials.h"

#include <gtest/gtest.h>

#include "api/api_error.h"

namespace halyard::api::oauth::credentials::v1 {
namespace {

using auth::oauth2::AuthType;
using R = RequestedTokenType;
using S = SubjectTokenType;

TEST(ExchangeRulesTest, SubjectTypesFitTheIntegrationsAuthType) {
  struct Case {
    AuthType type;
    bool user, content, id;
  } cases[] = {
      {AuthType::Unrecognized, false, false, false},        {AuthType::Viewer, true, false, false},
      {AuthType::ServiceAccount, false, true, false},       {AuthType::VisitorAPIKey, true, false, false},
      {AuthType::OpenIDConnectFederation, true, true, true}, {AuthType::EnvironmentVariables, true, true, true},
      {AuthType::GitHubApp, false, true, false},            {AuthType::WorkloadIdentity, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    for (auto [subject, want] : {std::pair{S::UserSessionToken, c.user}, {S::ContentSessionToken, c.content},
                                 {S::IDToken, c.id}, {S::UnrecognizedSubjectTokenType, false}}) {
      SCOPED_TRACE(static_cast<int>(subject));
      Status st = EnforceValidSubjectTokenTypeAuthTypeCombo(subject, c.type);
      EXPECT_EQ(st.has_value(), want);
      if (!st) {
        EXPECT_TRUE(IsApiErrorCode(st.error(), 252));
      }
    }
  }
}

TEST(ExchangeRulesTest, TemplatesGiveOnlyTheirKindOfCredential) {
  struct Case {
    const char* templateId;
    S subject;
    R requested;
    bool want;
  } cases[] = {
      {"custom", S::UserSessionToken, R::AccessToken, true},
      {"aws", S::UserSessionToken, R::AccessToken, false},
      {"halyard", S::ContentSessionToken, R::AccessToken, false},
      {"halyard", S::UserSessionToken, R::ApiKey, true},
      {"halyard", S::ContentSessionToken, R::ApiKey, false},
      {"custom", S::UserSessionToken, R::ApiKey, false},
      {"aws", S::ContentSessionToken, R::AwsCredentials, true},
      {"custom", S::ContentSessionToken, R::AwsCredentials, false},
      {"aws", S::ContentSessionToken, R::IDTokenType, true},
      {"custom", S::UserSessionToken, R::IDTokenType, false},
      {"custom", S::UserSessionToken, R::UnsetRequestedTokenType, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.templateId) + " " + String(c.subject) + " " + String(c.requested));
    Status st = EnforceValidSubjectRequestedTokenTypeCombo(c.templateId, c.subject, c.requested);
    EXPECT_EQ(st.has_value(), c.want);
  }
  Status st = EnforceValidSubjectRequestedTokenTypeCombo("aws", S::UserSessionToken, R::ApiKey);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsApiErrorCode(st.error(), 249));
  EXPECT_EQ(st.error().Message(),
            "Invalid subject_token_type and requested_token_type combination. Integration Type: aws, "
            "SubjectTokenType: urn:orvane:halyard:user-session-token, RequestedTokenType: urn:orvane:halyard:api-key");
}

}  // namespace
}  // namespace halyard::api::oauth::credentials::v1
