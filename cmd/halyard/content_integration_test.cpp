// Managing content through the API against the built server: items made
// with a key, read one by one, listed with their filters and the failing
// ones, and kept from a viewer who may see none of them.

#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "cmd/halyard/integration_fixture.h"

namespace {

using namespace hyit;
using nlohmann::json;

class ContentApi : public ResolvedServer {
 protected:
  void SetUp() override {
    ResolvedServer::SetUp();
    if (IsSkipped()) return;
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"--config", writeConfig(kPublishingConfig)});
    pub_ = SetUpPublishing(*server_, root_);
    ASSERT_TRUE(pub_);
    for (const char* name : {"quarterly-sales", "inventory"}) {
      const std::string made = pub_->PostJSON("/__api__/v1/content", std::string("{\"name\":\"") + name + "\"}");
      ASSERT_NE(made.find("HTTP/1.1 200"), std::string::npos) << made;
      guids_.push_back(jsonField(bodyOf(made), "guid"));
    }
  }

  // The status and body of a request; auth is curl's own arguments.
  std::pair<int, json> call(const std::string& method, const std::string& path, const std::string& auth = "") const {
    const std::string raw = capture("curl -s -i -X " + method + " " + (auth.empty() ? pub_->byKey : auth) + " '" +
                                    pub_->base + path + "'");
    const int status = raw.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(raw.c_str() + 9) : 0;
    return {status, json::parse(bodyOf(raw), nullptr, false)};
  }
  static std::vector<std::string> names(const json& list) {
    std::vector<std::string> out;
    if (list.is_array()) {
      for (const auto& r : list) out.push_back(r["name"].get<std::string>());
    }
    return out;
  }
  bool alive() const { return ::kill(server_->Pid(), 0) == 0; }

  std::unique_ptr<ServerProcess> server_;
  std::optional<Publishing> pub_;
  std::vector<std::string> guids_;
};

TEST_F(ContentApi, ListsFiltersAndReadsItemsOnTheRealServer) {
  struct Case {
    std::string query;
    int status;
    int code;
    std::vector<std::string> names;
  } cases[] = {
      {"", 200, 0, {"inventory", "quarterly-sales"}},
      {"?name=inventory", 200, 0, {"inventory"}},
      {"?owner_guid=" + pub_->adminGuid, 200, 0, {"inventory", "quarterly-sales"}},
      {"?owner_guid=" + pub_->adminGuid + "&name=quarterly-sales", 200, 0, {"quarterly-sales"}},
      {"?owner_guid=" + pub_->viewerGuid, 200, 0, {}},
      {"?name=", 200, 0, {}},
      {"?name=a%0D%0Ab", 400, 5, {}},
      {"?name=a%00bcd", 400, 5, {}},
      {"?owner_guid=6f1e2d3c-4b5a-4978-8877-665544332211", 404, 9, {}},
      {"?owner_guid=12", 400, 25, {}},
      {"?include=tags,owner,vanity_url,bookmarked,schedule", 200, 0, {"inventory", "quarterly-sales"}},
      {"?include=everything", 400, 161, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto [status, body] = call("GET", "/__api__/v1/content" + c.query);
    ASSERT_EQ(status, c.status) << body.dump();
    if (c.status == 200) {
      EXPECT_EQ(names(body), c.names);
    } else {
      EXPECT_EQ(body["code"], c.code) << body.dump();
    }
  }
  auto [withAll, expanded] = call("GET", "/__api__/v1/content?include=owner,tags");
  ASSERT_EQ(withAll, 200);
  EXPECT_EQ(expanded[0]["owner"]["username"], "boss");
  EXPECT_EQ(expanded[0]["tags"], json::array());

  auto [got, item] = call("GET", "/__api__/v1/content/" + guids_[0]);
  ASSERT_EQ(got, 200) << item.dump();
  EXPECT_EQ(item["name"], "quarterly-sales");
  EXPECT_EQ(item["app_role"], "owner");
  auto [missing, missingBody] = call("GET", "/__api__/v1/content/6f1e2d3c-4b5a-4978-8877-665544332211");
  EXPECT_EQ(missing, 404);
  EXPECT_EQ(missingBody["code"], 4);
  auto [number, numberBody] = call("GET", "/__api__/v1/content/12");
  EXPECT_EQ(number, 400);
  EXPECT_EQ(numberBody["code"], 3);

  // No job has run, so nothing is failing.
  auto [failing, failingBody] = call("GET", "/__api__/content/failed");
  ASSERT_EQ(failing, 200) << failingBody.dump();
  EXPECT_EQ(failingBody, json::array());

  // The viewer holds no permission on either item: an empty list, 403 on
  // the item, and on the legacy route the same failing list.
  const std::string jar = capture("cat " + pub_->viewerJar);
  std::smatch token;
  ASSERT_TRUE(std::regex_search(jar, token, std::regex("HLX-XSRF\\s+([^\\s]+)"))) << jar;
  const std::string viewer = "-b " + pub_->viewerJar + " -H 'X-Hlx-Xsrf: " + token[1].str() + "'";
  auto [listed, listedBody] = call("GET", "/__api__/v1/content", viewer);
  ASSERT_EQ(listed, 200) << listedBody.dump();
  EXPECT_EQ(listedBody, json::array());
  auto [refused, refusedBody] = call("GET", "/__api__/v1/content/" + guids_[0], viewer);
  EXPECT_EQ(refused, 403);
  EXPECT_EQ(refusedBody["code"], 19);
  EXPECT_TRUE(alive()) << server_->Output();
}

}  // namespace
