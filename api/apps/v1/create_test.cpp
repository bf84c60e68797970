/*
 * Posts bodies to the create endpoint over HTTP and checks the reply together with the rows left
 * in the store. SetUp fixes the process limits and three users before it starts serving, and the
 * expected error codes depend on those numbers. The create helper sends a body as a chosen user,
 * and bodyOf and codeOf read the answer. The tests go from one full create through refusals and
 * null members to name clashes, ending with a race between threads.
 */
#include "api/apps/v1/create.h"

#include <gtest/gtest.h>

#include <thread>

#include "api/router/testing/endpoint_fixture.h"
#include "config/scheduler.h"
#include "store/apps.h"
#include "util/nlohmann_json.h"

namespace halyard::api::apps::v1 {
namespace {

using router::testing::Reply;
using nlohmann::json;

class CreateContentTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    // The unnamed entry, not the template named entries start from.
    config::SchedulerConfig& sched = config::GetDefaultSchedulerSettings(*cfg_);
    // The refusals below follow from these values. With a default maximum of 3, min_processes 5
    // alone is above it (114). With both limits at 20, max_processes 21 is too high (113), and
    // min_processes 21 breaks its own limit (45) although it is also above the given maximum of
    // 20.
    sched.MaxProcesses = 3;
    sched.MinProcesses = 0;
    sched.MinProcessesLimit = 20;
    sched.MaxProcessesLimit = 20;
    pub_ = Confirmed("pub", "publisher");
    other_ = Confirmed("oth", "publisher");
    viewer_ = Confirmed("vic", "viewer");
    Serve();
  }
  Reply create(const store::UserRecord& u, const std::string& body) const {
    return server_->Do("POST", "/__api__/v1/content", body, {"X-Test-Key-User: " + std::to_string(u.Id)});
  }
  // The false turns off parse exceptions, so a body that is not JSON gives a discarded value and
  // the test fails on its expectations instead of on a throw.
  static json bodyOf(const Reply& r) { return json::parse(r.body, nullptr, false); }
  // Gives 0 when the reply is not an object or has no code, so a success where a refusal was
  // expected shows up as 0.
  static int codeOf(const Reply& r) {
    json j = bodyOf(r);
    return j.is_object() && j.contains("code") ? j["code"].get<int>() : 0;
  }

  store::UserRecord pub_, other_, viewer_;
};

