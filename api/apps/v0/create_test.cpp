#include "api/apps/v0/create.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "api/router/testing/endpoint_fixture.h"
#include "config/scheduler.h"
#include "store/apps.h"
#include "util/nlohmann_json.h"

namespace halyard::api::apps::v0 {
namespace {

using nlohmann::json;
using router::testing::Reply;

class LegacyCreateTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    config::SchedulerConfig& sched = config::GetDefaultSchedulerSettings(*cfg_);
    sched.MaxProcesses = 3;
    sched.MinProcesses = 0;
    sched.MinProcessesLimit = 20;
    sched.MaxProcessesLimit = 20;
    cfg_->Applications.AdminMostPermissiveAccessType = config::AccessType("all");
    pub_ = Confirmed("pub", "publisher");
    other_ = Confirmed("oth", "publisher");
    admin_ = Confirmed("adm", "administrator");
    viewer_ = Confirmed("vic", "viewer");
  }
  Reply create(const store::UserRecord& u, const std::string& body, std::vector<std::string> headers = {}) const {
    headers.push_back("X-Test-Key-User: " + std::to_string(u.Id));
    return server_->Do("POST", "/__api__/applications", body, headers);
  }
  static json bodyOf(const Reply& r) { return json::parse(r.body, nullptr, false); }
  static int codeOf(const Reply& r) {
    json j = bodyOf(r);
    return j.is_object() && j.contains("code") ? j["code"].get<int>() : 0;
  }

  store::UserRecord pub_, other_, admin_, viewer_;
};

TEST_P(LegacyCreateTest, AnEmptyObjectMakesANamelessItemOwnedByTheCaller) {
  Serve();
  Reply r = create(pub_, "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = bodyOf(r);
  EXPECT_EQ(j["access_type"], "acl");
  EXPECT_EQ(j["name"], "");
  EXPECT_TRUE(j["bundle_id"].is_null());
  EXPECT_EQ(j["app_mode"], 0);
  EXPECT_TRUE(j["id"].is_number_integer());
  EXPECT_EQ(j["url"], server_->base() + "/content/" + j["guid"].get<std::string>() + "/") << r.body;
  EXPECT_EQ(j["vanity_url"], false);
  EXPECT_FALSE(j.contains("principal_id"));
  EXPECT_FALSE(j.contains("is_container"));
  // The record's own field order.
  EXPECT_EQ(r.body.rfind("{\"id\":", 0), 0u) << r.body;
  EXPECT_NE(r.body.find("\"guid\":\"" + j["guid"].get<std::string>() + "\",\"access_type\":\"acl\""),
            std::string::npos);
  auto stored = store::GetAppRecord(*store_, j["id"].get<int64_t>());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->PrincipalId, pub_.PrincipalId);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_logs WHERE action = 'add_application'"), 1);
}

