#include "store/ldap_membership.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "api/api_error.h"
#include "store/testing/backend.h"
#include "store/testing/identity_rows_for_test.h"

namespace halyard::store {
namespace {

using namespace std::chrono_literals;

TimePoint At(int minutes) {
  return TimePoint(std::chrono::seconds(1'800'000'000)) + std::chrono::minutes(minutes);
}

LDAPMemberRecord State(int64_t user, std::optional<int> expiresMinute) {
  LDAPMemberRecord r;
  r.UserId = user;
  if (expiresMinute) r.Expiration = NewNullTime(At(*expiresMinute), true);
  return r;
}

class LDAPMembershipTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    store_ = OpenStore();
    ASSERT_NE(store_, nullptr);
  }
  // Runs work in a transaction of its own and commits it.
  void InTx(const std::function<void(Store&)>& work) {
    auto tx = testing::ValueOf(store_->BeginTransaction());
    ASSERT_NE(tx, nullptr);
    work(*tx);
    Status done = Ok();
    tx->CompleteTransaction(&done);
    ASSERT_TRUE(done) << done.error().Message();
  }
  int64_t Rows() {
    int64_t n = -1;
    EXPECT_TRUE(store_->Get(n, "SELECT COUNT(*) FROM ldap_members"));
    return n;
  }
  std::shared_ptr<Store> store_;
};

TEST_P(LDAPMembershipTest, RowOperationsRefuseToRunOutsideATransaction) {
  auto user = testing::InsertUser(*store_, "alice");
  LDAPMemberRecord rec = State(user.Id, 5);
  const std::vector<std::pair<const char*, Status>> cases = {
      {"create", CreateLDAPMemberRecord(*store_, rec)},
      {"get", Status(Unexpected(GetLDAPMemberRecord(*store_, user.Id).error()))},
      {"update", UpdateLDAPMemberRecord(*store_, rec)},
      {"delete", DeleteOrphanLDAPMemberRecord(*store_, rec)},
  };
  for (const auto& [name, got] : cases) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), ErrNotInTransaction));
    EXPECT_EQ(got.error().Message(), "not in a transaction");
  }
  EXPECT_EQ(Rows(), 0);
  EXPECT_EQ(rec.UserId, user.Id);
}

TEST_P(LDAPMembershipTest, AStateRowIsCreatedRefreshedAndDeleted) {
  auto user = testing::InsertUser(*store_, "alice");
  InTx([&](Store& tx) {
    auto missing = GetLDAPMemberRecord(tx, user.Id);
    ASSERT_FALSE(missing);
    const auto* api = api::AsApiError(missing.error());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Code, 4);

    auto created = State(user.Id, 10);
    created.LastHostname = NewNullString("ignored on create", true);
    ASSERT_TRUE(CreateLDAPMemberRecord(tx, created));
    auto got = testing::ValueOf(GetLDAPMemberRecord(tx, user.Id));
    EXPECT_TRUE(got.Expiration.Equal(created.Expiration));
    EXPECT_FALSE(got.NextUpdate.Valid);
    EXPECT_FALSE(got.LastHostname.Valid);
    EXPECT_FALSE(got.LastTiming.Valid);

    got.NextUpdate = NewNullTime(At(20), true);
    got.Expiration = NewNullTime(At(30), true);
    got.LastHostname = NewNullString("node-2", true);
    got.LastTiming = NullInt64{1'500'000'000, true};
    ASSERT_TRUE(UpdateLDAPMemberRecord(tx, got));
    auto refreshed = testing::ValueOf(GetLDAPMemberRecord(tx, user.Id));
    EXPECT_TRUE(refreshed.NextUpdate.Equal(got.NextUpdate));
    EXPECT_TRUE(refreshed.Expiration.Equal(got.Expiration));
    EXPECT_EQ(refreshed.LastHostname, got.LastHostname);
    EXPECT_EQ(refreshed.LastTiming, got.LastTiming);

    ASSERT_TRUE(DeleteOrphanLDAPMemberRecord(tx, refreshed));
    EXPECT_EQ(refreshed.UserId, 0);
    EXPECT_FALSE(refreshed.Expiration.Valid || refreshed.LastHostname.Valid || refreshed.LastTiming.Valid);
    // Nothing left to delete: the record stays as it is.
    auto again = State(user.Id, 1);
    ASSERT_TRUE(DeleteOrphanLDAPMemberRecord(tx, again));
    EXPECT_EQ(again.UserId, user.Id);
  });
  EXPECT_EQ(Rows(), 0);
}

