// Groups through the API on the real server: push creation under the
// password provider, its refusals, and creates of one name at once.
#include "cmd/halyard/integration_fixture.h"

namespace hyit {
namespace {

const std::string kJSON = " -H 'Content-Type: application/json' ";
const std::string kGroupsConfig = kPublishingConfig + "[Authorization]\nUserGroups = true\n";

class GroupsApi : public ResolvedServer {
 protected:
  static void expectRefusal(const std::string& reply, const std::string& status, int code, const std::string& text) {
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 " + status + " ")) << reply;
    EXPECT_NE(bodyOf(reply).find("\"code\":" + std::to_string(code) + ","), std::string::npos) << reply;
    EXPECT_NE(bodyOf(reply).find(text), std::string::npos) << reply;
  }
};

TEST_F(GroupsApi, AdministratorsPushGroupsByNameOncePerName) {
  ServerProcess p({"--config", writeConfig(kGroupsConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const std::string pat = s->UserWithKey(root_, "pat", "publisher");

  const std::string made = s->PostJSON("/__api__/v1/groups", R"({"name":"analysts"})");
  EXPECT_TRUE(made.starts_with("HTTP/1.1 200 ")) << made;
  EXPECT_TRUE(std::regex_search(bodyOf(made), std::regex(R"(^\{"guid":"[0-9a-f-]{36}","name":"analysts","owner_guid":")" +
                                                          s->adminGuid + R"(","gid":null\}$)")))
      << made;

  expectRefusal(s->PostJSON("/__api__/v1/groups", R"({"name":"analysts"})"), "409", 15,
                "The requested group name is already in use.");
  expectRefusal(s->PostJSON("/__api__/v1/groups", R"({"name":""})"), "400", 121, "The field `name` is required.");
  expectRefusal(s->PostJSON("/__api__/v1/groups", "{\"name\":\"" + std::string(4096, 'n') + "\"}"), "400", 121,
                "The field `name` has to be shorter than 4096 characters");
  const std::string longest = s->PostJSON("/__api__/v1/groups", "{\"name\":\"" + std::string(4095, 'n') + "\"}");
  EXPECT_TRUE(longest.starts_with("HTTP/1.1 200 ")) << longest.substr(0, 200);
  expectRefusal(s->PostJSON("/__api__/v1/groups", R"({"name":"g","gid":7})"), "400", 132,
                "The password authentication provider does not allow setting the 'gid' field.");
  expectRefusal(capture("curl -s -i" + pat + "-X POST" + kJSON + "--data '{\"name\":\"pubs\"}' " + s->base +
                        "/__api__/v1/groups"),
                "403", 22, "You don't have permission to perform this operation.");
  expectRefusal(capture("curl -s -i" + s->byKey + "'" + s->base + "/__api__/v1/search/groups?prefix=a'"), "400", 132,
                "The authentication provider password is not configured to support searching remote groups. Use GET "
                "/v1/groups instead.");

  // Four creates of one name at once: one group, three refusals.
  std::string racing = "(";
  for (int i = 0; i < 4; i++) {
    racing += "curl -s -o /dev/null -w '%{http_code}\\n'" + s->byKey + "-X POST" + kJSON +
              "--data '{\"name\":\"racers\"}' " + s->base + "/__api__/v1/groups & ";
  }
  racing += "wait) | sort | tr '\\n' ' '";
  EXPECT_EQ(capture(racing), "200 409 409 409 ");

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0) << p.Output();
}

}  // namespace
}  // namespace hyit