TEST_P(CreateContentTest, CreatesAnOwnedItemAndAnswersItsRecord) {
  Reply r = create(pub_, R"({"name":"sales","title":"Sales","connection_timeout":60,"load_factor":1.0})");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = bodyOf(r);
  EXPECT_EQ(j["app_role"], "owner");
  EXPECT_EQ(j["owner_guid"], pub_.Guid.String());
  EXPECT_TRUE(j["bundle_id"].is_null());
  EXPECT_EQ(j["app_mode"], "unknown");
  EXPECT_EQ(j["access_type"], "acl");
  EXPECT_EQ(j["connection_timeout"], 60);
  EXPECT_TRUE(j["id"].is_string());
  EXPECT_FALSE(j.contains("is_container"));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // nlohmann sorts keys; the wire order is checked on the raw text.
  EXPECT_EQ(keys.size(), 49u);  // 56 less the seven members only expansions fill
  EXPECT_EQ(r.body.rfind("{\"guid\":", 0), 0u) << r.body;
  EXPECT_NE(r.body.find("\"app_role\":\"owner\",\"id\":"), std::string::npos) << r.body;
  auto stored = store::GetAppRecord(*store_, std::stoll(j["id"].get<std::string>()));
  ASSERT_TRUE(stored);
  // The 60 of the body is stored multiplied by 1,000,000,000, yet the reply above shows 60 again,
  // so both conversions are covered.
  EXPECT_EQ(stored->ConnectionTimeout.Int64, 60'000'000'000);
  EXPECT_EQ(stored->PrincipalId, pub_.PrincipalId);
}

TEST_P(CreateContentTest, RefusedBodiesAndSettings) {
  // Each row expects one code. The rows with 121 fail while the body is read: an unknown member, a
  // number for the name and an empty body. The last three are settings a publisher may not use.
  struct Case {
    const store::UserRecord* who;
    std::string body;
    int code;
    std::string error;
  } cases[] = {
      {&viewer_, R"({"name":"x"})", 22, ""},
      {&pub_, R"({"name":"x","app_mode":"hovercraft"})", 121, ""},
      {&pub_, R"({"name":5})", 121, ""},
      {&pub_, "", 121, ""},
      {&pub_, R"({"access_type":"nobody"})", 117, ""},
      {&pub_, R"({"min_processes":5})", 114, ""},
      {&pub_, R"({"max_processes":21})", 113, ""},
      {&pub_, R"({"min_processes":21,"max_processes":20})", 45, ""},
      {&pub_, R"({"max_conns_per_process":0})", 239, ""},
      {&pub_, R"({"load_factor":1.01})", 150, ""},
      {&pub_, R"({"idle_timeout":2592001})", 151, ""},
      {&pub_, R"({"read_timeout":-1})", 151, ""},
      {&pub_, R"({"run_as":"nobody"})", 22, ""},
      {&pub_, R"({"service_account_name":"sa"})", 22, ""},
      {&pub_, R"({"run_as_current_user":true})", 22, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = create(*c.who, c.body);
    EXPECT_EQ(codeOf(r), c.code) << r.body;
  }
  // The error text has to quote the unknown member, so that the caller can tell which one was
  // refused.
  EXPECT_NE(bodyOf(create(pub_, R"({"name":"x","guid":"y"})"))["error"].get<std::string>().find("\"guid\""),
            std::string::npos);
  // None of the refused requests above may leave a row behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM apps"), 0);
  // Boundaries that pass, and run_as given empty is stored as absent.
  Reply ok = create(pub_, R"({"idle_timeout":2592000,"load_factor":0.0,"run_as":"","access_type":"",)"
                          R"("max_processes":20,"min_processes":1})");
  // The accepted values sit right beside refused ones: idle_timeout 2592000 against 2592001, and
  // max_processes 20 against 21. The empty access_type falls back to acl.
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(bodyOf(ok)["run_as"].is_null());
  EXPECT_EQ(bodyOf(ok)["access_type"], "acl");
}

TEST_P(CreateContentTest, NullMembersAreTreatedAsAbsent) {
  // Builds one object with all the members of createMembers set to null; a member added there
  // belongs in this list too. The size test leaves out the comma while the text is still just the
  // opening brace.
  std::string allNull = "{";
  for (const char* key : {"name", "title", "description", "access_type", "connection_timeout", "read_timeout",
                          "init_timeout", "idle_timeout", "max_processes", "min_processes", "max_conns_per_process",
                          "load_factor", "default_r_environment_management", "default_py_environment_management",
                          "run_as", "run_as_current_user", "memory_request", "memory_limit", "cpu_request", "cpu_limit",
                          "amd_gpu_limit", "nvidia_gpu_limit", "service_account_name", "default_image_name",
                          "default_environment_guid", "metrics_collection_enabled", "trace_collection_enabled"}) {
    allNull += std::string(allNull.size() > 1 ? "," : "") + "\"" + key + "\":null";
  }
  allNull += "}";
  Reply absent = create(pub_, "{}");
  Reply nulls = create(pub_, allNull);
  ASSERT_EQ(absent.status, 200) << absent.body;
  ASSERT_EQ(nulls.status, 200) << nulls.body;
  json a = bodyOf(absent), n = bodyOf(nulls);
  // These can differ between two items however they were created, so they are dropped before the
  // rest is compared as a whole.
  for (const char* own : {"guid", "id", "created_time", "last_deployed_time", "content_url", "dashboard_url"}) {
    a.erase(own);
    n.erase(own);
  }
  EXPECT_EQ(n, a);
  EXPECT_EQ(n["name"], "");
  EXPECT_TRUE(n["title"].is_null());
  EXPECT_EQ(n["access_type"], "acl");
  // A null name is no name, so it never collides with another unnamed item.
  EXPECT_EQ(create(pub_, R"({"name":null})").status, 200);
  // The name rules still see a given name, and a given null title is no title.
  EXPECT_EQ(codeOf(create(pub_, R"({"name":"ab","title":null})")), 5);
}

// A name is unique per owner: the second "dup" of pub_ is a conflict with code 26, while other_
// may use the same name and unnamed items may repeat.
TEST_P(CreateContentTest, OneOwnerGetsOneItemOfAName) {
  ASSERT_EQ(create(pub_, R"({"name":"dup"})").status, 200);
  Reply again = create(pub_, R"({"name":"dup"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(codeOf(again), 26);
  EXPECT_EQ(create(other_, R"({"name":"dup"})").status, 200);
  EXPECT_EQ(create(pub_, R"({})").status, 200);
  EXPECT_EQ(create(pub_, R"({})").status, 200);

  // Concurrent creates of one new name: exactly one wins.
  std::vector<int> statuses(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < statuses.size(); i++) {
    // The vector has its full size before the threads start and each thread writes only its own
    // element, so no lock is needed; the joins come before the results are read.
    threads.emplace_back([&, i] { statuses[i] = create(pub_, R"({"name":"race"})").status; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  // One 200 and seven 409s account for all eight requests, so no loser failed in some other way,
  // such as on a database lock.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 7);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM apps WHERE name = 'race'"), 1);
}

HALYARD_INSTANTIATE_BACKENDS(CreateContentTest);

}  // namespace
}  // namespace halyard::api::apps::v1
