// SimpleSqlClause: the tail of a SELECT (conditions, IN lists, ORDER BY,
// LIMIT) with its parameters, run on an executor after "WHERE 1=1".
// Condition, column and ORDER BY texts come from the caller's fixed names;
// request values go only into the parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/bind.h"
#include "store/executor.h"
#include "store/sql_value.h"
#include "util/errors.h"

namespace halyard::store::filter {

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
  template <class T>
  [[nodiscard]] Status ExecuteGet(StatementRunner& executor, std::string_view selectStatement, T& dest) const {
    if (error_) return Unexpected(*error_);
    return executor.GetIn(dest, Statement(selectStatement), Params);
  }
  // The same, every row into dest.
  template <class T>
  [[nodiscard]] Status ExecuteSelect(StatementRunner& executor, std::string_view selectStatement,
                                     std::vector<T>& dest) const {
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
