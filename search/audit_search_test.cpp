/*
 * Tests the audit log search of the engine against each instantiated store backend. SetUp writes
 * five entries with chosen times, users and texts, and Actions turns a query into the list of
 * matching actions, which the tests compare in order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "search/engine.h"
#include "store/guid.h"
#include "store/testing/backend.h"
#include "util/timefmt.h"

namespace halyard::search {
namespace {

class AuditSearchTest : public store::testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    store_ = OpenStore();
    ASSERT_NE(store_, nullptr);
    // Shared by both entries of user 7, so a user_guid filter has two to find. The other entries
    // get fresh ids or none.
    guid7_ = store::NewGUID();
    // Entry ids follow their times.
    Add("2023-12-31T21:00:00Z", 7, guid7_, "alice", "add_user", "added bob");
    Add("2023-12-31T23:00:00Z", 12, store::NewGUID(), "carol", "add_token", "alice made a token");
    Add("2024-01-15T10:00:00Z", 7, guid7_, "alice", "update_app", "50% done");
    Add("2024-01-31T23:59:59Z", 0, store::GUID{}, "system", "Remove_App", "removed 500 items");
    Add("2024-02-01T00:00:00Z", 12, store::NewGUID(), "carol", "user:alice", "renamed");
    engine_ = New(store_);
  }
  void Add(const std::string& time, int64_t user, const store::GUID& guid, const std::string& who,
           const std::string& action, const std::string& desc) {
    auto t = util::ParseTime(util::kRFC3339, time);
    ASSERT_TRUE(t);
    store::NullGUID g;
    // An empty id leaves g as constructed, which stands for no value in the column.
    if (!store::IsEmptyGuid(guid)) g = store::NullGUIDFromGUID(guid);
    auto r = store_->Exec(store_->Rebind("INSERT INTO audit_logs (time, user_id, user_guid, user_desc, action, "
                                         "event_desc) VALUES (?, ?, ?, ?, ?, ?)"),
                          *t, user, g, who, action, desc);
    ASSERT_TRUE(r) << r.error().Message();
  }
  // The actions found, in result order.
  std::vector<std::string> Actions(const std::string& query, int order = 0) {
    Options o;
    o.Order = order;
    auto r = engine_->AuditLogs(query, o);
    if (!r) {
      ADD_FAILURE() << r.error().Message();
      return {};
    }
    std::vector<std::string> out;
    for (const auto& e : r->Records) out.push_back(e.Action);
    // Holds only while the matches fit on one page, as these five entries do.
    EXPECT_EQ(r->Total, static_cast<int64_t>(out.size()));
    return out;
  }
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<Engine> engine_;
  store::GUID guid7_;
};

TEST_P(AuditSearchTest, KeywordsAndFiltersSelectEntriesNewestFirst) {
  const std::vector<std::string> all = {"user:alice", "Remove_App", "update_app", "add_token", "add_user"};
  // Both time bounds are inclusive: Remove_App lies exactly on the "to" limit and is found. A
  // negated "from" keeps what is earlier: 00:00 at +02:00 is 22:00 UTC, so add_user at 21:00 stays
  // and add_token at 23:00 does not. Filters with unusable values, such as user_id:abc or a date
  // without a time, are ignored and return everything. Of two user_id filters the first counts. In
  // "50%" the percent sign is literal, so "removed 500 items" does not match.
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"", all},
      {"alice -token", {"user:alice", "update_app", "add_user"}},
      {"ALICE", {"user:alice", "update_app", "add_token", "add_user"}},
      {"50%", {"update_app"}},
      {"user:alice", {"user:alice"}},
      {"user_id:12,7", {"user:alice", "update_app", "add_token", "add_user"}},
      {"-user_id:7", {"user:alice", "Remove_App", "add_token"}},
      {"user_id:abc", all},
      {"user_id:-3", all},
      {"user_id:0 user_id:7", {"Remove_App"}},
      {"user_guid:" + guid7_.String(), {"update_app", "add_user"}},
      {"user_guid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", all},
      {"action:ADD_USER,remove_app", {"Remove_App", "add_user"}},
      {"-action:add_user", {"user:alice", "Remove_App", "update_app", "add_token"}},
      {"from:2024-01-01T00:00:00Z to:2024-01-31T23:59:59Z", {"Remove_App", "update_app"}},
      {"from:2024-01-01", all},
      {"from:\"2024-01-01T00:00:00Z,2024-02-01T00:00:00Z\"", all},
      {"-from:2024-01-01T00:00:00+02:00", {"add_user"}},
      {"-to:2024-01-31T23:59:59.5Z", {"user:alice"}},
      {"'; DROP TABLE audit_logs; --", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Actions(c.query), c.want);
  }
  std::vector<std::string> oldest = all;
  std::reverse(oldest.begin(), oldest.end());
  // Order 2 lists the oldest first, the exact reverse of the default.
  EXPECT_EQ(Actions("", 2), oldest);
}

TEST_P(AuditSearchTest, SortIsRefusedAndPagesKeepTheTotal) {
  Options o;
  o.Sort = "time";
  auto refused = engine_->AuditLogs("", o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "sort option is not supported for audit logs");
  // Options is reused, so the refused sort has to be cleared before paging can be tested.
  o.Sort.clear();
  o.PageNumber = 2;
  o.PageSize = 2;
  auto page = store::testing::ValueOf(engine_->AuditLogs("", o));
  EXPECT_EQ(page.Total, 5);
  // Pages count from 1: with two per page, page 2 holds the third and fourth newest, update_app
  // and add_token.
  ASSERT_EQ(page.Records.size(), 2u);
  EXPECT_EQ(page.Records[0].Action, "update_app");
  // Five entries fill three pages, so page 4 lies past the end. It is empty but no error, and
  // Total still counts all matches.
  o.PageNumber = 4;
  page = store::testing::ValueOf(engine_->AuditLogs("", o));
  EXPECT_EQ(page.Total, 5);
  EXPECT_TRUE(page.Records.empty());
}

HALYARD_INSTANTIATE_BACKENDS(AuditSearchTest);

}  // namespace
}  // namespace halyard::search
