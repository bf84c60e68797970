/*
 * Compares rewritten queries, argument lists and error messages with exact expected values,
 * without opening a database. Besides the functions of bind.h it covers replaceArgs, which prints
 * a statement with its arguments filled in, and IsPostgresErrTransient, which classifies errors.
 */
#include "store/bind.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/errors.h"
#include "store/store.h"

namespace halyard::store {
namespace {

TEST(BindTest, RebindNumbersPlaceholdersForPostgresOnly) {
  // The quoted '?' is neither replaced nor counted, so the mark after it becomes $2.
  std::string q = "SELECT * FROM t WHERE a = ? AND b = '?' AND c IN (?, ?)";
  EXPECT_EQ(Rebind(kSqliteDriverName, q), q);
  EXPECT_EQ(Rebind(kPostgresDriverName, q), "SELECT * FROM t WHERE a = $1 AND b = '?' AND c IN ($2, $3)");
}

TEST(BindTest, NamedParametersBecomePositional) {
  // :a occurs twice and yields two names, while the cast, the quoted ':x' and ":=" pass through
  // unchanged.
  auto nq = CompileNamed("UPDATE t SET a = :a, b = :b_2 WHERE c = :a AND d::text = ':x' AND e := 1");
  ASSERT_TRUE(nq);
  EXPECT_EQ(nq->query, "UPDATE t SET a = ?, b = ? WHERE c = ? AND d::text = ':x' AND e := 1");
  EXPECT_THAT(nq->names, ::testing::ElementsAre("a", "b_2", "a"));
  auto bad = CompileNamed("SELECT : FROM t");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unexpected `:` while reading named param at 7");
}

TEST(BindTest, ListParametersExpandIntoOnePlaceholderEach) {
  // The list of two turns three arguments into four, and c's value moves from third to fourth
  // place.
  auto e = ExpandIn("SELECT * FROM t WHERE a = ? AND b IN (?) AND c = ?",
                    {SqlValue::Int(1), SqlValue::List({SqlValue::Text("x"), SqlValue::Text("y")}), SqlValue::Int(3)});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->query, "SELECT * FROM t WHERE a = ? AND b IN (?, ?) AND c = ?");
  EXPECT_EQ(e->args, (std::vector<SqlValue>{SqlValue::Int(1), SqlValue::Text("x"), SqlValue::Text("y"), SqlValue::Int(3)}));

  struct Case {
    const char* query;
    std::vector<SqlValue> args;
    const char* error;
  } cases[] = {
      {"SELECT 1 WHERE a IN (?)", {SqlValue::List({})}, "empty slice passed to 'in' query"},
      {"SELECT 1 WHERE a = ? AND b = ?", {SqlValue::Int(1)}, "number of bindVars exceeds arguments"},
      {"SELECT 1 WHERE a = ?", {SqlValue::Int(1), SqlValue::Int(2)}, "number of bindVars less than number arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = ExpandIn(c.query, c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

// "?" takes arguments in order and "$n" by number from 1; a mark without an argument prints
// [unknown]. A quote inside a text is not doubled, so the result is not always valid SQL.
TEST(BindTest, ReplaceArgsPrintsArgumentsInPlace) {
  struct Case {
    const char* statement;
    std::vector<SqlValue> args;
    const char* want;
  } cases[] = {
      {"SELECT ? , ?", {SqlValue::Int(5), SqlValue::Text("x")}, "SELECT 5 , 'x'"},
      {"SELECT $2, $1", {SqlValue::Text("a"), SqlValue::Text("b")}, "SELECT 'b', 'a'"},
      {"SELECT ?, ?, ?", {SqlValue::Int(1), SqlValue::Int(2)}, "SELECT 1, 2, [unknown]"},
      {"SELECT $3", {SqlValue::Int(1)}, "SELECT [unknown]"},
      {"SELECT ?", {SqlValue::Text("it's")}, "SELECT 'it's'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(replaceArgs(c.statement, c.args), c.want);
  }
}

// The class alone does not decide: 57014 and 57P01 count as transient, a unique violation (23505)
// and a serialization failure (40001) do not. The wrapped 57P01 is refused as well, so callers
// must test the error before adding context with %w.
TEST(BindTest, TransientPostgresErrorsAreRecognisedOnTheErrorItself) {
  auto pg = [](const char* code) { return errors::Make<PgError>("FATAL", code, "x"); };
  struct Case {
    Error err;
    bool transient;
  } cases[] = {
      {pg("57P01"), true},  {pg("53300"), true},  {pg("58P02"), true},
      {pg("57014"), true},  {pg("23505"), false}, {pg("40001"), false},
      {ErrUnexpectedEOF, true},
      {errors::Make<NetError>("read", "connection reset by peer"), true},
      {Errorf("query: %w", pg("57P01")), false},
      {errors::New("unexpected EOF"), false},  // same text, other identity
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Message());
    EXPECT_EQ(IsPostgresErrTransient(c.err), c.transient);
  }
  EXPECT_EQ(pg("57P01").Message(), "FATAL: x (SQLSTATE 57P01)");
}

}  // namespace
}  // namespace halyard::store
