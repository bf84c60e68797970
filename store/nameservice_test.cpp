/*
 * Runs the name-service functions against a store opened by the backend fixture, for each
 * instantiated backend. Setup installs a source that returns 999, while accounts are stored with
 * gid 500 unless a test passes another, so the gid in a result tells whether it came from the
 * source or from the row. Failures are checked by error identity where the store has a named error
 * and by message otherwise.
 */
#include "store/nameservice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/errors.h"
#include "store/testing/backend.h"
#include "store/testing/identity_rows_for_test.h"

namespace halyard::store {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Inserts alice and bob before each test, because an account needs an existing user; neither has
// an account until the test creates one.
class NameserviceTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    store_ = OpenStore();
    // A fatal assertion leaves SetUp here, so the inserts below do not dereference a null store.
    ASSERT_NE(store_, nullptr);
    SetSharedRunAsGroupIdSource([] { return 999u; });
    alice_ = testing::InsertUser(*store_, "alice");
    bob_ = testing::InsertUser(*store_, "bob");
  }
  void TearDown() override {
    // The source is global to the process and would otherwise stay installed for whatever test
    // runs next.
    SetSharedRunAsGroupIdSource(nullptr);
    BackendTest::TearDown();
  }
  NSSPosixUser Account(const testing::RowKey& user, uint32_t uid, std::string name, uint32_t gid = 500) {
    return NSSPosixUser{user.Id, uid, gid, std::move(name)};
  }
  std::shared_ptr<Store> store_;
  testing::RowKey alice_, bob_;
};

TEST_P(NameserviceTest, LookupsReportTheSharedGroupButTheUserIdReadsTheRow) {
  auto a = Account(alice_, 1001, "alice-1001");
  ASSERT_TRUE(CreateNSSPosixUser(*store_, a));
  // The account is filled from the stored row, so this also shows that creating keeps gid 500 and
  // does not put in the shared 999.
  EXPECT_EQ(a, Account(alice_, 1001, "alice-1001"));
  const auto shared = Account(alice_, 1001, "alice-1001", 999);
  EXPECT_EQ(testing::ValueOf(GetNSSPosixUserByName(*store_, "alice-1001")), shared);
  EXPECT_EQ(testing::ValueOf(GetNSSPosixUserByUID(*store_, 1001)), shared);
  EXPECT_THAT(testing::ValueOf(GetAllNSSPosixUsers(*store_)), ElementsAre(shared));
  EXPECT_EQ(testing::ValueOf(GetNSSPosixUserByUserID(*store_, alice_.Id)).Gid, 500u);

  struct Case {
    const char* name;
    Result<NSSPosixUser> got;
  };
  // Each lookup misses in its own way: the name differs only in case, so matching must be
  // case-sensitive; uid 1002 was not stored; and bob exists as a user but has no account.
  for (auto& c : std::vector<Case>{{"name", GetNSSPosixUserByName(*store_, "ALICE-1001")},
                                   {"uid", GetNSSPosixUserByUID(*store_, 1002)},
                                   {"user id", GetNSSPosixUserByUserID(*store_, bob_.Id)}}) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_TRUE(errors::Is(c.got.error(), ErrorNotFound));
  }
}

TEST_P(NameserviceTest, AnAccountIsReplacedInPlaceAndConflictsAreReported) {
  auto a = Account(alice_, 1001, "alice-1001");
  ASSERT_TRUE(CreateNSSPosixUser(*store_, a));
  // Same user, so the second create updates the row from 1001, alice-1001, 500 to 2002,
  // alice-2002, 600.
  auto moved = Account(alice_, 2002, "alice-2002", 600);
  ASSERT_TRUE(CreateNSSPosixUser(*store_, moved));
  // Read by user id because the other lookups would report 999 and hide whether the gid became
  // 600.
  EXPECT_EQ(testing::ValueOf(GetNSSPosixUserByUserID(*store_, alice_.Id)), Account(alice_, 2002, "alice-2002", 600));

  struct Case {
    const char* name;
    NSSPosixUser account;
    const Error* want;
    std::string message;
  };
  // The first two cases each reuse just one of alice's values, so uid and name are shown to be
  // unique separately. The ghost's user id is the sum of both inserted ids plus 100, which lies
  // beyond either of them.
  const std::vector<Case> cases = {
      {"uid of another user", Account(bob_, 2002, "bob-2002"), &ErrorUniqueConstraint, ""},
      {"name of another user", Account(bob_, 3003, "alice-2002"), &ErrorUniqueConstraint, ""},
      {"no such user", NSSPosixUser{alice_.Id + bob_.Id + 100, 4004, 500, "ghost"}, &ErrorForeignKeyConstraint, ""},
      {"empty name", Account(bob_, 5005, ""), nullptr, "name cannot be empty"},
  };
  // Copied because CreateNSSPosixUser takes a mutable account and the table is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    Status s = CreateNSSPosixUser(*store_, c.account);
    ASSERT_FALSE(s);
    // A null want marks an error without a named constant, which is compared by its text.
    if (c.want) {
      EXPECT_TRUE(errors::Is(s.error(), *c.want)) << s.error().Message();
    } else {
      EXPECT_EQ(s.error().Message(), c.message);
    }
  }
  // Only alice's account is left, so none of the failed creates stored a row.
  EXPECT_EQ(testing::ValueOf(GetAllNSSPosixUsers(*store_)).size(), 1u);
}

