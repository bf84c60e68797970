/*
 * Checks the SCIM service from the outside, by sending requests through the same three steps the
 * server uses, and the schema registry directly. The fixture installs a global configuration for
 * each test, and serve builds a service, signs in a user of the wanted role and records the
 * answer. The service gets no store, so the requests here must end before a handler would use one:
 * at discovery, at a refusal or at an unimplemented path. Reading, creating and changing users or
 * groups is not exercised.
 */
#include "services/scim/scim.h"

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "services/errors.h"
#include "services/scim/schema_files.h"
#include "services/scim/schemas.h"
#include "services/testing/response_recorder.h"
#include "util/nlohmann_json.h"
#include "zqlog/capturing_logger.h"

namespace halyard::services::scim {
namespace {

using nlohmann::json;

// A status of -1 stands for a request that Authorize turned down, which has no HTTP answer of its
// own.
struct Answer {
  int status = 0;
  std::string contentType;
  std::string body;
  // Parses without exceptions: a malformed body gives a discarded value, so the comparison fails
  // instead of the test throwing.
  json doc() const { return json::parse(body, nullptr, false); }
};

class ScimServiceTest : public ::testing::Test {
 protected:
  // Matches the default provider of serve, "saml"; a test that needs other settings calls enable
  // again.
  void SetUp() override { enable(true, false); }
  // The configuration is global, so it is cleared to keep one test's settings out of the next.
  void TearDown() override { config::SetConfig(nullptr); }

  // Starts from the defaults and replaces the whole configuration, so settings from an earlier
  // call do not linger.
  static void enable(bool saml, bool oauth2) {
    std::shared_ptr<config::Configuration> cfg = *config::NewDefaultConfiguration();
    cfg->SAML.EnableSCIM = saml;
    cfg->OAuth2.EnableSCIM = oauth2;
    config::SetConfig(cfg);
  }

  // The request through CanHandle, Authorize and HandleRequest; role empty
  // for no signed-in user.
  Answer serve(const std::string& method, const std::string& target, const std::string& role = "",
               bool confirmed = true, const std::string& provider = "saml") {
    // The null store is enough as long as no handler reaches it; a test that gets past checkAuth
    // on "/Users" or "/Groups" needs a real one.
    auto service = NewServiceFactory(nullptr, logger_, provider)();
    http::Request r = testing::NewRequest(method, target);
    RequestEnv env;
    if (!role.empty()) {
      store::UserRecord u;
      u.Id = 7;
      u.Username = "idp";
      // An empty role already means no user, so "<empty>" asks for a signed-in user whose role is
      // blank.
      u.UserRole = role == "<empty>" ? "" : role;
      // With false, checkAuth finds no user in env, which gives 401 and not 403.
      u.Confirmed = confirmed;
      env.SetUser(u);
    }
    EXPECT_TRUE(service->CanHandle(r, env));
    Status authorized = service->Authorize(r, env);
    if (!authorized) {
      // The refusal has to be this particular error; another one fails the test even though the
      // request was stopped.
      EXPECT_TRUE(errors::Is(authorized.error(), ErrUnauthorizedAccess));
      return Answer{-1, "", ""};
    }
    testing::ResponseRecorder w;
    EXPECT_TRUE(service->HandleRequest(w, r, env));
    return Answer{w.Code(), w.Sent().Get("Content-Type"), w.Body()};
  }

