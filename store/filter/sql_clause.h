// SimpleSqlClause: the tail of a SELECT (conditions, IN lists, ORDER BY,
// LIMIT) with its parameters, run on an executor after "WHERE 1=1".
// Condition, column and ORDER BY texts come from the caller's fixed names;
// request values go only into the parameters.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/storetypes/sql_value.h"
#include "util/errors.h"

namespace halyard::store::filter {

// What a clause runs on: the store's StatementRunner, which reads the first
// row (GetIn) or every row (SelectIn) of a "?" statement into dest, list
// parameters expanded. Named here so that the builders need not depend on
// the store.
template <class R, class T>
concept GetsIn = requires(R& r, T& dest, std::string_view query, std::vector<SqlValue> args) {
  { r.GetIn(dest, query, std::move(args)) } -> std::convertible_to<Status>;
};
template <class R, class T>
concept SelectsIn = requires(R& r, std::vector<T>& dest, std::string_view query, std::vector<SqlValue> args) {
  { r.SelectIn(dest, query, std::move(args)) } -> std::convertible_to<Status>;
};

class SimpleSqlClause {
 public:
  // " AND " + condition, with its parameters in order.
  template <class... A>
  SimpleSqlClause& Where(std::string_view condition, const A&... params) {
    Query += " AND ";
    Query += condition;
    (AddParam(params), ...);
    return *this;
  }
  // " AND column IN (?)" with the whole list as one parameter, expanded
  // when the clause runs (an empty list makes it fail).
  SimpleSqlClause& In(std::string_view column, std::vector<SqlValue> values);
  // " ORDER BY e ASC|DESC" the first time, ", e ASC|DESC" later.
  SimpleSqlClause& OrderBy(std::string_view expression, bool ascending);
  SimpleSqlClause& Limit(int64_t n);

  const std::string& String() const { return Query; }
  bool NeedIn() const { return needIn_; }
  bool OrderDefined() const { return orderDefined_; }

  // selectStatement + " WHERE 1=1 " + the tail, IN lists expanded and
  // placeholders rebound; the first row into dest (ErrNoRows when none).
  template <class Runner, class T>
    requires GetsIn<Runner, T>
  [[nodiscard]] Status ExecuteGet(Runner& executor, std::string_view selectStatement, T& dest) const {
    if (error_) return Unexpected(*error_);
    return executor.GetIn(dest, Statement(selectStatement), Params);
  }
  // The same, every row into dest.
  template <class Runner, class T>
    requires SelectsIn<Runner, T>
  [[nodiscard]] Status ExecuteSelect(Runner& executor, std::string_view selectStatement, std::vector<T>& dest) const {
    if (error_) return Unexpected(*error_);
    return executor.SelectIn(dest, Statement(selectStatement), Params);
  }

  std::string Query;
  std::vector<SqlValue> Params;

 private:
  // A parameter that has no database form fails the clause when it runs.
  template <class T>
  void AddParam(const T& v) {
    auto r = ToSql(v);
    if (r) {
      Params.push_back(std::move(*r));
    } else {
      Params.push_back(SqlValue::Null());
      if (!error_) error_ = r.error();
    }
  }
  std::string Statement(std::string_view selectStatement) const;
  std::optional<Error> error_;
  bool needIn_ = false;
  bool orderDefined_ = false;
};

// A new clause: empty text, no parameters.
inline SimpleSqlClause NewClause() { return SimpleSqlClause(); }

}  // namespace halyard::store::filter
