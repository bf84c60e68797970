/*
 * Appends SQL text and its parameters in step, so calls must follow the order of the finished
 * statement: conditions, then ordering, then the limit.
 */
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

std::string SimpleSqlClause::Statement(std::string_view selectStatement) const {
  // The constant condition lets the tail start with " AND " or with " ORDER BY ", or be empty. The
  // SELECT passed in must not bring its own WHERE.
  return Sprintf("%s WHERE 1=1 %s", std::string(selectStatement), Query);
}

}  // namespace halyard::store::filter