  std::shared_ptr<zqlog::CapturingLogger> logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
};

// Both settings are crossed with the provider: "saml" with only OAuth2 on is refused, and
// "password" stays refused with both on.
TEST_F(ScimServiceTest, AnswersOnlyForTheProviderWhoseSettingIsOn) {
  struct Case {
    std::string provider;
    bool saml, oauth2, answers;
  } cases[] = {
      {"saml", true, false, true},    {"saml", false, true, false},   {"oauth2", false, true, true},
      {"oauth2", true, false, false}, {"password", true, true, false}, {"ldap", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + (c.saml ? " saml on" : "") + (c.oauth2 ? " oauth2 on" : ""));
    enable(c.saml, c.oauth2);
    Answer a = serve("GET", "/scim/v2/ServiceProviderConfig", "", true, c.provider);
    EXPECT_EQ(a.status, c.answers ? 200 : -1);
  }
}

// The table pins the order of the checks. A known discovery path with a wrong method is 405, an
// unknown path is 404 whoever asks, and only then do the user (401) and the role (403) count. An
// administrator on "/Me" gets through all of them to 501.
TEST_F(ScimServiceTest, RoutesByPathThenMethodAndGatesTheResources) {
  struct Case {
    std::string method, target, role;
    int status;
    std::string detail;  // empty for a success
  } cases[] = {
      {"GET", "/scim/v2/ServiceProviderConfig", "", 200, ""},
      {"DELETE", "/scim/v2/ServiceProviderConfig", "", 405, "Method Not Allowed"},
      {"GET", "/scim/v2/ServiceProviderConfig/", "", 404, "Not Found"},
      {"GET", "/scim/v2/ResourceTypes", "", 200, ""},
      {"GET", "/scim/v2/ResourceTypes/Group", "", 200, ""},
      {"GET", "/scim/v2/ResourceTypes/user", "", 404, "Not Found"},
      {"POST", "/scim/v2/ResourceTypes/nothing", "", 405, "Method Not Allowed"},
      {"POST", "/scim/v2/Schemas", "", 405, "Method Not Allowed"},
      {"GET", "/scim/v2/Schemas/urn:ietf:params:scim:schemas:core:2.0:user", "", 404, "Not Found"},
      {"GET", "/scim/v2", "", 404, "Not Found"},
      {"GET", "/scim/v2/", "administrator", 404, "Not Found"},
      {"GET", "/scim/v2x", "", 404, "Not Found"},
      {"GET", "/scim/v2/Me", "", 401, "Unauthorized"},
      {"GET", "/scim/v2/Me", "publisher", 403, "Forbidden"},
      {"GET", "/scim/v2/Me", "<empty>", 403, "Forbidden"},
      {"GET", "/scim/v2/Me", "owner", 403, "Forbidden"},
      {"GET", "/scim/v2/Me", "administrator", 501, "Not Implemented"},
      {"POST", "/scim/v2/Bulk", "administrator", 501, "Not Implemented"},
      {"GET", "/scim/v2/Me/x", "administrator", 404, "Not Found"},
      {"GET", "/scim/v2/Me/x", "", 404, "Not Found"},
      {"GET", "/scim/v2/Users", "", 401, "Unauthorized"},
      {"GET", "/scim/v2/Groups/x", "viewer", 403, "Forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " as " + c.role);
    Answer a = serve(c.method, c.target, c.role);
    EXPECT_EQ(a.status, c.status) << a.body;
    // Expected for errors as well as successes, since the type is set before the request is
    // routed.
    EXPECT_EQ(a.contentType, "application/scim+json");
    // An assertion, because the comparison below makes sense only for a complete document.
    ASSERT_TRUE(a.body.ends_with("}\n")) << a.body;
    if (c.detail.empty()) continue;
    // Compares the whole document, so an extra member such as an error type would fail. The status
    // is a string in it: "404", not 404.
    EXPECT_EQ(a.doc(), (json{{"schemas", {"urn:ietf:params:scim:api:messages:2.0:Error"}},
                             {"status", std::to_string(c.status)},
                             {"detail", c.detail}}));
  }
  // An unconfirmed administrator is nobody.
  EXPECT_EQ(serve("GET", "/scim/v2/Users", "administrator", false).status, 401);
}

TEST_F(ScimServiceTest, DiscoveryDocumentsDescribeTheService) {
  // Order is checked on the raw text, because nlohmann::json sorts its members when parsing and
  // would hide a change.
  Answer config = serve("GET", "/scim/v2/ServiceProviderConfig");
  // Fields in the order of the document, the absent documentation link left out.
  EXPECT_TRUE(config.body.starts_with("{\"schemas\":[\"urn:ietf:params:scim:schemas:core:2.0:ServiceProviderConfig\"],"
                                      "\"patch\":{\"supported\":true},\"bulk\":"))
      << config.body;
  json c = config.doc();
  EXPECT_EQ(c["patch"], (json{{"supported", true}}));
  EXPECT_EQ(c["bulk"], (json{{"supported", false}, {"maxOperations", 0}, {"maxPayloadSize", 0}}));
  EXPECT_EQ(c["filter"], (json{{"supported", true}, {"maxResults", 200}}));
  EXPECT_FALSE(c.contains("documentationUri"));
  ASSERT_EQ(c["authenticationSchemes"].size(), 1u);
  EXPECT_EQ(c["authenticationSchemes"][0]["type"], "oauthbearertoken");
  EXPECT_EQ(c["meta"], (json{{"resourceType", "ServiceProviderConfig"}, {"location", "/scim/v2/ServiceProviderConfig"}}));

  json types = serve("GET", "/scim/v2/ResourceTypes").doc();
  EXPECT_EQ(types["totalResults"], 2);
  EXPECT_EQ(types["startIndex"], 1);
  EXPECT_EQ(types["itemsPerPage"], 2);
  ASSERT_EQ(types["Resources"].size(), 2u);
  EXPECT_EQ(types["Resources"][0]["endpoint"], "/Users");
  // The list entry and the single answer must be the same document, here for Group at position 1.
  EXPECT_EQ(types["Resources"][1], serve("GET", "/scim/v2/ResourceTypes/Group").doc());
  EXPECT_EQ(types["Resources"][1]["meta"]["location"], "/scim/v2/ResourceTypes/Group");

  json schemas = serve("GET", "/scim/v2/Schemas").doc();
  ASSERT_EQ(schemas["Resources"].size(), 2u);
  EXPECT_EQ(schemas["totalResults"], 2);
  // Schemas follow the order of the compiled-in files, Group first, unlike the resource types,
  // where User comes first.
  EXPECT_EQ(schemas["Resources"][0]["id"], "urn:ietf:params:scim:schemas:core:2.0:Group");
  json user = serve("GET", "/scim/v2/Schemas/urn:ietf:params:scim:schemas:core:2.0:User").doc();
  EXPECT_EQ(user, schemas["Resources"][1]);
  EXPECT_EQ(user["schemas"], json::array({"urn:ietf:params:scim:schemas:core:2.0:Schema"}));
  EXPECT_EQ(user["meta"]["location"], "/scim/v2/Schemas/urn:ietf:params:scim:schemas:core:2.0:User");
  std::vector<std::string> names;
  for (const json& a : user["attributes"]) names.push_back(a["name"]);
  // A vector comparison, so the order of the attributes counts as well as their names.
  EXPECT_EQ(names, (std::vector<std::string>{"userName", "name", "displayName", "emails", "active"}));
  EXPECT_EQ(user["attributes"][0]["uniqueness"], "server");
  // Every attribute and sub-attribute is returned by default.
  for (const json& s : schemas["Resources"]) {
    for (const json& a : s["attributes"]) {
      EXPECT_EQ(a["returned"], "default") << a.dump();
      // The empty array as default lets attributes without sub-attributes pass through the loop.
      for (const json& sub : a.value("subAttributes", json::array())) EXPECT_EQ(sub["returned"], "default");
    }
  }
}

// Of the three files in the first set only the two ".json" ones may become schemas, and their
// order has to survive.
TEST(SchemaRegistryTest, ReadsJSONFilesInOrderAndRefusesBrokenOnes) {
  const std::vector<SchemaFile> good = {
      {"a.json", R"({"id":"urn:a","name":"A","description":"a","attributes":[{"name":"x"}]})"},
      {"notes.txt", "not a schema"},
      {"b.json", R"({"id":"urn:b","name":"B","description":"b","attributes":[],"meta":{"location":"/b"}})"},
  };
  auto reg = NewSchemaRegistry(good);
  ASSERT_TRUE(reg) << reg.error().Message();
  ASSERT_EQ(reg->List().size(), 2u);
  // The input has "attributes" before "meta" and no "schemas"; the output adds the latter and uses
  // a fixed order of members.
  EXPECT_EQ(reg->List()[1].JSON(),
            R"({"schemas":["urn:ietf:params:scim:schemas:core:2.0:Schema"],"id":"urn:b","name":"B",)"
            R"("description":"b","meta":{"location":"/b"},"attributes":[]})");
  EXPECT_TRUE(reg->Get("urn:a"));
  // Ids are looked up in their exact letter case.
  EXPECT_FALSE(reg->Get("URN:A"));
  // One is no object, one lacks members beyond the id, one is not JSON. A single bad file has to
  // fail the whole registry.
  for (std::string_view broken : {"[1]", "{\"id\":\"x\"}", "{nope"}) {
    SCOPED_TRACE(broken);
    const std::vector<SchemaFile> files = {{"x.json", broken}};
    EXPECT_FALSE(NewSchemaRegistry(files));
  }
  // The compiled-in files: group, then user.
  ASSERT_EQ(SchemaFiles().size(), 2u);
  EXPECT_EQ(SchemaFiles()[0].name, "group-schema.json");
  EXPECT_TRUE(NewSchemaRegistry(SchemaFiles()));
}

}  // namespace
}  // namespace halyard::services::scim
