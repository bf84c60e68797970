/*
 * Checks the validators at their exact limits and the audit text for its order. Each table row
 * calls its validator while the table is built, and the loop then compares the resulting codes.
 */
#include "api/oauth/integrations/helpers/helpers.h"

#include <gtest/gtest.h>

#include "api/api_error.h"

namespace halyard::api::oauth::integrations::helpers {
namespace {

// Gives 0 for success and -1 for an error that is not an API error. No row wants -1, so an error
// of the wrong kind fails its row and does not pass as some code.
ApiErrorCode codeOf(const Status& s) {
  if (s) return 0;
  const ApiError* e = AsApiError(s.error());
  return e ? e->Code : -1;
}

TEST(IntegrationHelpersTest, NamesDescriptionsAndTemplates) {
  struct Case {
    const char* name;
    Status got;
    ApiErrorCode want;
  };
  const Case cases[] = {
      {"name of 1024 bytes", EnforceValidName(store::NewNullString(std::string(1024, 'n'), true)), 0},
      {"name of 1025 bytes", EnforceValidName(store::NewNullString(std::string(1025, 'n'), true)), 225},
      {"empty name", EnforceValidName(store::NewNullString("", true)), 225},
      {"null name", EnforceValidName(store::NullString{}), 225},
      {"name with a tab", EnforceValidName(store::NewNullString("a\tb", true)), 225},
      {"name with a line feed", EnforceValidName(store::NewNullString("a\nb", true)), 225},
      {"name with a carriage return", EnforceValidName(store::NewNullString("a\rb", true)), 225},
      {"name with a form feed", EnforceValidName(store::NewNullString("a\fb", true)), 225},
      {"description of 4096 bytes", EnforceValidDescription(store::NewNullString(std::string(4096, 'd'), true)), 0},
      {"description of 4097 bytes", EnforceValidDescription(store::NewNullString(std::string(4097, 'd'), true)), 226},
      {"description with line breaks", EnforceValidDescription(store::NewNullString("one\ntwo", true)), 0},
      {"null description", EnforceValidDescription(store::NullString{}), 0},
      {"empty template", EnforceValidTemplate(""), 228},
      {"template with a tab", EnforceValidTemplate("cus\ttom"), 228},
      {"template", EnforceValidTemplate("custom"), 0},
      {"absent config", EnforceValidConfig(std::nullopt), 228},
      {"empty config", EnforceValidConfig(ValueMap{}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codeOf(c.got), c.want);
  }
  // The template and configuration checks share code 228, so the table cannot tell them apart and
  // their messages are compared here.
  EXPECT_EQ(EnforceValidTemplate("").error().Message(), "invalid template");
  EXPECT_EQ(EnforceValidConfig(std::nullopt).error().Message(), "OAuth template configuration invalid.");
}

TEST(IntegrationHelpersTest, SecretDiffIsSortedAndComplete) {
  // The input lists client_secret first, so the expected text also shows the reordering.
  EXPECT_EQ(SecretDiffAuditString({{"client_secret", true}, {"client_id", false}}),
            "(client_id: false), (client_secret: true)");
  EXPECT_EQ(SecretDiffAuditString({}), "");
}

}  // namespace
}  // namespace halyard::api::oauth::integrations::helpers
