/*
 * Tests the documentation endpoints over HTTP and then checks the database, so a reply and its
 * lasting effect are compared. Requests name their user in a header built by As, Post and Body
 * shorten the saves, and Audits counts the log entries of one action. The cases cover the life of
 * the document from absent to deleted, the limits of the body, and saves made at the same time.
 */
#include "api/system/documentation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/router/testing/endpoint_fixture.h"
#include "util/nlohmann_json.h"
#include "util/timefmt.h"

namespace halyard::api::system {
namespace {

using json = nlohmann::ordered_json;

class DocumentationTest : public router::testing::EndpointTest {
 protected:
  static std::vector<std::string> As(const store::UserRecord& u) { return {"X-Test-User: " + std::to_string(u.Id)}; }
  router::testing::Reply Post(const std::string& body, const store::UserRecord& as) {
    return server_->Do("POST", "/__api__/v1/system/documentation", body, As(as));
  }
  static std::string Body(const std::string& content) { return json({{"content", content}}).dump(); }
  // The action goes straight into the SQL text, so pass fixed names only.
  int64_t Audits(const std::string& action) {
    return Count("SELECT COUNT(*) FROM audit_logs WHERE action = '" + action + "'");
  }
};

// The steps build on each other: reading finds nothing, two saves leave the second text, the
// viewer's attempts are refused, and a delete brings back the 404 of the start.
TEST_P(DocumentationTest, AdministratorsSetAndDeleteTheOneDocumentEveryoneReads) {
  store::UserRecord ada = Confirmed("ada", "administrator");
  store::UserRecord vic = Confirmed("vic", "viewer");
  Serve();
  const std::string path = "/__api__/v1/system/documentation";

  auto none = server_->Do("GET", path, "", As(vic));
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(json::parse(none.body)["code"], 4);

  // The body's time is accepted and replaced by the time of storing.
  auto set = Post(R"({"content":"Read me first.","created_time":"2001-02-03T04:05:06Z"})", ada);
  EXPECT_EQ(set.status, 204);
  EXPECT_EQ(set.body, "");
  EXPECT_EQ(set.headers["content-type"], "text/plain; charset=utf-8");
  ASSERT_EQ(Post(Body("Second text."), ada).status, 204);
  auto got = server_->Do("GET", path, "", As(vic));
  ASSERT_EQ(got.status, 200) << got.body;
  json doc = json::parse(got.body);
  EXPECT_EQ(doc["content"], "Second text.");
  auto stored = util::ParseTime(util::kRFC3339, doc["created_time"].get<std::string>());
  ASSERT_TRUE(stored) << got.body;
  // The store sets the time itself, so the test can only ask for one close to now; a minute leaves
  // room for slow runs.
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *stored), std::chrono::minutes(1)) << got.body;
  // The second save replaced the first and did not add a row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM custom_documentation"), 1);

  for (const std::string method : {"POST", "DELETE"}) {
    SCOPED_TRACE(method);
    auto refused = server_->Do(method, path, Body("viewer text"), As(vic));
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(json::parse(refused.body)["code"], 22);
  }
  auto deleted = server_->Do("DELETE", path, "", As(ada));
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.headers["content-type"], "text/plain; charset=utf-8");
  auto again = server_->Do("DELETE", path, "", As(ada));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(json::parse(again.body)["code"], 17);
  EXPECT_EQ(server_->Do("GET", path, "", As(vic)).status, 404);
  // Two saves and one delete succeeded. The viewer's refused requests and the second delete, which
  // found nothing, must not add entries.
  EXPECT_EQ(Audits("set_custom_documentation"), 2);
  EXPECT_EQ(Audits("delete_custom_documentation"), 1);
  EXPECT_EQ(server_->Do("GET", path).status, 401);
}

TEST_P(DocumentationTest, TheLimitCountsUTF8BytesAndTheBodyIsStrict) {
  store::UserRecord ada = Confirmed("ada", "administrator");
  Serve();
  std::string twoByte;
  // Each turn adds one character of two bytes, so 250,001 characters make 500,002 bytes: about
  // half the limit if characters were counted, but two over it in bytes.
  for (int i = 0; i < 250'001; i++) twoByte += "\xc3\xa9";
  struct Case {
    std::string name;
    std::string body;
    int status;
    int code;
  } cases[] = {
      {"exactly the limit", Body(std::string(500'000, 'a')), 204, 0},
      {"one byte over", Body(std::string(500'001, 'a')), 400, 255},
      {"few characters, too many bytes", Body(twoByte), 400, 255},
      {"empty text", Body(""), 204, 0},
      {"unknown member", R"({"content":"x","title":"t"})", 400, 121},
      {"content not a text", R"({"content":5})", 400, 121},
      {"time not a time", R"({"content":"x","created_time":"yesterday"})", 400, 121},
      {"not JSON", "content=x", 400, 121},
  };
  // Counts the saves that succeeded so far. Comparing it with the audit entries after each case
  // shows that a refused body leaves none; the table ends with two, from the text at the limit and
  // the empty one.
  int64_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Post(c.body, ada);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
    if (c.code != 0) {
      EXPECT_EQ(json::parse(r.body)["code"], c.code);
    } else {
      stored++;
    }
    EXPECT_EQ(Audits("set_custom_documentation"), stored);
  }
  // The last stored text was the empty one.
  auto got = server_->Do("GET", "/__api__/v1/system/documentation", "", As(ada));
  EXPECT_EQ(json::parse(got.body)["content"], "");
}

TEST_P(DocumentationTest, ConcurrentSavesLeaveOneDocument) {
  store::UserRecord ada = Confirmed("ada", "administrator");
  Serve();
  std::vector<std::thread> writers;
  // Sized before the threads start, so the elements never move and each thread writes only its
  // own, which needs no lock.
  std::vector<int> statuses(8);
  for (size_t i = 0; i < statuses.size(); i++) {
    // The index is captured by value because the loop changes it while the threads run.
    writers.emplace_back([&, i] { statuses[i] = Post(Body("text " + std::to_string(i)), ada).status; });
  }
  // All threads must have ended before their statuses are read.
  for (auto& w : writers) w.join();
  for (int s : statuses) EXPECT_EQ(s, 204);
  // Any of the eight texts may be the one that stays; only the single row is certain.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM custom_documentation"), 1);
}

HALYARD_INSTANTIATE_BACKENDS(DocumentationTest);

}  // namespace
}  // namespace halyard::api::system