TEST_P(LegacyCreateTest, RefusalsComeInTheirOrder) {
  cfg_->Applications.RunAsEnabled = true;
  cfg_->Launcher.KubernetesContentServiceAccountSelection = false;
  Serve();
  struct Case {
    const store::UserRecord* who;
    std::string body;
    int code;
    std::string message;  // when not empty
  } cases[] = {
      {&pub_, "", 121, ""},
      {&pub_, "not json", 121, ""},
      {&pub_, R"({"name":5})", 121, ""},
      {&viewer_, "{", 121, ""},
      {&viewer_, R"({"name":"sales"})", 22, ""},
      {&pub_, R"({"run_as_current_user":true})", 22, ""},
      {&pub_, R"({"run_as":"nobody"})", 22, ""},
      // Service accounts are refused by the setting before the role.
      {&pub_, R"({"service_account_name":"sa"})", 195, ""},
      {&admin_, R"({"service_account_name":"sa"})", 195, ""},
      {&admin_, R"({"run_as":"root"})", 56, "User: root; err: Attempted use of a prohibited Unix account."},
      // The static mode refuses run-as settings before it is immutable.
      {&admin_, R"({"run_as":"nobody","app_mode":4})", 55, ""},
      {&admin_, R"({"run_as_current_user":true,"app_mode":18})", 55, ""},
      {&pub_, R"({"app_mode":4})", 53, ""},
      {&pub_, R"({"bundle_id":3})", 53, ""},
      {&pub_, R"({"content_category":"site"})", 53, ""},
      {&pub_, R"({"name":"ab"})", 5, ""},
      {&pub_, R"({"access_type":"nobody"})", 117, ""},
      {&pub_, R"({"min_processes":5})", 114, ""},
      {&pub_, R"({"max_conns_per_process":0})", 239, ""},
      {&pub_, R"({"default_image_name":"bad name"})", 193, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = create(*c.who, c.body);
    EXPECT_NE(r.status, 200) << r.body;
    if (c.code) {
      EXPECT_EQ(codeOf(r), c.code) << r.body;
    }
    if (!c.message.empty()) {
      EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
    }
  }
  // A GUID of another version is refused by the store, as a server failure.
  EXPECT_EQ(create(pub_, R"({"guid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"})").status, 500);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM apps"), 0);
  Reply sum = create(pub_, "{}", {"X-Content-Checksum: AAAAAAAAAAAAAAAAAAAAAA=="});
  EXPECT_EQ(codeOf(sum), 104) << sum.body;
  EXPECT_EQ(sum.status, 400);
}

TEST_P(LegacyCreateTest, SettingsDecideWhatAPublisherMaySet) {
  cfg_->Applications.RunAsEnabled = false;
  cfg_->Applications.DefaultEnvironmentSelectionEnabled = false;
  cfg_->Applications.MostPermissiveAccessType = config::AccessType("logged_in");
  Serve();
  // An empty run_as is no run_as, even with run-as customisation off.
  Reply empty = create(pub_, R"({"run_as":""})");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_TRUE(bodyOf(empty)["run_as"].is_null());
  EXPECT_EQ(codeOf(create(admin_, R"({"run_as":"nobody"})")), 253);
  EXPECT_EQ(codeOf(create(pub_, R"({"default_image_name":"img"})")), 22);
  EXPECT_EQ(codeOf(create(pub_, R"({"default_environment_guid":"0b5d9b5c-3c4a-4b7e-9f3e-2b1f8d6c7a10"})")), 22);
  // With service accounts selectable, only administrators name one, and it
  // must be a DNS subdomain.
  EXPECT_EQ(codeOf(create(pub_, R"({"service_account_name":"sa"})")), 22);
  EXPECT_EQ(codeOf(create(admin_, R"({"service_account_name":"Not_A_Name"})")), 176);
  EXPECT_EQ(create(admin_, R"({"service_account_name":"sa"})").status, 200);
  EXPECT_EQ(create(admin_, R"({"default_image_name":"img"})").status, 200);
  Reply wide = create(pub_, R"({"access_type":"all"})");
  EXPECT_EQ(wide.status, 403);
  EXPECT_EQ(codeOf(wide), 118);
  Reply synonym = create(admin_, R"({"access_type":"everyone","name":"open"})");
  ASSERT_EQ(synonym.status, 200) << synonym.body;
  EXPECT_EQ(bodyOf(synonym)["access_type"], "all");
}

TEST_P(LegacyCreateTest, ImageChoiceIsOpenToPublishersByDefaultAndAGivenGUIDIsKept) {
  Serve();
  const std::string guid = "0b5d9b5c-3c4a-4b7e-9f3e-2b1f8d6c7a10";
  Reply r = create(pub_, R"({"guid":")" + guid + R"(","default_image_name":"img","title":"Sales"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(bodyOf(r)["guid"], guid);
  EXPECT_EQ(bodyOf(r)["default_image_name"], "img");
  EXPECT_EQ(bodyOf(r)["url"], server_->base() + "/content/" + guid + "/");
}

TEST_P(LegacyCreateTest, OneOwnerGetsOneItemOfANameEvenUnderConcurrentCreates) {
  Serve();
  ASSERT_EQ(create(pub_, R"({"name":"dup"})").status, 200);
  Reply again = create(pub_, R"({"name":"dup"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(codeOf(again), 26);
  EXPECT_EQ(create(other_, R"({"name":"dup"})").status, 200);
  // The versioned create takes the same lock and sees the same name.
  EXPECT_EQ(server_->Do("POST", "/__api__/v1/content", R"({"name":"dup"})",
                        {"X-Test-Key-User: " + std::to_string(pub_.Id)})
                .status,
            409);

  std::vector<int> statuses(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < statuses.size(); i++) {
    threads.emplace_back([&, i] { statuses[i] = create(pub_, R"({"name":"race"})").status; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 7);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM apps WHERE name = 'race'"), 1);
}

HALYARD_INSTANTIATE_BACKENDS(LegacyCreateTest);

}  // namespace
}  // namespace halyard::api::apps::v0
