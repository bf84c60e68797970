/*
 * Checks the stored access rules on a real store for each backend parameter. Most tests seed a few
 * rules, run one operation and compare the whole table without regard to order, so rows that
 * wrongly stay or go both show up. The rollback test uses a second store that starts failing at a
 * chosen statement, while the table is read through the healthy one. Two further tests hold a
 * transaction open to show that single-row calls join it and batches refuse it.
 */
#include "store/casbin_policies.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "store/schema.h"
#include "store/table_set.h"
#include "store/testing/backend.h"

namespace halyard::store {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

// The columns not given are empty text, as the table expects of unused values. Rules that need v3
// to v5 are written out in full.
CasbinPolicyRow P(std::string v0, std::string v1, std::string v2) { return {"p", v0, v1, v2, "", "", ""}; }
CasbinPolicyRow G(std::string v0, std::string v1) { return {"g", v0, v1, "", "", "", ""}; }

class CasbinPoliciesTest : public testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    store_ = OpenStore();
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use store_
    // without checking it.
    ASSERT_NE(store_, nullptr);
  }
  std::vector<CasbinPolicyRow> All() { return testing::ValueOf(GetAllCasbinPolicies(*store_)); }
  // Seeding goes through the upsert, so a rule that is already stored does no harm.
  void Seed(const std::vector<CasbinPolicyRow>& rows) {
    for (const auto& r : rows) ASSERT_TRUE(UpsertCasbinPolicy(*store_, r));
  }
  // A store whose statements on casbin_policies fail from the n-th on.
  std::shared_ptr<Store> StoreFailingFrom(int n) {
    // The counter is shared because the callback lives on in the database handle after this
    // function returns.
    auto count = std::make_shared<std::atomic<int>>(0);
    auto db = testing::OpenFaultyDB(options_, Provider(), [count, n](std::string_view q) -> std::optional<Error> {
      // Inserts and deletes with a condition are counted. The unconditional delete of a replace
      // and statements on other tables pass through uncounted.
      if (q.find("INTO casbin_policies") == std::string_view::npos &&
          q.find("DELETE FROM casbin_policies WHERE") == std::string_view::npos) {
        return std::nullopt;
      }
      // With n = 3 the first two counted statements run, and the third and later ones fail.
      if (++*count < n) return std::nullopt;
      return errors::New("injected failure");
    });
    auto exec = configureStore(options_, db, CoreDB);
    EXPECT_TRUE(exec);
    return CreateHalyardDbConn(*exec, options_);
  }
  std::shared_ptr<Store> store_;
};

TEST_P(CasbinPoliciesTest, UpsertKeepsOneRowPerRule) {
  Seed({P("administrator", "users", "create"), G("user:1", "publisher")});
  ASSERT_TRUE(UpsertCasbinPolicy(*store_, P("administrator", "users", "create")));
  // One rule is already stored and one is new: the first is skipped without stopping the second.
  ASSERT_TRUE(UpsertCasbinPolicies(*store_, {G("user:1", "publisher"), G("user:2", "viewer")}));
  EXPECT_THAT(All(), UnorderedElementsAreArray(
                         {P("administrator", "users", "create"), G("user:1", "publisher"), G("user:2", "viewer")}));
}

TEST_P(CasbinPoliciesTest, ReplaceLeavesExactlyTheGivenRules) {
  Seed({P("viewer", "content", "read")});
  ASSERT_TRUE(ReplaceCasbinPolicies(*store_, {P("a", "b", "c"), G("u", "a")}));
  EXPECT_THAT(All(), UnorderedElementsAreArray({P("a", "b", "c"), G("u", "a")}));
  // With no rows to insert, the delete alone runs and the table is left empty.
  ASSERT_TRUE(ReplaceCasbinPolicies(*store_, {}));
  EXPECT_TRUE(All().empty());
}

TEST_P(CasbinPoliciesTest, ReplaceWithADuplicateChangesNothing) {
  Seed({P("viewer", "content", "read")});
  // The old rules are deleted and the first copy is inserted before the second copy fails, so the
  // seed can be there afterwards only through a rollback.
  Status s = ReplaceCasbinPolicies(*store_, {P("a", "b", "c"), P("a", "b", "c")});
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), StartsWith("store: replace casbin policies insert: "));
  // The wrapping keeps the database's own error as a cause, where a caller can still recognise the
  // constraint.
  EXPECT_TRUE(isUniqueConstraintError(s.error().Causes().at(0)));
  EXPECT_THAT(All(), UnorderedElementsAreArray({P("viewer", "content", "read")}));
}

TEST_P(CasbinPoliciesTest, DeleteMatchesAllSevenColumns) {
  // The two rules differ only in v2, so an empty value that acted as a wildcard would delete both.
  Seed({P("r", "o", ""), P("r", "o", "act")});
  ASSERT_TRUE(DeleteCasbinPolicy(*store_, P("r", "o", "")));
  ASSERT_TRUE(DeleteCasbinPolicy(*store_, P("never", "stored", "")));
  EXPECT_THAT(All(), UnorderedElementsAreArray({P("r", "o", "act")}));
  // The second rule is not stored, which neither fails the batch nor undoes the first delete.
  ASSERT_TRUE(DeleteCasbinPolicies(*store_, {P("r", "o", "act"), P("never", "stored", "")}));
  EXPECT_TRUE(All().empty());
}

