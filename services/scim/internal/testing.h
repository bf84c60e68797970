// The SCIM tests' harness: the service over a test store, answering
// requests as a signed-in administrator with SAML's SCIM setting on.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "config/configuration.h"
#include "http/request.h"
#include "services/scim/scim.h"
#include "services/testing/response_recorder.h"
#include "store/testing/identity_test_fixture.h"
#include "util/io.h"
#include "util/nlohmann_json.h"
#include "zqlog/capturing_logger.h"

namespace halyard::services::scim::testing {

struct Answer {
  int status = 0;
  std::string contentType;
  std::string body;
  // Parsing with exceptions off yields a discarded value for an empty or non-JSON body; detail()
  // and scimType() then return "", so a test sees a failed comparison and not a throw.
  nlohmann::json doc() const { return nlohmann::json::parse(body, nullptr, false); }
  std::string detail() const {
    auto d = doc();
    return d.is_object() ? d.value("detail", "") : "";
  }
  std::string scimType() const {
    auto d = doc();
    return d.is_object() ? d.value("scimType", "") : "";
  }
};

// One row of a failure table: the request and the error document's fields.
struct FailureCase {
  std::string name, method, target;
  std::optional<std::string> body;
  int status;
  std::string scimType, detail;
};

class ScimStoreTest : public store::testing::IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    std::shared_ptr<config::Configuration> cfg = *config::NewDefaultConfiguration();
    cfg->SAML.EnableSCIM = true;
    config::SetConfig(cfg);
    admin_ = MakeUser("admin-key", "admin", "administrator");
    // Set on this copy, which serve() puts into the request's environment, because Authorize()
    // wants a confirmed user.
    admin_.Confirmed = true;
    factory_ = NewServiceFactory(store_, logger_, "saml");
  }
  // Takes back the configuration set in SetUp() so that the SCIM setting does not carry over to
  // the next test.
  void TearDown() override {
    config::SetConfig(nullptr);
    IdentityTest::TearDown();
  }

  // One request as the administrator; body nullopt sends none.
  Answer serve(const std::string& method, const std::string& target,
               const std::optional<std::string>& body = std::nullopt) {
    // A new service for each request, so whatever one request leaves for the next has to come from
    // the store.
    auto service = factory_();
    http::Request r = services::testing::NewRequest(method, target);
    if (body) {
      r.body = std::make_shared<io::StringReader>(*body);
      r.ContentLength = static_cast<int64_t>(body->size());
    }
    RequestEnv env;
    env.SetUser(admin_);
    EXPECT_TRUE(service->CanHandle(r, env));
    EXPECT_TRUE(service->Authorize(r, env));
    services::testing::ResponseRecorder w;
    // HandleRequest() has to succeed even for a request answered 4xx: the refusal is in the
    // recorded response, not in the returned status.
    EXPECT_TRUE(service->HandleRequest(w, r, env));
    return Answer{w.Code(), w.Sent().Get("Content-Type"), w.Body()};
  }
  // Each row must answer with the SCIM content type, 405 included. A failing row is named by the
  // trace and the loop goes on with the next.
  void ExpectFailures(std::span<const FailureCase> cases) {
    for (const FailureCase& c : cases) {
      SCOPED_TRACE(c.name);
      Answer a = serve(c.method, c.target, c.body);
      EXPECT_EQ(a.status, c.status) << a.body.substr(0, 300);
      EXPECT_EQ(a.contentType, "application/scim+json");
      EXPECT_EQ(a.scimType(), c.scimType);
      EXPECT_EQ(a.detail(), c.detail);
    }
  }
  // Counts the entries with admin_ as the acting user since the test began; the total grows from
  // request to request, so callers expect sums and not differences.
  int64_t Audits(const std::string& action) {
    return Count("SELECT COUNT(*) FROM audit_logs WHERE action = '" + action + "' AND user_id = " +
                 std::to_string(admin_.Id));
  }

  store::UserRecord admin_;
  std::shared_ptr<zqlog::CapturingLogger> logger_ = zqlog::NewCapturingLogger({zqlog::LogLevelInfo});
  ServiceFactory factory_;
};

}  // namespace halyard::services::scim::testing
