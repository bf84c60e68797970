/*
 * Checks the legacy list and removal and the versioned list through HTTP, over the same stored
 * rows. Tests push items straight into the store, sometimes pop one to give it a lease, then call
 * Serve and send requests with Do. Row counts taken from the database confirm what a refused
 * request left in place.
 */
#include "api/queue/queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/router/testing/endpoint_fixture.h"
#include "store/queue.h"
#include "util/nlohmann_json.h"

namespace halyard::api::queue {
namespace {

using json = nlohmann::ordered_json;

// Both generations of the queue API over one stored queue.
class QueueTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    router::testing::EndpointTest::SetUp();
    admin_ = Confirmed("ada", "administrator");
    pub_ = Confirmed("pat", "publisher");
  }
  void Push(const std::string& name, int64_t type, const std::string& payload) {
    ASSERT_TRUE(store::QueuePush(*store_, name, type, store::Bytes{payload}, 100));
  }
  // Acts as the administrator unless another user is passed; path starts after "/__api__", so
  // "/queue" is legacy and "/v1/queue" versioned.
  router::testing::Reply Do(const std::string& method, const std::string& path, const store::UserRecord* as = nullptr) {
    return server_->Do(method, "/__api__" + path, "", {"X-Test-User: " + std::to_string((as ? *as : admin_).Id)});
  }
  std::vector<std::string> Names(const json& results) {
    std::vector<std::string> names;
    for (const auto& r : results) names.push_back(r["name"]);
    return names;
  }

  store::UserRecord admin_, pub_;
};

TEST_P(QueueTest, LegacyListShowsPayloadLeaseAndUnknownTypes) {
  Push("git", 2, "abc");
  // A type number without a name and an empty payload, never popped, so its lease fields stay
  // null.
  Push("default", 9, "");
  auto popped = store::QueuePop(*store_, "git", 1000);
  ASSERT_TRUE(popped);
  Serve();

  auto r = Do("GET", "/queue");
  ASSERT_EQ(r.status, 200) << r.body;
  json items = json::parse(r.body);
  ASSERT_EQ(items.size(), 2u);
  // Picked by queue name, so the test does not depend on the order of the list.
  json git = items[0]["queue"] == "git" ? items[0] : items[1];
  json other = items[0]["queue"] == "git" ? items[1] : items[0];
  // The ordered_json alias keeps members as they arrived; the default json type would sort them
  // and hide a change of order.
  std::vector<std::string> keys;
  for (const auto& [k, v] : git.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "queue", "priority", "type", "item", "permit", "heartbeat",
                                            "hostname", "created_time", "updated_time"}));
  EXPECT_EQ(git["type"], "GitFetch");
  EXPECT_EQ(git["item"], "YWJj");
  EXPECT_EQ(git["permit"], popped->Permit.String);
  EXPECT_TRUE(git["heartbeat"].is_string());
  EXPECT_EQ(other["type"], "Unknown");
  EXPECT_TRUE(other["permit"].is_null());
  EXPECT_TRUE(other["heartbeat"].is_null());
  EXPECT_TRUE(other["hostname"].is_null());

  auto empty = store_->Exec("DELETE FROM queue");
  ASSERT_TRUE(empty);
  // An empty queue must still be an array, not null.
  EXPECT_EQ(Do("GET", "/queue").body, "[]");
}

