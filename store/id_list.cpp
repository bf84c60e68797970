#include "store/id_list.h"

#include <charconv>

#include "store/bind.h"

namespace halyard::store {

std::string IdListCondition(std::string_view driverName, std::string_view column) {
  const QuerySelector form{" IN (SELECT value FROM json_each(?))", " = ANY(CAST(? AS BIGINT[]))"};
  const std::string_view tail = form.Select(driverName);
  if (tail == "N/A") return std::string(tail);
  return std::string(column) + std::string(tail);
}

SqlValue IdListArg(std::string_view driverName, const std::vector<int64_t>& ids) {
  // A JSON array for SQLite, an array literal for PostgreSQL.
  const bool json = driverName != kPostgresDriverName;
  std::string text;
  text.reserve(2 + ids.size() * 8);
  text += json ? '[' : '{';
  char buf[24];
  for (size_t i = 0; i < ids.size(); i++) {
    if (i > 0) text += ',';
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, ids[i]);
    text.append(buf, end);
  }
  text += json ? ']' : '}';
  return SqlValue::Text(std::move(text));
}

}  // namespace halyard::store
