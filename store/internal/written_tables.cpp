#include "store/internal/written_tables.h"

#include <cctype>

namespace halyard::store::internal {

namespace {

// Splits SQL into words (keywords and identifiers, a quoted identifier
// without its quotes), skipping literals, comments and punctuation other
// than the dot of a qualified name.
class Words {
 public:
  explicit Words(std::string_view sql) : sql_(sql) {}

  // The next word, or an empty view at the end.
  std::string_view Next() {
    while (pos_ < sql_.size()) {
      char c = sql_[pos_];
      if (c == '\'') {
        skipLiteral();
      } else if (c == '-' && peek(1) == '-') {
        while (pos_ < sql_.size() && sql_[pos_] != '\n') pos_++;
      } else if (c == '/' && peek(1) == '*') {
        size_t end = sql_.find("*/", pos_ + 2);
        pos_ = end == std::string_view::npos ? sql_.size() : end + 2;
      } else if (c == '"' || c == '`' || c == '[') {
        char close = c == '[' ? ']' : c;
        size_t start = pos_ + 1;
        size_t end = sql_.find(close, start);
        pos_ = end == std::string_view::npos ? sql_.size() : end + 1;
        return sql_.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      } else if (isWordChar(c)) {
        size_t start = pos_;
        while (pos_ < sql_.size() && isWordChar(sql_[pos_])) pos_++;
        return sql_.substr(start, pos_ - start);
      } else {
        pos_++;
        // The punctuation between a batch's placeholders, passed in one loop.
        while (pos_ < sql_.size() && isFiller(sql_[pos_])) pos_++;
      }
    }
    return {};
  }

  // After a name: true and past the dot when a qualified name continues.
  bool Dot() {
    size_t p = pos_;
    while (p < sql_.size() && std::isspace(static_cast<unsigned char>(sql_[p]))) p++;
    if (p < sql_.size() && sql_[p] == '.') {
      pos_ = p + 1;
      return true;
    }
    return false;
  }

 private:
  // ASCII, as in the C locale, without a library call: a batch insert's
  // text is thousands of placeholders and commas, each byte asked about.
  static bool isWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
  }
  static bool isFiller(char c) { return c == '?' || c == ',' || c == ' ' || c == '(' || c == ')'; }
  char peek(size_t n) const { return pos_ + n < sql_.size() ? sql_[pos_ + n] : '\0'; }
  // From a string literal's opening quote to just past its closing one; a
  // doubled quote stands for itself.
  void skipLiteral() {
    pos_++;
    while (pos_ < sql_.size()) {
      if (sql_[pos_] == '\'') {
        if (peek(1) == '\'') {
          pos_ += 2;
          continue;
        }
        pos_++;
        return;
      }
      pos_++;
    }
  }

  std::string_view sql_;
  size_t pos_ = 0;
};

bool is(std::string_view word, std::string_view keyword) {
  if (word.size() != keyword.size()) return false;
  for (size_t i = 0; i < word.size(); i++) {
    if (std::toupper(static_cast<unsigned char>(word[i])) != keyword[i]) return false;
  }
  return true;
}

// The table a write keyword names, the last part of a qualified name.
TableMask target(Words& words, std::string_view name) {
  while (!name.empty() && words.Dot()) name = words.Next();
  return TableBit(name);
}

}  // namespace

TableMask WrittenTables(std::string_view sql) {
  Words words(sql);
  std::string_view first = words.Next();
  if (is(first, "SELECT") || is(first, "PRAGMA") || first.empty()) {
    return 0;
  }
  if (is(first, "CREATE") || is(first, "ALTER") || is(first, "DROP")) return kAllTables;
  // A lone insert writes its target alone: the rest of a batch insert,
  // hundreds of rows of placeholders, need not be read.
  const bool oneTarget = (is(first, "INSERT") || is(first, "REPLACE")) && sql.find(';') == std::string_view::npos;
  TableMask mask = 0;
  std::string_view prev;
  for (std::string_view w = first; !w.empty(); prev = w, w = words.Next()) {
    if (is(w, "INTO") || (is(w, "FROM") && is(prev, "DELETE"))) {
      std::string_view name = words.Next();
      if (is(name, "ONLY")) name = words.Next();
      w = name;
      mask |= target(words, name);
      if (oneTarget) return mask;
    } else if (is(w, "UPDATE") || is(w, "TRUNCATE")) {
      std::string_view name = words.Next();
      // UPDATE OR REPLACE t, UPDATE ONLY t, TRUNCATE TABLE t; the SET of an
      // upsert's DO UPDATE names no table.
      if (is(name, "OR")) {
        words.Next();
        name = words.Next();
      }
      if (is(name, "ONLY") || is(name, "TABLE")) name = words.Next();
      w = name;
      mask |= target(words, name);
    }
  }
  return mask;
}

}  // namespace halyard::store::internal
