/*
 * Checks the audit log listing, the catalogue of actions and the search over one shared set of
 * entries. The fixture inserts thirty entries that alternate between an administrator and the
 * system, then records the total and the oldest id, because the log already holds entries made
 * while the fixture was set up. Expected counts and first rows are derived from these values.
 */
#include "api/auditlogs/auditlogs.h"

#include <gtest/gtest.h>

#include "api/router/testing/endpoint_fixture.h"
#include "store/audit.h"
#include "util/nlohmann_json.h"

namespace halyard::api::auditlogs {
namespace {

class AuditLogsTest : public router::testing::EndpointTest {
 protected:
  void SetUp() override {
    EndpointTest::SetUp();
    admin_ = Confirmed("ada", "administrator");
    publisher_ = Confirmed("pat", "publisher");
    // Entries of the store's own making come first; the test's follow.
    for (int i = 0; i < 30; i++) {
      // Even entries are by ada with the action add_user, odd ones by the system with user id 0,
      // no GUID and activate_bundle. That makes 15 of each, and the last one, entry 29, belongs to
      // the system.
      store::ActionEntry e;
      e.Time = std::chrono::system_clock::now();
      e.UserId = i % 2 == 0 ? admin_.Id : 0;
      e.UserGuid = i % 2 == 0 ? store::NullGUID{admin_.Guid, true} : store::NullGUID{};
      e.UserDescription = i % 2 == 0 ? "ada" : "the system";
      e.Action = i % 2 == 0 ? "add_user" : "activate_bundle";
      e.EventDescription = "entry " + std::to_string(i);
      ASSERT_TRUE(store::InsertAuditEntry(*store_, e, {}));
      // The insert fills in the id, so ids_.back() is the newest entry in the log.
      ids_.push_back(e.Id);
    }
    // Read after the last insert and before any request, with a limit far above the number of
    // entries, so that total_ counts them all. The oldest id comes from here because ids_ starts
    // only with the test's own entries.
    auto all = store::GetAuditLogs(*store_, store::GetAuditLogsParams{.Limit = 10000, .AscOrder = true});
    ASSERT_TRUE(all);
    total_ = static_cast<int64_t>(all->size());
    oldest_ = all->front().Id;
    Serve();
  }

  // A null caller sends no user header, which makes the request anonymous.
  router::testing::Reply get(const store::UserRecord* caller, const std::string& path) {
    std::vector<std::string> headers;
    if (caller) headers.push_back("X-Test-User: " + std::to_string(caller->Id));
    return server_->Do("GET", "/__api__/v1" + path, "", headers);
  }
  nlohmann::json json(const store::UserRecord* caller, const std::string& path) {
    auto r = get(caller, path);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return nlohmann::json::parse(r.body, nullptr, false);
  }

