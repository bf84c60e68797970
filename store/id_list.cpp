/*
 * Builds SQL conditions that test a column against a whole list bound as one argument, and builds
 * that argument. Condition and argument must be made for the same driver, since SQLite unpacks a
 * JSON array and PostgreSQL casts an array literal.
 */
#include "store/id_list.h"

#include <charconv>

#include "store/bind.h"

namespace halyard::store {
namespace {

std::string condition(std::string_view driverName, const QuerySelector& form, std::string_view sqliteColumn,
                      std::string_view column) {
  const std::string_view tail = form.Select(driverName);
  // "N/A" is returned bare, without the column in front.
  if (tail == "N/A") return std::string(tail);
  return std::string(driverName == kSqliteDriverName ? sqliteColumn : column) + std::string(tail);
}

// A JSON array for SQLite, an array literal for PostgreSQL; append writes
// one element.
template <class T, class Append>
SqlValue listArg(std::string_view driverName, const std::vector<T>& items, size_t perItem, Append append) {
  // Any driver but PostgreSQL gets the JSON form.
  const bool json = driverName != kPostgresDriverName;
  std::string text;
  text.reserve(2 + items.size() * perItem);
  text += json ? '[' : '{';
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) text += ',';
    append(text, items[i], json);
  }
  // An empty list gives "[]" or "{}", which is valid and matches no row. Ids 3 and 17 give
  // "[3,17]" or "{3,17}".
  text += json ? ']' : '}';
  return SqlValue::Text(std::move(text));
}

}  // namespace

std::string IdListCondition(std::string_view driverName, std::string_view column) {
  const QuerySelector form{" IN (SELECT value FROM json_each(?))", " = ANY(CAST(? AS BIGINT[]))"};
  return condition(driverName, form, column, column);
}

SqlValue IdListArg(std::string_view driverName, const std::vector<int64_t>& ids) {
  return listArg(driverName, ids, 8, [](std::string& text, int64_t id, bool) {
    // The longest int64_t takes 20 characters with its sign, so to_chars always has room.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, id);
    text.append(buf, end);
  });
}

std::string GuidListCondition(std::string_view driverName, std::string_view column) {
  const QuerySelector form{" IN (SELECT value FROM json_each(?))", " = ANY(CAST(? AS UUID[]))"};
  return condition(driverName, form, "hex(" + std::string(column) + ")", column);
}

SqlValue GuidListArg(std::string_view driverName, const std::vector<GUID>& guids) {
  // 35 is the JSON size of one item: 32 digits, two quotes and a comma. It only sizes the first
  // allocation.
  return listArg(driverName, guids, 35, [](std::string& text, const GUID& g, bool json) {
    if (!json) {
      const auto canonical = g.Text();
      text.append(canonical.data(), canonical.size());
      return;
    }
    // hex() gives upper-case digits.
    static constexpr char kHex[] = "0123456789ABCDEF";
    text += '"';
    // Byte 0xA7 becomes "A7", high half first. The digits must match hex() in case too, as SQLite
    // compares text case-sensitively by default.
    for (uint8_t b : g.Bytes()) {
      text += kHex[b >> 4];
      text += kHex[b & 15];
    }
    text += '"';
  });
}

}  // namespace halyard::store
