// The user listing, the current user, passwords, publishing-client tokens
// and privilege requests on the real server.
#include "cmd/halyard/integration_fixture.h"
#include "util/testing/ports.h"

namespace hyit {
namespace {

const std::string kJSON = " -H 'Content-Type: application/json' ";

class Users82 : public ResolvedServer {
 protected:
  // A confirmed user made by the administrator, signed in, with an API key:
  // the curl arguments sending the key.
  std::string userWithKey(const Publishing& s, const std::string& name, const std::string& role) {
    const std::string made = s.PostJSON("/__api__/v1/users", "{\"username\":\"" + name + "\",\"email\":\"" + name +
                                                                 "@example.com\",\"password\":\"" + kPassword +
                                                                 "\",\"user_role\":\"" + role +
                                                                 "\",\"__confirmed\":true}");
    const std::string guid = jsonField(bodyOf(made), "guid");
    EXPECT_FALSE(guid.empty()) << made;
    const std::string jar = (root_ / (name + "-cookies")).string();
    s.Login(name, jar);
    const std::string key = capture("curl -s -i" + WithXSRF(jar) + "-X POST" + kJSON + "--data '{\"name\":\"" +
                                    name + "\"}' " + s.base + "/__api__/v1/users/" + guid + "/keys");
    return " -H 'Authorization: Key " + jsonField(bodyOf(key), "key") + "' ";
  }
};

TEST_F(Users82, TheListingBoundsItsPagesAndExportsCSVToAdministratorsOnly) {
  ServerProcess p({"--config", writeConfig(kPublishingConfig + "[Server]\nHideEmailAddresses = true\n")});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const std::string pam = userWithKey(*s, "pam", "publisher");
  const std::string users = s->base + "/__api__/v1/users";

  const std::string tooLong = capture("curl -s -i" + s->byKey + "'" + users + "?page_size=501'");
  EXPECT_TRUE(tooLong.starts_with("HTTP/1.1 400 ")) << tooLong;
  EXPECT_NE(bodyOf(tooLong).find("\"code\":25,"), std::string::npos) << tooLong;

  const std::string exported = capture("curl -s -i" + s->byKey + "-H 'Accept: text/csv' " + users);
  EXPECT_TRUE(exported.starts_with("HTTP/1.1 200 ")) << exported;
  EXPECT_NE(exported.find("Content-Type: text/csv; charset=utf-8\r\n"), std::string::npos) << exported;
  EXPECT_TRUE(std::regex_search(exported, std::regex("Content-Disposition: attachment; "
                                                     "filename=\"halyard-users-[0-9]{8}T[0-9]{6}\\.csv\"")))
      << exported;
  EXPECT_TRUE(bodyOf(exported).starts_with("guid,email,username,")) << exported;
  EXPECT_NE(bodyOf(exported).find(",pam@example.com,pam,"), std::string::npos) << exported;

  const std::string refused = capture("curl -s -i" + pam + "-H 'Accept: TEXT/CSV' " + users);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 403 ")) << refused;
  EXPECT_NE(bodyOf(refused).find("\"code\":22,"), std::string::npos) << refused;

  // The publisher's page hides the others' addresses and keys.
  const std::string page = bodyOf(capture("curl -s -i" + pam + "'" + users + "?prefix=vic'"));
  EXPECT_NE(page.find("\"username\":\"vic\""), std::string::npos) << page;
  EXPECT_NE(page.find("\"email\":\"\""), std::string::npos) << page;
  EXPECT_EQ(page.find("external_id"), std::string::npos) << page;

  const std::string bad = capture("curl -s -i" + s->byKey + "'" + users + "?filter=email:x'");
  EXPECT_TRUE(bad.starts_with("HTTP/1.1 400 ")) << bad;
  EXPECT_NE(bodyOf(bad).find("\"code\":11,"), std::string::npos) << bad;

  // The password provider has no directory to search, whoever asks.
  const std::string search = capture("curl -s -i '" + s->base + "/__api__/v1/search/users?prefix=vic'");
  EXPECT_TRUE(search.starts_with("HTTP/1.1 400 ")) << search;
  EXPECT_NE(bodyOf(search).find("\"code\":119,"), std::string::npos) << search;

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

TEST_F(Users82, TheCurrentUserCarriesItsPrivilegesAndOnlyTheIdeFormItsId) {
  ServerProcess p({"--config", writeConfig(kPublishingConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const std::string me = capture("curl -s -i" + s->byKey + s->base + "/__api__/me");
  EXPECT_TRUE(me.starts_with("HTTP/1.1 200 ")) << me;
  EXPECT_NE(bodyOf(me).find("\"guid\":\"" + s->adminGuid + "\""), std::string::npos) << me;
  EXPECT_NE(bodyOf(me).find("\"privileges\":[\"add_users\","), std::string::npos) << me;
  EXPECT_EQ(bodyOf(me).find("\"id\":"), std::string::npos) << me;
  const std::string ide = capture("curl -s" + s->byKey + s->base + "/__api__/me/ide");
  EXPECT_TRUE(std::regex_search(ide, std::regex("\"id\":[0-9]+}$"))) << ide;
  const std::string mode = capture("curl -s -o /dev/null -w '%{http_code}'" + WithXSRF(s->viewerJar) + s->base +
                                   "/__api__/me/restricted_access_mode");
  EXPECT_EQ(mode, "200");
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

}  // namespace
}  // namespace hyit