TEST_P(CasbinPoliciesTest, FilteredDeleteMatchesNonEmptyValuesFromTheFieldIndex) {
  // The last row repeats the first one's values under another type, so it shows whether a filter
  // stays within its type.
  const std::vector<CasbinPolicyRow> seed = {
      {"p", "a", "1", "X", "", "", "z"},
      {"p", "b", "2", "X", "", "", "y"},
      {"p", "c", "3", "Y", "", "", "z"},
      {"g", "a", "1", "X", "", "", "z"},
  };
  struct Case {
    const char* name;
    int fieldIndex;
    std::vector<std::string> values;
    std::vector<CasbinPolicyRow> remaining;
  };
  // The first case tests v2 = "X" and removes rows 0 and 1. The second tests v5 = "z" and removes
  // rows 0 and 2. The third wants "a" and "2" in one row, which no rule has. The fourth removes
  // row 1.
  const std::vector<Case> cases = {
      {"empty value matches anything", 1, {"", "X"}, {seed[2], seed[3]}},
      {"values past v5 are ignored", 5, {"z", "ignored"}, {seed[1], seed[3]}},
      {"all values must match", 0, {"a", "2"}, seed},
      {"several conditions", 0, {"b", "2", "X"}, {seed[0], seed[2], seed[3]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the full seed back, so no case depends on what an earlier one deleted.
    ASSERT_TRUE(ReplaceCasbinPolicies(*store_, seed));
    ASSERT_TRUE(DeleteFilteredCasbinPolicies(*store_, "p", c.fieldIndex, c.values));
    EXPECT_THAT(All(), UnorderedElementsAreArray(c.remaining));
  }
}

TEST_P(CasbinPoliciesTest, FilteredDeleteRefusesAFilterThatWouldEmptyTheType) {
  Seed({P("a", "b", "c"), G("u", "a")});
  struct Case {
    int fieldIndex;
    std::vector<std::string> values;
    std::string message;
  };
  // The last case has two values on purpose: counted from -1, the second would fall on v0, so the
  // index has to be refused before any column is worked out.
  const std::vector<Case> cases = {
      {0, {}, "store: delete filtered casbin policies: filter has no value to match"},
      {1, {"", ""}, "store: delete filtered casbin policies: filter has no value to match"},
      {6, {"a"}, "store: delete filtered casbin policies: field index 6 is outside 0 to 5"},
      {-1, {"a", "b"}, "store: delete filtered casbin policies: field index -1 is outside 0 to 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Status s = DeleteFilteredCasbinPolicies(*store_, "p", c.fieldIndex, c.values);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.message);
  }
  EXPECT_TRUE(errors::Is(DeleteFilteredCasbinPolicies(*store_, "p", 0, {""}).error(), ErrCasbinFilterWithoutValue));
  // One rule of each type was seeded, and both outlast every refused call.
  EXPECT_EQ(All().size(), 2u);
}

TEST_P(CasbinPoliciesTest, SingleRowOperationsJoinTheOpenTransaction) {
  auto tx = testing::ValueOf(store_->BeginTransaction());
  ASSERT_TRUE(UpsertCasbinPolicy(*tx, P("a", "b", "c")));
  // Deletes a rule that is not yet committed, which works only on the same transaction.
  ASSERT_TRUE(DeleteFilteredCasbinPolicies(*tx, "p", 0, {"a"}));
  ASSERT_TRUE(UpsertCasbinPolicy(*tx, G("u", "a")));
  Status rollback = Unexpected(errors::New("roll back"));
  // The failed status makes the completion roll back. The second rule vanishes with it, which it
  // would not if the upsert had committed by itself.
  tx->CompleteTransaction(&rollback);
  EXPECT_TRUE(All().empty());
}

TEST_P(CasbinPoliciesTest, BatchesRefuseToNest) {
  auto tx = testing::ValueOf(store_->BeginTransaction());
  Status s = UpsertCasbinPolicies(*tx, {P("a", "b", "c")});
  ASSERT_FALSE(s);
  // The prefix names the begin step because the batch's callback never ran.
  EXPECT_EQ(s.error().Message(), "store: upsert casbin policies begin tx: nested transactions are not supported.");
  Status done = Ok();
  tx->CompleteTransaction(&done);
}

TEST_P(CasbinPoliciesTest, AFailingRowRollsTheBatchBack) {
  Seed({P("keep", "x", "y"), P("drop1", "x", "y"), P("drop2", "x", "y")});
  const auto before = All();
  // Each batch has three rows, so the third one meets the injected failure after two have
  // succeeded.
  auto upsert = [](Store& s) {
    return UpsertCasbinPolicies(s, {P("n1", "x", "y"), P("n2", "x", "y"), P("n3", "x", "y")});
  };
  auto remove = [](Store& s) {
    return DeleteCasbinPolicies(s, {P("drop1", "x", "y"), P("drop2", "x", "y"), P("keep", "x", "y")});
  };
  struct Case {
    std::function<Status(Store&)> run;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{{upsert, "store: upsert casbin policies insert: injected failure"},
                                         {remove, "store: delete casbin policies: injected failure"}}) {
    SCOPED_TRACE(c.message);
    // Opened anew for each case, so the statement count starts again from zero.
    auto faulty = StoreFailingFrom(3);
    Status s = c.run(*faulty);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.message);
    EXPECT_THAT(All(), UnorderedElementsAreArray(before));
  }
}

HALYARD_INSTANTIATE_BACKENDS(CasbinPoliciesTest);

}  // namespace
}  // namespace halyard::store
