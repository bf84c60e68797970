// Bundles whose manifests ask for OAuth integrations, deployed through the
// real server: a request that fits ties the integration to the content on
// activation, and one that fits nothing fails the deployment and ties
// nothing.

#include "cmd/halyard/integration_fixture.h"
#include "util/nlohmann_json.h"

namespace {

using namespace hyit;
using nlohmann::json;

class IntegrationRequests : public ResolvedServer {
 protected:
  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(), 0) << server_->Output();
    }
    ResolvedServer::TearDown();
  }

  // The ASGI "up" app with requests added to its manifest.
  std::string bundle(const std::string& name, const std::string& requests) {
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    std::string manifest = AsgiManifest();
    manifest.insert(manifest.size() - 1, R"(,"integration_requests":)" + requests);
    std::ofstream(dir / "manifest.json") << manifest;
    std::ofstream(dir / "app.py") << kAsgiLifespan + R"(    await send({"type": "http.response.start", "status": 200, "headers": []})
    await send({"type": "http.response.body", "body": b"up"})
)";
    std::ofstream(dir / "requirements.txt");
    const std::string out = (root_ / (name + ".tar.gz")).string();
    EXPECT_EQ(run("tar czf " + out + " -C " + dir.string() + " manifest.json app.py requirements.txt"), 0);
    return out;
  }

  std::string integration(const std::string& name) {
    json b = {{"name", name},
              {"template", "custom"},
              {"config",
               {{"auth_type", "Viewer"},
                {"authorization_uri", "https://idp.example/authorize"},
                {"token_uri", "https://idp.example/token"},
                {"client_id", "client-" + name},
                {"client_secret", "not-a-real-secret"}}}};
    const std::string made = pub_->PostJSON("/__api__/v1/oauth/integrations", b.dump());
    const std::string guid = jsonField(bodyOf(made), "guid");
    EXPECT_EQ(guid.size(), 36u) << made;
    return guid;
  }

  std::vector<std::string> associated(const std::string& content) {
    const json list = json::parse(capture("curl -s" + pub_->byKey + pub_->base + "/__api__/v1/content/" + content +
                                          "/oauth/integrations/associations"),
                                  nullptr, false);
    std::vector<std::string> out;
    if (!list.is_array()) {
      ADD_FAILURE() << list.dump();
      return out;
    }
    for (const auto& a : list) out.push_back(a.value("oauth_integration_guid", ""));
    return out;
  }

  std::unique_ptr<ServerProcess> server_;
  std::optional<Publishing> pub_;
};

TEST_F(IntegrationRequests, ActivationTiesTheFittingIntegrationAndAMissOneFailsTheDeployment) {
  server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"--config", writeConfig(kPublishingConfig)});
  pub_ = SetUpPublishing(*server_, root_);
  ASSERT_TRUE(pub_);
  integration("lake");
  const std::string warehouse = integration("warehouse-east");

  auto done = pub_->Deploy(R"({"name":"asks"})", bundle("asks", R"([{"name":"^warehouse","auth_type":"Viewer"}])"));
  ASSERT_NE(done.last.find("\"code\":0,"), std::string::npos) << done.output << server_->Output();
  EXPECT_EQ(associated(done.guid), std::vector<std::string>{warehouse});

  auto miss = pub_->Deploy(R"({"name":"misses"})", bundle("misses", R"([{"name":"^nowhere$"}])"));
  EXPECT_EQ(miss.last.find("\"code\":0,"), std::string::npos) << miss.last;
  EXPECT_NE(miss.output.find(R"(No matching integration found for request: {\"name\":\"^nowhere$\"})"),
            std::string::npos)
      << miss.output;
  EXPECT_TRUE(associated(miss.guid).empty());
}

}  // namespace