TEST_P(NameserviceTest, SupplementaryGroupsAreTheAccountsGroupsWithAGidByGid) {
  auto a = Account(alice_, 1001, "alice-1001");
  auto b = Account(bob_, 1002, "bob-1002");
  ASSERT_TRUE(CreateNSSPosixUser(*store_, a));
  ASSERT_TRUE(CreateNSSPosixUser(*store_, b));
  // Inserted before the lower gid, so getting low first proves the sort by gid and not insertion
  // order. The group plain has no gid and must drop out, and others belongs to bob alone.
  auto high = testing::InsertGroup(*store_, "high", 3000);
  auto low = testing::InsertGroup(*store_, "low", 2000);
  auto plain = testing::InsertGroup(*store_, "plain");
  auto others = testing::InsertGroup(*store_, "others", 4000);
  for (const auto& g : {high, low, plain}) testing::AddMember(*store_, g, alice_);
  testing::AddMember(*store_, others, bob_);

  EXPECT_THAT(testing::ValueOf(GetNSSSupplementaryGroups(*store_, "alice-1001")),
              ElementsAre(NSSSupplementaryGroup{"low", 2000}, NSSSupplementaryGroup{"high", 3000}));
  EXPECT_THAT(testing::ValueOf(GetNSSSupplementaryGroups(*store_, "bob-1002")),
              ElementsAre(NSSSupplementaryGroup{"others", 4000}));
  auto unknown = GetNSSSupplementaryGroups(*store_, "carol");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(errors::Is(unknown.error(), ErrorNotFound));

  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(testing::ValueOf(GetNSSGroupByGid(*store_, 3000)), (NSSSupplementaryGroup{"high", 3000}));
  EXPECT_TRUE(errors::Is(GetNSSGroupByGid(*store_, 1234).error(), ErrorNotFound));
}

TEST_P(NameserviceTest, UserWithoutGroupsHasNoSupplementaryGroups) {
  auto a = Account(alice_, 1001, "alice-1001");
  ASSERT_TRUE(CreateNSSPosixUser(*store_, a));
  // An account without memberships succeeds with an empty list, unlike an unknown name, which is
  // an error.
  auto groups = GetNSSSupplementaryGroups(*store_, "alice-1001");
  ASSERT_TRUE(groups);
  EXPECT_TRUE(groups->empty());
}

TEST_P(NameserviceTest, LookupsFailWithoutASharedGroupSource) {
  auto a = Account(alice_, 1001, "alice-1001");
  ASSERT_TRUE(CreateNSSPosixUser(*store_, a));
  // Cleared only after the account exists, so the failure below comes from the missing gid and not
  // from a missing row.
  SetSharedRunAsGroupIdSource(nullptr);
  auto got = GetNSSPosixUserByName(*store_, "alice-1001");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "no shared run-as group id is available");
  // This lookup returns the row's own gid and does not ask the source, so it still succeeds.
  EXPECT_TRUE(GetNSSPosixUserByUserID(*store_, alice_.Id));
}

TEST_P(NameserviceTest, RemovingTheUserRemovesItsAccount) {
  auto a = Account(alice_, 1001, "alice-1001");
  ASSERT_TRUE(CreateNSSPosixUser(*store_, a));
  // Nothing here deletes from nss_passwd, so the empty listing shows that the database drops the
  // account together with its user.
  ASSERT_TRUE(store_->Exec(store_->Rebind("DELETE FROM users WHERE id = ?"), alice_.Id));
  EXPECT_TRUE(testing::ValueOf(GetAllNSSPosixUsers(*store_)).empty());
}

HALYARD_INSTANTIATE_BACKENDS(NameserviceTest);

}  // namespace
}  // namespace halyard::store