TEST_P(LDAPMembershipTest, ListingHasUnlockedUsersAndOrphansExpiringFirstFirst) {
  auto alice = testing::InsertUser(*store_, "alice", false, "uid=alice,ou=people");
  auto bob = testing::InsertUser(*store_, "bob");
  auto carol = testing::InsertUser(*store_, "carol", true, "uid=carol,ou=people");
  auto dave = testing::InsertUser(*store_, "dave");
  InTx([&](Store& tx) {
    ASSERT_TRUE(CreateLDAPMemberRecord(tx, State(alice.Id, 30)));
    ASSERT_TRUE(CreateLDAPMemberRecord(tx, State(carol.Id, 5)));
    ASSERT_TRUE(CreateLDAPMemberRecord(tx, State(dave.Id, 10)));
  });
  ASSERT_TRUE(store_->Exec(store_->Rebind("DELETE FROM users WHERE id = ?"), dave.Id));

  auto rows = testing::ValueOf(ListLDAPMemberRecordWithOwner(*store_, 0, 1000));
  struct Want {
    int64_t user;
    bool owner, entry, dn;
    std::optional<int> expires;
  };
  const std::vector<Want> want = {
      {bob.Id, true, false, false, std::nullopt},
      {dave.Id, false, true, false, 10},
      {alice.Id, true, true, true, 30},
  };
  ASSERT_EQ(rows.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].Record.UserId, want[i].user);
    EXPECT_EQ(rows[i].HasOwner, want[i].owner);
    EXPECT_EQ(rows[i].HasEntry, want[i].entry);
    EXPECT_EQ(rows[i].HasDN, want[i].dn);
    EXPECT_EQ(rows[i].Record.Expiration.Valid, want[i].expires.has_value());
    if (want[i].expires) {
      EXPECT_EQ(rows[i].Record.Expiration.Time, At(*want[i].expires));
    }
    EXPECT_FALSE(rows[i].Record.NextUpdate.Valid);
  }

  // The orphan's row goes with the updater's delete.
  InTx([&](Store& tx) {
    auto orphan = rows[1].Record;
    ASSERT_TRUE(DeleteOrphanLDAPMemberRecord(tx, orphan));
    EXPECT_EQ(orphan.UserId, 0);
  });
  EXPECT_EQ(testing::ValueOf(ListLDAPMemberRecordWithOwner(*store_, 0, 1000)).size(), 2u);
}

TEST_P(LDAPMembershipTest, PagesFollowOneAnother) {
  for (int i = 0; i < 5; i++) testing::InsertUser(*store_, "user" + std::to_string(i));
  auto all = testing::ValueOf(ListLDAPMemberRecordWithOwner(*store_, 0, 1000));
  ASSERT_EQ(all.size(), 5u);
  std::vector<int64_t> paged;
  for (int64_t page = 0; page < 4; page++) {
    auto rows = testing::ValueOf(ListLDAPMemberRecordWithOwner(*store_, page, 2));
    EXPECT_EQ(rows.size(), page < 2 ? 2u : page == 2 ? 1u : 0u);
    for (const auto& r : rows) paged.push_back(r.Record.UserId);
  }
  std::vector<int64_t> whole;
  for (const auto& r : all) whole.push_back(r.Record.UserId);
  EXPECT_EQ(paged, whole);
}

// Two nodes refreshing the same user: the second waits for the first
// node's transaction and then sees its refresh.
TEST_P(LDAPMembershipTest, ReadingTheStateHoldsOffOtherTransactions) {
  auto user = testing::InsertUser(*store_, "alice");
  InTx([&](Store& tx) { ASSERT_TRUE(CreateLDAPMemberRecord(tx, State(user.Id, 1))); });
  auto other = OpenStore();
  ASSERT_NE(other, nullptr);

  auto first = testing::ValueOf(store_->BeginTransaction());
  auto rec = testing::ValueOf(GetLDAPMemberRecord(*first, user.Id));
  auto second = std::async(std::launch::async, [&]() -> Result<LDAPMemberRecord> {
    HY_TRY_ASSIGN(auto tx, other->BeginTransaction());
    auto got = GetLDAPMemberRecord(*tx, user.Id);
    Status done = got ? Ok() : Status(Unexpected(got.error()));
    tx->CompleteTransaction(&done);
    return got;
  });
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  rec.LastHostname = NewNullString("node-1", true);
  ASSERT_TRUE(UpdateLDAPMemberRecord(*first, rec));
  Status done = Ok();
  first->CompleteTransaction(&done);
  ASSERT_TRUE(done);
  auto seen = second.get();
  ASSERT_TRUE(seen) << seen.error().Message();
  EXPECT_EQ(seen->LastHostname.String, "node-1");
}

HALYARD_INSTANTIATE_BACKENDS(LDAPMembershipTest);

}  // namespace
}  // namespace halyard::store
