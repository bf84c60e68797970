/*
 * Covers both halves of filtering: parsing and reshaping entity filters, which needs no database,
 * and building a SQL tail and running it on real backends. The clause tests put a recording runner
 * in front of the executor, so they can check the final statement text as well as the rows that
 * come back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/api_error.h"
#include "store/filter/entity_filter.h"
#include "store/errors.h"
#include "store/filter/sql_clause.h"
#include "store/testing/backend.h"

namespace halyard::store::filter {
namespace {

using Values = std::map<std::string, std::vector<std::string>>;

TEST(EntityFilterTest, ParsesFieldsAndTypedValues) {
  auto f = ParseEntityFilters({{"filter", {"id:5:abc:-3", "name:", "n:007:1.5:99999999999999999999:+4"}}},
                              {"id", "name", "n"}, {});
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size(), 3u);
  EXPECT_EQ((*f)[0], (EntityFilter{"id", {int64_t{5}, std::string("abc"), int64_t{-3}}, false}));
  EXPECT_EQ((*f)[1], (EntityFilter{"name", {std::string("")}, false}));
  // Leading zeros and the plus sign are lost in the integers 7 and 4; the fraction and the
  // 20-digit number, too large for 64 bits, stay text.
  EXPECT_EQ((*f)[2].Elements,
            (std::vector<Element>{int64_t{7}, std::string("1.5"), std::string("99999999999999999999"), int64_t{4}}));
  auto none = ParseEntityFilters({{"other", {"x"}}}, {"id"}, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(EntityFilterTest, RejectsMalformedAndUnknownFields) {
  // The cases are a value without a colon, a field that differs from the allowed one only in case,
  // and a bad field after two good ones, which must still fail the whole request.
  struct Case {
    std::vector<std::string> filters;
    int code;
  } cases[] = {
      {{"id"}, 32},
      {{"ID:1"}, 11},
      {{"id:1", "id:2", "secret:1"}, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filters.back());
    auto f = ParseEntityFilters({{"filter", c.filters}}, {"id"}, {});
    ASSERT_FALSE(f);
    const auto* api = api::AsApiError(f.error());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Code, c.code);
    EXPECT_TRUE(api->IsUser);
    EXPECT_EQ(api->ResponseCode, 400);
  }
  // A value without a colon fails even though its field is allowed.
  EXPECT_EQ(ParseEntityFilters({{"filter", {"id"}}}, {"id"}, {}).error().Message(), "The requested filter is not valid.");
}

TEST(EntityFilterTest, MergeListKeepsOneFilterPerField) {
  Values v{{"filter", {"tag:1", "id:9", "tag:2"}}};
  auto merged = ParseEntityFilters(v, {"tag", "id"}, {"tag"});
  ASSERT_TRUE(merged);
  ASSERT_EQ(merged->size(), 2u);
  EXPECT_EQ((*merged)[0].Elements, (std::vector<Element>{int64_t{1}, int64_t{2}}));
  // Without a merge list the same input keeps its two tag filters apart.
  auto separate = ParseEntityFilters(v, {"tag", "id"}, {});
  ASSERT_TRUE(separate);
  EXPECT_EQ(separate->All("tag").size(), 2u);
}

TEST(EntityFilterTest, ListOperations) {
  EntityFilters f{NewAllowFilter("a", {int64_t{1}}), NewAllowFilter("b", {}), NewAllowFilter("a", {int64_t{2}})};
  EXPECT_EQ(f.First("a")->Elements, std::vector<Element>{int64_t{1}});
  EXPECT_FALSE(f.First("z"));
  EntityFilters unchanged = f;
  // Merging into an absent field must leave the list equal to the original.
  EXPECT_EQ(unchanged.Merge("z", {int64_t{5}}), f);
  f.Merge("a", {std::string("x")});
  EXPECT_EQ(f[0].Elements, (std::vector<Element>{int64_t{1}, std::string("x")}));
  EXPECT_EQ(f[2].Elements, std::vector<Element>{int64_t{2}});

  EntityFilters renamed = f;
  renamed.Rename("a", "c");
  EXPECT_EQ(renamed[0].Field, "c");
  EXPECT_EQ(renamed[2].Field, "a");

  // The earlier Merge left the first "a" with two elements and the last with one. The size check
  // thus turns the first into a1 and a2 and drops the last, which gives a1, a2, b.
  auto expanded = f.Expand("a", [](const EntityFilter& x) -> Result<EntityFilters> {
    if (x.Elements.size() == 1) return EntityFilters{};
    return EntityFilters{NewAllowFilter("a1", {}), NewAllowFilter("a2", {})};
  });
  ASSERT_TRUE(expanded);
  std::vector<std::string> fields;
  for (const auto& e : *expanded) fields.push_back(e.Field);
  EXPECT_THAT(fields, ::testing::ElementsAre("a1", "a2", "b"));
  auto failed = f.Expand("b", [](const EntityFilter&) -> Result<EntityFilters> { return Unexpected(errors::New("no")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no");

  f.Remove("a");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].Field, "b");
}

// Remembers the statements it runs on the real executor beneath.
class RecordingRunner final : public StatementRunner {
 public:
  explicit RecordingRunner(std::shared_ptr<QueryExecutor> real) : real_(std::move(real)) {}
  std::string DriverName() const override { return real_->DriverName(); }
  bool InTransaction() const override { return false; }
  std::shared_ptr<DB> SqlDB() const override { return real_->SqlDB(); }
  Status Close() override { return real_->Close(); }
  void CompleteTransaction(Status*) override {}
  Result<ExecResult> ExecArgs(std::string_view q, std::vector<SqlValue> a) override {
    // Recorded before the call is forwarded, so a statement that fails in the database is still
    // counted.
    queries.emplace_back(q);
    return real_->ExecArgs(q, std::move(a));
  }
  Result<Rows> QueryArgs(std::string_view q, std::vector<SqlValue> a) override {
    queries.emplace_back(q);
    return real_->QueryArgs(q, std::move(a));
  }
  // Scripts are forwarded without being recorded, which keeps the table setup out of queries.
  Status ExecScript(std::string_view s) override { return real_->ExecScript(s); }
  std::vector<std::string> queries;

 private:
  std::shared_ptr<QueryExecutor> real_;
};

class ClauseTest : public store::testing::BackendTest {};

TEST_P(ClauseTest, BuildsTheTailAndRunsItWithBoundValues) {
  auto clause = NewClause();
  // The second list value holds a quote and SQL text; as a bound parameter it is just a string
  // that matches no row.
  clause.Where("a = ?", 1).In("b", {SqlValue::Text("x"), SqlValue::Text("y'; DROP TABLE t; --")});
  clause.OrderBy("c", true).OrderBy("d", false).Limit(10);
  EXPECT_EQ(clause.String(), " AND a = ? AND b IN (?) ORDER BY c ASC, d DESC LIMIT ?");
  // The parameters are 1, the whole list and the limit 10; the list counts once until the clause
  // runs.
  EXPECT_EQ(clause.Params.size(), 3u);
  EXPECT_TRUE(clause.NeedIn());

  RecordingRunner runner(OpenExecutor());
  ASSERT_TRUE(runner.ExecScript("CREATE TABLE t (a INTEGER, b TEXT, c INTEGER, d INTEGER);"
                                "INSERT INTO t VALUES (1, 'x', 1, 1), (1, 'y', 2, 2), (2, 'x', 3, 3);"));
  std::vector<int64_t> cs;
  ASSERT_TRUE(clause.ExecuteSelect(runner, "SELECT c FROM t", cs));
  // Of the three rows, only the first has both a = 1 and b = 'x'.
  EXPECT_THAT(cs, ::testing::ElementsAre(1));
  // The double space comes from joining "WHERE 1=1 " to a tail that starts with a space. Numbering
  // follows list expansion, so two list values take $2 and $3 and the limit becomes $4.
  std::string want = IsPostgres() ? "SELECT c FROM t WHERE 1=1  AND a = $1 AND b IN ($2, $3) ORDER BY c ASC, d DESC LIMIT $4"
                                  : "SELECT c FROM t WHERE 1=1  AND a = ? AND b IN (?, ?) ORDER BY c ASC, d DESC LIMIT ?";
  EXPECT_EQ(runner.queries.back(), want);

  int64_t one = 0;
  // Rows with c 1 and 3 match b = 'x', and the descending order puts 3 first.
  ASSERT_TRUE(NewClause().Where("b = ?", "x").OrderBy("c", false).ExecuteGet(runner, "SELECT c FROM t", one));
  EXPECT_EQ(one, 3);
  Status none = NewClause().Where("a = ?", 9).ExecuteGet(runner, "SELECT c FROM t", one);
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrNoRows));

  // The count is taken before the empty list is tried, to prove that the failure comes before any
  // statement reaches the executor.
  size_t ran = runner.queries.size();
  Status empty = NewClause().In("b", {}).ExecuteSelect(runner, "SELECT c FROM t", cs);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "empty slice passed to 'in' query");
  EXPECT_EQ(runner.queries.size(), ran);  // nothing ran
}

HALYARD_INSTANTIATE_BACKENDS(ClauseTest);

}  // namespace
}  // namespace halyard::store::filter