  store::UserRecord admin_, publisher_;
  std::vector<int64_t> ids_;
  int64_t total_ = 0;
  int64_t oldest_ = 0;
};

TEST_P(AuditLogsTest, OnlyAdministratorsReadTheAuditLog) {
  for (const std::string path : {"/audit_logs", "/audit/actions", "/search/auditlogs"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(get(&admin_, path).status, 200);
    auto refused = get(&publisher_, path);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(nlohmann::json::parse(refused.body)["code"], 22);
    auto anonymous = get(nullptr, path);
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(nlohmann::json::parse(anonymous.body)["code"], 24);
  }
}

// total_ is at least 30, so the default page is a full 20. A limit of 1000 is cut to 500, and the
// page then holds whichever is smaller, 500 or total_.
TEST_P(AuditLogsTest, TheLimitIsClampedAndTheFirstPageLinksOnlyForward) {
  struct {
    std::string query;
    int64_t count;
  } cases[] = {{"", 20}, {"?limit=0", 1}, {"?limit=-5", 1}, {"?limit=7", 7}, {"?limit=1000", std::min<int64_t>(total_, 500)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(json(&admin_, "/audit_logs" + c.query)["results"].size(), static_cast<size_t>(c.count));
  }
  auto page = json(&admin_, "/audit_logs?limit=2");
  const auto& paging = page["paging"];
  EXPECT_TRUE(paging["first"].is_null());
  EXPECT_TRUE(paging["previous"].is_null());
  EXPECT_TRUE(paging["cursors"]["previous"].is_null());
  // The cursor is taken from the reply itself, so the expected link does not depend on actual ids.
  // The parameters must appear in exactly this order, as the links are compared as text.
  const std::string next = paging["cursors"]["next"].get<std::string>();
  EXPECT_EQ(paging["next"], server_->base() + "/__api__/v1/audit_logs?ascOrder=true&limit=2&next=" + next);
  EXPECT_EQ(paging["last"], server_->base() + "/__api__/v1/audit_logs?ascOrder=true&last=true&limit=2");
  // Oldest first by default.
  EXPECT_LT(std::stoll(page["results"][0]["id"].get<std::string>()), std::stoll(page["results"][1]["id"].get<std::string>()));

  auto back = json(&admin_, "/audit_logs?ascOrder=false&limit=3");
  // In descending order the first row is entry 29, from the system with user 0 and no GUID, and
  // the second is entry 28, by ada.
  EXPECT_EQ(back["results"][0]["id"], std::to_string(ids_.back()));
  EXPECT_EQ(back["results"][0]["user_id"], "0");
  EXPECT_TRUE(back["results"][0]["user_guid"].is_null());
  EXPECT_EQ(back["results"][1]["user_guid"], admin_.Guid.String());
  EXPECT_EQ(back["results"][1]["action"], "add_user");
  EXPECT_EQ(back["paging"]["next"], server_->base() + "/__api__/v1/audit_logs?ascOrder=false&limit=3&next=" +
                                        back["paging"]["cursors"]["next"].get<std::string>());
}

// These refusals are plain errors rather than API errors, so the reply has an empty body and no
// code to compare.
TEST_P(AuditLogsTest, ConflictingCursorsAreRefused) {
  for (const std::string query : {"?first=true&next=7", "?last=true&first=true", "?last=true&previous=3",
                                  "?first=true&previous=3"}) {
    SCOPED_TRACE(query);
    auto r = get(&admin_, "/audit_logs" + query);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "");
  }
}

TEST_P(AuditLogsTest, TheCatalogueLeavesOutUndocumentedActionsInNameOrder) {
  auto actions = json(&admin_, "/audit/actions");
  ASSERT_TRUE(actions.is_array());
  ASSERT_FALSE(actions.empty());
  // Starts empty, which sorts before any name. The strict comparison also rules out the same
  // action appearing twice.
  std::string previous;
  for (const auto& a : actions) {
    EXPECT_NE(a["description"], "NoDoc");
    EXPECT_LT(previous, a["action"].get<std::string>());
    previous = a["action"].get<std::string>();
  }
}

// Unlike the listing, which clamps its limit, the search refuses a page size of 0 or 501. The
// order is case-sensitive: "asc" works and "ASC" is refused.
TEST_P(AuditLogsTest, TheSearchPagesInTheOrderAskedAndCountsEveryMatch) {
  struct {
    std::string query;
    int code;
  } refused[] = {{"?order=ASC", 25}, {"?order=up", 25}, {"?page_size=0", 25}, {"?page_number=0", 25},
                 {"?page_size=501", 25}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.query);
    auto r = get(&admin_, "/search/auditlogs" + c.query);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(nlohmann::json::parse(r.body)["code"], c.code);
  }
  auto all = json(&admin_, "/search/auditlogs?page_size=5");
  // The total counts all matches, not just the five on the page. With no order given the newest
  // entry comes first, the opposite of the listing's default.
  EXPECT_EQ(all["total"], total_);
  EXPECT_EQ(all["results"].size(), 5u);
  EXPECT_EQ(all["results"][0]["id"], std::to_string(ids_.back()));
  auto oldest = json(&admin_, "/search/auditlogs?page_size=5&order=asc");
  EXPECT_EQ(oldest["results"][0]["id"], std::to_string(oldest_));
  // The odd numbers from 0 to 29 give 15 matches, and a page size of 500 fits them all on one
  // page.
  auto system = json(&admin_, "/search/auditlogs?q=action:activate_bundle&page_size=500");
  EXPECT_EQ(system["total"], 15);
  EXPECT_EQ(system["results"].size(), 15u);
}

HALYARD_INSTANTIATE_BACKENDS(AuditLogsTest);

}  // namespace
}  // namespace halyard::api::auditlogs