TEST_P(QueueTest, RemovalRefusesAHeldItemUntilItsPermitIsCleared) {
  Push("git", 2, "abc");
  // Popping gives the item a permit, and that is what makes the removal below fail with 100.
  auto popped = store::QueuePop(*store_, "git", 1000);
  ASSERT_TRUE(popped);
  Serve();
  const std::string path = "/queue/" + std::to_string(popped->Id);

  auto held = Do("DELETE", path);
  EXPECT_EQ(held.status, 400);
  EXPECT_EQ(router::testing::APICodeOf(held), 100);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM queue"), 1);

  // Ends the lease by hand, with no consumer involved; the same request then succeeds.
  ASSERT_TRUE(store_->Exec("UPDATE queue SET permit = NULL"));
  auto removed = Do("DELETE", path);
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.body, "");
  EXPECT_EQ(removed.headers["content-type"], "text/plain; charset=utf-8");
  // Removal is not silently repeatable: once the row is gone, the same id gives 404.
  auto again = Do("DELETE", path);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(router::testing::APICodeOf(again), 4);
  // An id that is not a number is refused with 3, unlike the 4 for a number without a row.
  auto notNumeric = Do("DELETE", "/queue/x1");
  EXPECT_EQ(notNumeric.status, 400);
  EXPECT_EQ(router::testing::APICodeOf(notNumeric), 3);
}

TEST_P(QueueTest, OnlyAdministratorsSeeTheQueue) {
  Push("git", 2, "abc");
  Serve();
  struct Case {
    std::string method, path;
    // What a publisher gets. The legacy list answers as if it did not exist, its 19 being shown as
    // 4, while removal and the versioned list say 403 openly.
    int status, code;
  } cases[] = {
      {"GET", "/queue", 404, 4},
      {"DELETE", "/queue/1", 403, 20},
      {"GET", "/v1/queue", 403, 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = Do(c.method, c.path, &pub_);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(router::testing::APICodeOf(r), c.code);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM queue"), 1);
}

TEST_P(QueueTest, VersionedListPagesTheChosenQueues) {
  Push("default", 1, "a");
  Push("git", 2, "b");
  Push("memberships", 3, "c");
  Push("job-finalizer", 4, "d");
  Push("git", 7, "e");
  Serve();
  struct Case {
    std::string query;
    int status;
    std::vector<std::string> names;
    // Counts the matches before paging. "git,memberships" matches b, c and e, so with page_size=2
    // the first page has two names, the second has one, and total is 3 on both. Page 9 lies past
    // the end and is empty, yet total stays 5.
    int64_t total;
  } cases[] = {
      {"", 200, {"default", "git", "memberships", "job-finalizer", "git"}, 5},
      {"?queue_names=", 200, {"default", "git", "memberships", "job-finalizer", "git"}, 5},
      {"?queue_names=git,memberships", 200, {"git", "memberships", "git"}, 3},
      {"?queue_names=git,git", 200, {"git", "git"}, 2},
      {"?queue_names=git,memberships&page_size=2", 200, {"git", "memberships"}, 3},
      {"?queue_names=git,memberships&page_size=2&page_number=2", 200, {"git"}, 3},
      {"?page_number=9", 200, {}, 5},
      {"?queue_names=git,%20memberships", 400, {}, 0},
      {"?queue_names=Git", 400, {}, 0},
      {"?queue_names=git,", 400, {}, 0},
      {"?page_number=0", 400, {}, 0},
      {"?page_size=0", 400, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Do("GET", "/v1/queue" + c.query);
    ASSERT_EQ(r.status, c.status) << r.body;
    json j = json::parse(r.body);
    // Refusals carry code 25 and have no results to compare.
    if (c.status != 200) {
      EXPECT_EQ(j["code"], 25);
      continue;
    }
    EXPECT_EQ(Names(j["results"]), c.names);
    EXPECT_EQ(j["total"], c.total);
  }

  json all = json::parse(Do("GET", "/v1/queue").body)["results"];
  // Differences from the legacy list: the id is a string, type 7 leaves job_type out altogether,
  // and an item never popped shows the zero time as started_time instead of null.
  EXPECT_TRUE(all[0]["id"].is_string());
  EXPECT_EQ(all[1]["job_type"], "GitFetch");
  EXPECT_FALSE(all[4].contains("job_type")) << all[4];
  EXPECT_EQ(all[0]["started_time"], "0001-01-01T00:00:00Z");
}

HALYARD_INSTANTIATE_BACKENDS(QueueTest);

}  // namespace
}  // namespace halyard::api::queue
