/*
 * Checks the JSON of built-in templates as a form would read it: which members appear, in what
 * order and with what types. Each template is fetched from the built-in store, serialised by
 * TemplateJSON and parsed back. The last part goes through the whole catalogue to look for
 * rendering text.
 */
#include "api/oauth/templates/v1/templates.h"

#include <gtest/gtest.h>

#include "util/nlohmann_json.h"

namespace halyard::api::oauth::templates::v1 {
namespace {

using json = nlohmann::ordered_json;

json answerOf(const std::string& id) {
  auto t = auth::oauth2::BuiltInOAuthTemplateStore()->GetOAuthTemplate(id);
  EXPECT_TRUE(t.has_value()) << id;
  return json::parse(TemplateJSON(**t));
}

TEST(TemplatesAnswerTest, OptionsFieldsAndConditionsAsTheFormNeedsThem) {
  const json azure = answerOf("azure");
  // Iteration follows insertion order, so this comparison pins the order of the members as well as
  // their names. It also shows that the empty sections list is left out.
  std::vector<std::string> keys;
  for (const auto& [k, v] : azure.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "options", "fields", "environment_variables"}));
  EXPECT_EQ(azure["environment_variables"], json({"AZURE_CLIENT_ID", "AZURE_TENANT_ID"}));

  const json& authType = azure["options"][0];
  EXPECT_EQ(authType["name"], "auth_type");
  EXPECT_FALSE(authType.contains("section"));
  EXPECT_FALSE(authType.contains("visibility_expression"));
  EXPECT_EQ(authType["type"], "select");
  EXPECT_EQ(authType["values"], json({"Viewer", "Service Account", "Workload Identity"}));
  EXPECT_EQ(authType["default"], "Viewer");
  // A brace list made up of pairs that start with a string becomes an object, so this expects
  // {"name":"auth_type","value":"Viewer"}; the flat string lists above become arrays.
  EXPECT_EQ(azure["options"][1]["visibility_expression"], json({{"name", "auth_type"}, {"value", "Viewer"}}));

  const json& secret = azure["fields"][2];
  EXPECT_EQ(secret["name"], "client_secret");
  EXPECT_EQ(secret["secret"], true);
  EXPECT_EQ(secret["multiline"], false);
  EXPECT_FALSE(secret.contains("validation"));
  // An "or" holding an "and" and a leaf exercises both the recursion and the lower-casing of
  // operators.
  const json& condition = secret["visibility_expression"];
  EXPECT_EQ(condition["operator"], "or");
  ASSERT_EQ(condition["operands"].size(), 2u);
  EXPECT_EQ(condition["operands"][0]["operator"], "and");
  EXPECT_EQ(condition["operands"][1], json({{"name", "auth_type"}, {"value", "Service Account"}}));
  EXPECT_EQ(azure["fields"][0]["validation"], "^[a-zA-Z0-9\\-]+$");
  EXPECT_EQ(azure["fields"][3]["default"], "offline_access openid profile email");

  const json custom = answerOf("custom");
  EXPECT_FALSE(custom.contains("environment_variables"));
  const json& pkce = custom["options"][3];
  EXPECT_EQ(pkce["type"], "bool");
  EXPECT_FALSE(pkce.contains("values"));
  // The default must come out as a JSON boolean, not as the text "true".
  EXPECT_EQ(pkce["default"], true);
  EXPECT_EQ(custom["fields"][2]["validation"], "^[ -~]*$");
  EXPECT_FALSE(custom["fields"][0].contains("default"));
  EXPECT_FALSE(custom.contains("sections"));
  EXPECT_FALSE(custom["options"][0].contains("visibility_expression"));

  // No rendering text ever leaves the server.
  for (const auto& t : auth::oauth2::BuiltInOAuthTemplateStore()->ListAllOAuthTemplates()) {
    SCOPED_TRACE(t->Id);
    const std::string text = TemplateJSON(*t);
    // Valid JSON has no two opening braces in a row outside a string, so a hit could only come
    // from a template's own text.
    EXPECT_EQ(text.find("{{"), std::string::npos);
    EXPECT_EQ(json::parse(text).contains("token_uri"), false);
  }
  EXPECT_EQ(answerOf("github")["fields"][3]["multiline"], true);
}

}  // namespace
}  // namespace halyard::api::oauth::templates::v1
