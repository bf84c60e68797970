#include "store/filter/sql_clause.h"

#include "util/fmt.h"

namespace halyard::store::filter {

SimpleSqlClause& SimpleSqlClause::In(std::string_view column, std::vector<SqlValue> values) {
  Query += " AND ";
  Query += column;
  Query += " IN (?)";
  Params.push_back(SqlValue::List(std::move(values)));
  needIn_ = true;
  return *this;
}

SimpleSqlClause& SimpleSqlClause::OrderBy(std::string_view expression, bool ascending) {
  Query += orderDefined_ ? ", " : " ORDER BY ";
  Query += expression;
  Query += ascending ? " ASC" : " DESC";
  orderDefined_ = true;
  return *this;
}

SimpleSqlClause& SimpleSqlClause::Limit(int64_t n) {
  Query += " LIMIT ?";
  Params.push_back(SqlValue::Int(n));
  return *this;
}

Result<Expanded> SimpleSqlClause::Prepare(const StatementRunner& executor, std::string_view selectStatement) const {
  if (error_) return Unexpected(*error_);
  Expanded e{Sprintf("%s WHERE 1=1 %s", std::string(selectStatement), Query), Params};
  if (needIn_) {
    HY_TRY_ASSIGN(e, ExpandIn(e.query, std::move(e.args)));
  }
  e.query = executor.Rebind(e.query);
  return e;
}

}  // namespace halyard::store::filter
