// The content search against the built server: items made through the API
// with a key, found by keyword, owner and negated filters, paged, and kept
// from a viewer who may see none of them.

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

class ContentSearch : public ResolvedServer {
 protected:
  void SetUp() override {
    ResolvedServer::SetUp();
    if (IsSkipped()) return;
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"--config", writeConfig(kPublishingConfig)});
    pub_ = SetUpPublishing(*server_, root_);
    ASSERT_TRUE(pub_);
    for (const char* name : {"quarterly-sales", "inventory", "sales-forecast"}) {
      const std::string made = pub_->PostJSON("/__api__/v1/content", std::string("{\"name\":\"") + name + "\"}");
      ASSERT_NE(made.find("HTTP/1.1 200"), std::string::npos) << made;
    }
  }

  // The status and body of a search; auth is curl's own arguments.
  std::pair<int, json> search(const std::string& query, const std::string& auth = "") const {
    const std::string raw = capture("curl -s -i " + (auth.empty() ? pub_->byKey : auth) + " '" + pub_->base +
                                    "/__api__/v1/search/content?" + query + "'");
    const int status = raw.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(raw.c_str() + 9) : 0;
    return {status, json::parse(bodyOf(raw), nullptr, false)};
  }
  static std::vector<std::string> names(const json& page) {
    std::vector<std::string> out;
    if (page.contains("results")) {
      for (const auto& r : page["results"]) out.push_back(r["name"].get<std::string>());
    }
    return out;
  }

  std::unique_ptr<ServerProcess> server_;
  std::optional<Publishing> pub_;
};

TEST_F(ContentSearch, FindsPagesAndRefusesOnTheRealServer) {
  struct Case {
    std::string query;
    std::vector<std::string> names;
  } cases[] = {
      {"q=sales&sort=name&order=asc", {"quarterly-sales", "sales-forecast"}},
      {"q=owner:boss%20forecast", {"sales-forecast"}},
      {"q=-owner:boss", {}},
      {"q=owner:nobody", {}},
      {"q=%22quarterly-sales%22", {"quarterly-sales"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto [status, body] = search(c.query);
    ASSERT_EQ(status, 200) << body.dump();
    EXPECT_EQ(names(body), c.names);
    EXPECT_EQ(body["total"], static_cast<int>(c.names.size()));
  }

  auto [status, page] = search("sort=name&order=desc&page_size=1&page_number=3");
  ASSERT_EQ(status, 200) << page.dump();
  EXPECT_EQ(names(page), std::vector<std::string>{"inventory"});
  EXPECT_EQ(page["current_page"], 3);
  EXPECT_EQ(page["total"], 3);

  auto [tooBig, refused] = search("page_size=501");
  EXPECT_EQ(tooBig, 400);
  EXPECT_EQ(refused["code"], 25);
  EXPECT_EQ(refused["error"], "The parameter page_size=501 is greater than the allowed maximum 500");

  // A 20 KB query is only a long keyword.
  auto [longStatus, longBody] = search("q=" + std::string(20'000, 'x'));
  EXPECT_EQ(longStatus, 200) << longBody.dump();
  EXPECT_EQ(longBody["total"], 0);

  // A signed-in browser must send its XSRF token, even to read.
  auto [forged, forgedBody] = search("", "-b " + pub_->viewerJar);
  EXPECT_EQ(forged, 403);
  EXPECT_EQ(forgedBody["code"], 92);
  const std::string jar = capture("cat " + pub_->viewerJar);
  std::smatch token;
  ASSERT_TRUE(std::regex_search(jar, token, std::regex("HLX-XSRF\\s+([^\\s]+)"))) << jar;
  // The viewer holds no permission on any of the three.
  auto [viewerStatus, viewerBody] = search("", "-b " + pub_->viewerJar + " -H 'X-Hlx-Xsrf: " + token[1].str() + "'");
  ASSERT_EQ(viewerStatus, 200) << viewerBody.dump();
  EXPECT_EQ(viewerBody["total"], 0);
  EXPECT_EQ(::kill(server_->Pid(), 0), 0) << server_->Output();
}

}  // namespace
