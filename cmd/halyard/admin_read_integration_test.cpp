// The documents that say how the server is configured, read from the real
// server by an anonymous visitor and by the administrator.
#include <nlohmann/json.hpp>

#include "cmd/halyard/integration_fixture.h"

namespace hyit {
namespace {

using json = nlohmann::json;

class AdminRead : public ResolvedServer {};

TEST_F(AdminRead, SettingsDocumentsShowEachCallerItsOwnMembers) {
  ServerProcess p({"--config", writeConfig(kPublishingConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);

  const std::string anonymous = capture("curl -s -i " + s->base + "/__api__/server_settings");
  ASSERT_TRUE(anonymous.starts_with("HTTP/1.1 200 ")) << anonymous;
  json a = json::parse(bodyOf(anonymous));
  EXPECT_EQ(a["version"], "");
  EXPECT_EQ(a["runtimes"], json::array());
  EXPECT_TRUE(a["gallery_feeds"].is_null());
  EXPECT_EQ(a["self_registration"], false);
  EXPECT_EQ(a["http_warning"], true);

  json admin = json::parse(bodyOf(capture("curl -s -i" + s->byKey + s->base + "/__api__/server_settings")));
  EXPECT_NE(admin["version"], "");
  EXPECT_EQ(admin["runtimes"], json({"Python"}));
  EXPECT_EQ(admin["execution_type"], "native");

  const std::string executable =
      capture("curl -s -i" + s->byKey + s->base + "/__api__/server_settings/scheduler/static");
  EXPECT_TRUE(executable.starts_with("HTTP/1.1 400 ")) << executable;
  EXPECT_EQ(json::parse(bodyOf(executable))["code"], 147) << executable;
  json scheduler =
      json::parse(bodyOf(capture("curl -s -i" + s->byKey + s->base + "/__api__/server_settings/scheduler/api")));
  EXPECT_GT(scheduler["max_processes"].get<int64_t>(), 0) << scheduler;

  const std::string refused = capture("curl -s -i " + s->base + "/__api__/server_settings/applications");
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 403 ")) << refused;
  json pub = json::parse(bodyOf(capture("curl -s -i " + s->base + "/__api__/v1/server_settings/public")));
  EXPECT_EQ(pub["username_validator"], "default");
  EXPECT_EQ(pub["mail_configured"], false);

  // This server registered itself and beats within the minute.
  json hosts = json::parse(bodyOf(capture("curl -s -i" + s->byKey + s->base + "/__api__/v1/system/hosts?active=true")));
  ASSERT_EQ(hosts.size(), 1u) << hosts;
  EXPECT_EQ(hosts[0]["hostname"], admin["hostname"]);
  EXPECT_EQ(hosts[0]["hostname"], capture("hostname | tr -d '\\n'"));
}

TEST_F(AdminRead, RuntimeListsShowTheHostsInterpretersToPublishers) {
  ServerProcess p({"--config", writeConfig(kPublishingConfig)});
  auto s = SetUpPublishing(p, root_);
  ASSERT_TRUE(s);
  const std::string version =
      capture("/usr/bin/python3 -c 'import platform; print(platform.python_version(), end=\"\")'");
  json py = json::parse(bodyOf(capture("curl -s -i" + s->byKey + s->base + "/__api__/v1/server_settings/python")));
  EXPECT_EQ(py, json::parse(R"({"installations":[{"version":")" + version +
                            R"(","cluster_name":"Local","image_name":"Local"}],"api_enabled":true})"));
  json r = json::parse(bodyOf(capture("curl -s -i" + s->byKey + s->base + "/__api__/v1/server_settings/r")));
  EXPECT_EQ(r, json::parse(R"({"installations":[]})"));
  const std::string viewer = capture("curl -s -i -b " + s->viewerJar + " " + s->base + "/__api__/v1/server_settings/r");
  EXPECT_TRUE(viewer.starts_with("HTTP/1.1 403 ")) << viewer;
}

}  // namespace
}  // namespace hyit
