/*
 * Runs cursor and offset paging against a ten-row table on the instantiated backends. The cursor
 * tests share one helper that builds the clause, selects, puts the rows in the requested order and
 * derives the neighbouring cursors from the first and last ids, so a page and its cursors are
 * checked together. Parameter checks at the end need no database and stand outside the fixture.
 */
#include "store/paging/paging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "store/testing/backend.h"

namespace halyard::store::paging {
namespace {

struct Item {
  int64_t Id = 0;
  std::string Kind;
  static constexpr auto Fields() {
    return std::tuple{util::Column("Id", &Item::Id, "id"), util::Column("Kind", &Item::Kind, "kind")};
  }
};

class PagingTest : public store::testing::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    exec_ = OpenExecutor();
    ASSERT_NE(exec_, nullptr);
    ASSERT_TRUE(exec_->ExecScript("CREATE TABLE items (id INTEGER PRIMARY KEY, kind TEXT)"));
    // Ids run from 1 to 10 without a gap and kind follows parity, so "odd" is exactly 1, 3, 5, 7,
    // 9. The expected pages below rest on both facts.
    for (int i = 1; i <= 10; i++) {
      ASSERT_TRUE(exec_->Exec(exec_->Rebind("INSERT INTO items VALUES (?, ?)"), i, i % 2 ? "odd" : "even"));
    }
  }

  // A cursor-paged read as the audit log does it.
  Result<std::pair<std::vector<int64_t>, Cursors>> Page(const Params& p, const FilterBuilderFunction& builder) {
    HY_TRY_ASSIGN(auto built, BuildClauseWithFilter(p, builder));
    std::vector<Item> rows;
    HY_TRY(built.clause.ExecuteSelect(*exec_, "SELECT * FROM items", rows));
    // Must come before the ids are collected, since the first and last of them become the page's
    // edges: "asc last" has to hand over 8 and 10, not 10 and 8.
    if (built.reverseResults) std::reverse(rows.begin(), rows.end());
    std::vector<int64_t> ids;
    for (const auto& r : rows) ids.push_back(r.Id);
    // An empty page has no edge ids, and front() or back() on it would be undefined.
    if (ids.empty()) return std::pair{ids, Cursors{}};
    // Gets the same params and builder as the page itself, so that a neighbour is looked for in
    // the same direction and under the same conditions.
    HY_TRY_ASSIGN(auto cursors, GenerateCursorsWithFilter(*exec_, "items", ids.front(), ids.back(), p, builder));
    return std::pair{ids, cursors};
  }
  static filter::SimpleSqlClause All(filter::SimpleSqlClause c) { return c; }

  std::shared_ptr<QueryExecutor> exec_;
};

TEST_P(PagingTest, CursorPagesInBothDirections) {
  Cursor none;
  auto at = [](int64_t v) { return Cursor{v, true}; };
  // Params are, in order: first page, next cursor, previous cursor, last page, limit, ascending;
  // Cursors are previous, then next. A cursor names a row outside the page asked for: after 3
  // gives 4, 5, 6, whose own edges 4 and 6 are the new cursors. A side with no further rows has
  // none. Descending, "after 8" means the smaller ids 7, 6, 5.
  struct Case {
    const char* name;
    Params params;
    std::vector<int64_t> ids;
    Cursors cursors;
  } cases[] = {
      {"asc first", {true, none, none, false, 3, true}, {1, 2, 3}, {none, at(3)}},
      {"asc after 3", {false, at(3), none, false, 3, true}, {4, 5, 6}, {at(4), at(6)}},
      {"asc before 4", {false, none, at(4), false, 3, true}, {1, 2, 3}, {none, at(3)}},
      {"asc last", {false, none, none, true, 3, true}, {8, 9, 10}, {at(8), none}},
      {"asc between", {false, at(2), at(6), false, 10, true}, {3, 4, 5}, {at(3), at(5)}},
      {"desc first", {true, none, none, false, 3, false}, {10, 9, 8}, {none, at(8)}},
      {"desc after 8", {false, at(8), none, false, 3, false}, {7, 6, 5}, {at(7), at(5)}},
      {"desc last", {false, none, none, true, 3, false}, {3, 2, 1}, {at(3), none}},
      {"no flag is the first page", {false, none, none, false, 2, true}, {1, 2}, {none, at(2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = Page(c.params, All);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(page->first, c.ids);
    EXPECT_EQ(page->second, c.cursors);
  }
}

TEST_P(PagingTest, BuilderConditionsApplyToPagesAndProbes) {
  auto odd = [](filter::SimpleSqlClause c) { return c.Where("kind = ?", "odd"); };
  auto page = Page(Params{false, Cursor{3, true}, {}, false, 2, true}, odd);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->first, (std::vector<int64_t>{5, 7}));
  EXPECT_EQ(page->second, (Cursors{Cursor{5, true}, Cursor{7, true}}));
  // Row 10 still follows 9 but is even, so Next is empty only if the probe applies the builder's
  // condition too.
  auto last = Page(Params{false, Cursor{7, true}, {}, false, 2, true}, odd);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->first, (std::vector<int64_t>{9}));
  EXPECT_EQ(last->second.Next, Cursor{});

  ASSERT_TRUE(exec_->Exec("DELETE FROM items"));
  auto empty = Page(Params{true, {}, {}, false, 3, true}, All);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->first.empty());
  EXPECT_EQ(empty->second, Cursors{});
}

TEST_P(PagingTest, OffsetInfoCountsTheMatchingRows) {
  // Of ids 1, 3 and 4 only 1 and 3 are odd, hence the count 2. Page 7 lies far beyond those rows
  // and is still reported as asked.
  auto info = NewOffsetInfo(*exec_, OffsetParams{7, 2, true}, "items", "kind = ? AND id IN (?)",
                            {SqlValue::Text("odd"), SqlValue::List({SqlValue::Int(1), SqlValue::Int(3), SqlValue::Int(4)})});
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(*info, (OffsetInfo{7, 2}));
  auto all = NewOffsetInfo(*exec_, OffsetParams{}, "items", "", {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->TotalCount, 10);
  auto zero = NewOffsetInfo(*exec_, OffsetParams{0, 20, true}, "items", "", {});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(), "PageNumber cannot be less than 1");
}

HALYARD_INSTANTIATE_BACKENDS(PagingTest);

TEST(PagingParamsTest, InconsistentRequestsAreRefused) {
  Cursor c{4, true};
  struct Case {
    const char* name;
    Params params;
    const char* error;
  } cases[] = {
      {"first with next", {true, c, {}, false, 3, true}, "inconsistent query params"},
      {"first with last", {true, {}, {}, true, 3, true}, "inconsistent query params"},
      {"last with previous", {false, {}, c, true, 3, true}, "inconsistent query params"},
      {"zero limit", {true, {}, {}, false, 0, true}, "limit cannot be zero or negative"},
      {"negative limit", {false, c, c, false, -1, true}, "limit cannot be zero or negative"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto built = BuildClause(k.params);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().Message(), k.error);
  }
  // Two cursors without a first or last flag are consistent, even when both name the same row.
  EXPECT_TRUE((Params{false, c, c, false, 5, true}.Validate()));
  // Pages count from 1: (3 - 1) * 20 = 40 rows are skipped.
  EXPECT_EQ((OffsetParams{3, 20, true}.Offset()), 40);
}

}  // namespace
}  // namespace halyard::store::paging
