/*
 * Runs the permissions-request route end to end: each test sends HTTP calls to a fixture server,
 * then checks the reply together with the request rows, the audit rows and the mails caught by a
 * fake sender. SetUp makes one item with an owner, a viewer and an unrelated publisher, and every
 * call names the user it acts for. Tests are parameterised by store backend, so queries must work
 * on each one. serveWith can restart the server with another mail factory on the same data.
 */
#include "api/content_permissions/v0/permission_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/router/testing/endpoint_fixture.h"
#include "api/users/v1/mail_testing.h"
#include "store/permissions.h"
#include "util/nlohmann_json.h"

namespace halyard::api::content_permissions::v0 {
namespace {

using nlohmann::json;

class PermissionRequestTest : public router::testing::EndpointTest {
 protected:
  // The base SetUp goes first because it provides the store_ and cfg_ used below. Only pat is
  // given an address here, as the item's owner and so the one the request mail has to reach.
  void SetUp() override {
    EndpointTest::SetUp();
    cfg_->Server.Address = "https://halyard.example.com/";
    cfg_->Server.SenderEmail = "halyard@example.com";
    owner_ = Confirmed("pat", "publisher");
    auto s = store_->Exec(store_->Rebind("UPDATE users SET email = ? WHERE id = ?"), "pat@example.com", owner_.Id);
    ASSERT_TRUE(s) << s.error().Message();
    viewer_ = Confirmed("vera", "viewer");
    pub_ = Confirmed("pia", "publisher");
    app_ = MakeApp(owner_.PrincipalId, "report");
    serveWith(mail_);
  }
  // A null msf keeps the factory that PasswordRouteServices put in the services, which is how a
  // test runs without the fake sender.
  void serveWith(std::shared_ptr<const mailsender::MailSenderFactory> msf) {
    auto services = router::testing::PasswordRouteServices(store_);
    ASSERT_TRUE(services) << services.error().Message();
    if (msf) services->msf = std::move(msf);
    server_.reset();
    Serve(*services);
  }
  router::testing::Reply call(const std::string& method, const std::string& query, const std::string& body,
                              const store::UserRecord& as) const {
    return server_->Do(method, "/__api__/content/" + app_.Guid.String() + "/permissions-request" + query, body,
                       {"X-Test-Key-User: " + std::to_string(as.Id), "Content-Type: application/json"});
  }
  // Parsing is told not to throw, so an empty or non-JSON body gives 0, which here means that the
  // reply carried no error code.
  static int code(const router::testing::Reply& r) {
    json j = json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("code") ? j["code"].get<int>() : 0;
  }
  // Starts at -1 so that a failed query cannot pass for an empty table.
  int64_t rows() {
    int64_t n = -1;
    EXPECT_TRUE(store_->Get(n, "SELECT COUNT(*) FROM permission_requests"));
    return n;
  }

  std::shared_ptr<users::v1::factory> mail_ = std::make_shared<users::v1::factory>();
  store::UserRecord owner_, viewer_, pub_;
  store::AppRecord app_;
};

// The bodies fail at different stages: a wrong key or a non-string role gives 121, a string that
// is neither "owner" nor "viewer" gives 112, and only a well-formed "owner" from a viewer account
// gets as far as 33.
TEST_P(PermissionRequestTest, BodyAndRoleAreCheckedBeforeAnythingIsStored) {
  struct Case {
    std::string name, body;
    store::UserRecord as;
    int status, code;
  } cases[] = {
      {"editor", R"({"role":"editor"})", pub_, 400, 112},
      {"empty role", R"({"role":""})", pub_, 400, 112},
      {"no role", "{}", pub_, 400, 112},
      {"none", R"({"role":"none"})", pub_, 400, 112},
      {"another key", R"({"role":"viewer","note":"x"})", viewer_, 400, 121},
      {"role of another kind", R"({"role":1})", viewer_, 400, 121},
      {"viewer asking to edit", R"({"role":"owner"})", viewer_, 403, 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call("POST", "", c.body, c.as);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(code(r), c.code) << r.body;
  }
  // Counted once after all the cases, so a row left by one of them fails the test.
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(mail_->sender->sent.empty());
}

TEST_P(PermissionRequestTest, RequestIsStoredMailedRefreshedAndReadBack) {
  auto created = call("POST", "", R"({"role":"viewer"})", viewer_);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.body, "");
  ASSERT_EQ(mail_->sender->sent.size(), 1u);
  EXPECT_EQ(mail_->sender->sent[0].header["Subject"][0], "[Orvane Halyard] Request for viewing access - report");
  auto pending = store::GetPendingPermissionRequest(*store_, app_.Id, viewer_.Id);
  ASSERT_TRUE(pending);
  // Quoted-printable writes "=" as "=3D" and may break long lines, so the link is only found in
  // the decoded body.
  EXPECT_NE(users::v1::unquotePrintable(mail_->sender->sent[0].body).find("permission_request=" + pending->Token),
            std::string::npos);

  auto first = call("GET", "", "", viewer_);
  ASSERT_EQ(first.status, 200) << first.body;
  json got = json::parse(first.body);
  EXPECT_EQ(got["id"], std::to_string(pending->Id));
  EXPECT_EQ(got["content_guid"], app_.Guid.String());
  EXPECT_EQ(got["requester_guid"], viewer_.Guid.String());
  EXPECT_EQ(got["requested_role"], "viewer");
  EXPECT_EQ(got["approved"], false);
  std::vector<std::string> keys;
  for (const auto& [k, v] : got.items()) keys.push_back(k);
  // The count catches an added member that no check above names.
  EXPECT_EQ(keys.size(), 6u);

  // A publisher asking again for editing refreshes their own request only.
  ASSERT_EQ(call("POST", "", R"({"role":"owner"})", pub_).status, 201);
  ASSERT_EQ(call("POST", "", R"({"role":"viewer"})", viewer_).status, 201);
  // Three POSTs leave two rows, since the viewer's second one refreshed the first and kept its id.
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(json::parse(call("GET", "", "", viewer_).body)["id"], got["id"]);

  // Once approved the request is no longer pending, so the lookup without a token gives 4 while
  // the token still finds it, here for a user who did not make it.
  ASSERT_TRUE(store::SetPermissionRequestApproved(*store_, {pending->Id}));
  EXPECT_EQ(code(call("GET", "", "", viewer_)), 4);
  auto byToken = call("GET", "?token=" + pending->Token, "", pub_);
  ASSERT_EQ(byToken.status, 200) << byToken.body;
  EXPECT_EQ(json::parse(byToken.body)["approved"], true);
  EXPECT_EQ(code(call("GET", "?token=0000000000", "", viewer_)), 4);

  std::vector<std::string> audits;
  ASSERT_TRUE(store_->Select(audits, "SELECT event_desc FROM audit_logs WHERE action = 'permission_request'"));
  // One entry per accepted POST, the refresh included, hence three entries for two rows.
  EXPECT_EQ(audits.size(), 3u);
}

TEST_P(PermissionRequestTest, WithoutMailNothingIsStored) {
  serveWith(nullptr);  // the real factory: the provider is "none"
  auto r = call("POST", "", R"({"role":"viewer"})", viewer_);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(code(r), 89);
  EXPECT_EQ(rows(), 0);
  // The refused POST left nothing pending either, which the GET shows through the API.
  EXPECT_EQ(code(call("GET", "", "", viewer_)), 4);
}

HALYARD_INSTANTIATE_BACKENDS(PermissionRequestTest);

}  // namespace
}  // namespace halyard::api::content_permissions::v0
