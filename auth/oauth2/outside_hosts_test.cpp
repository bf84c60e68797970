#include "auth/oauth2/outside_hosts.h"

#include <gtest/gtest.h>

#include "auth/oauth2/template_model.h"
#include <re2/re2.h>

namespace halyard::auth::oauth2 {
namespace {

TEST(SnowflakeAccountTest, StripsOnlyTheSecureSchemeAndTheAccountDomain) {
  EXPECT_EQ(kSnowflakeAccountDomainSuffix.size(), 23u);
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://acme.snowflakecomputing.com", "acme"},
      {"acme.eu-west-1.snowflakecomputing.com", "acme.eu-west-1"},
      {"http://acme.snowflakecomputing.com", "http://acme"},
      {"https://acme.example.com", "acme.example.com"},
      {"https://acme.snowflakecomputing.com/", "acme.snowflakecomputing.com/"},
      {"https://ACME.SNOWFLAKECOMPUTING.COM", "ACME.SNOWFLAKECOMPUTING.COM"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(SnowflakeAccountFromURL(c.url), c.want);
  }
}

TEST(TemplateModelTest, PrintableAsciiPatternAndOptionTypeNames) {
  const re2::RE2& re = *RegexpVSCHAR();
  for (const char* ok : {"", " ", "abc~!{}", "A-Z 0-9"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(re2::RE2::PartialMatch(ok, re));
  }
  for (const char* bad : {"tab\there", "line\nbreak", "cr\r", "caf\xc3\xa9", "\x7f"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(re2::RE2::PartialMatch(bad, re));
  }
  EXPECT_EQ(OAuthTemplateOptionTypeName(OAuthTemplateOptionType::Bool), "bool");
  EXPECT_EQ(OAuthTemplateOptionTypeName(OAuthTemplateOptionType::Select), "select");
  EXPECT_EQ(OAuthTemplateOptionTypeName(static_cast<OAuthTemplateOptionType>(0)), "unknown");
  EXPECT_THROW(MustCompile("("), std::logic_error);
}

}  // namespace
}  // namespace halyard::auth::oauth2
