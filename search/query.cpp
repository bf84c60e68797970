/*
 * Turns one line of search text into keywords and filters, and builds the SQL pieces that go with
 * them. ParseQuery has TokenizeQuery split the line, then looks at the text before a token's first
 * colon: a known key sends the rest through ParseFilterValues and its CSV reader, and other tokens
 * stay keywords. ProcessKeyword readies such a keyword for LIKE. TotalCount should get the
 * statement before Paginate adds its LIMIT, since a count taken afterwards could not exceed the
 * page size.
 */
#include "search/query.h"

#include <algorithm>
#include <cstdint>

#include "util/utf8.h"

namespace halyard::search {

namespace {

// Letters of Latin-1, tested on one byte as a code point.
bool latin1Letter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == 0xAA || c == 0xB5 || c == 0xBA ||
         (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || c >= 0xF8;
}

// Works byte by byte, so the length never changes. The lambda takes unsigned char because
// std::tolower is undefined for most negative values, which bytes above 0x7F are where char is
// signed.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// One CSV record set: fields separated by commas, records by line breaks.
// False on a stray quote, text after a closing quote, or records of
// different lengths.
bool readCsv(std::string_view in, std::vector<std::string>& values) {
  // Fields are appended as they are read, so after a false return values may hold a partial result
  // that the caller has to discard.
  size_t perRecord = 0;
  bool first = true;
  size_t i = 0;
  while (i < in.size()) {
    // Empty lines hold no record.
    if (in[i] == '\n' || (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n')) {
      i += in[i] == '\r' ? 2 : 1;
      continue;
    }
    size_t fields = 0;
    while (true) {
      std::string field;
      // The bounds check matters after a trailing comma: "a," comes back here with i at the end
      // and gains an empty second field.
      if (i < in.size() && in[i] == '"') {
        ++i;
        while (true) {
          if (i >= in.size()) return false;
          if (in[i] == '"') {
            if (i + 1 < in.size() && in[i + 1] == '"') {
              field += '"';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          field += in[i++];
        }
        if (i < in.size() && in[i] != ',' && in[i] != '\n' &&
            !(in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n')) {
          return false;
        }
      } else {
        while (i < in.size() && in[i] != ',' && in[i] != '\n' &&
               !(in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n')) {
          if (in[i] == '"') return false;
          field += in[i++];
        }
      }
      values.push_back(std::move(field));
      ++fields;
      if (i < in.size() && in[i] == ',') {
        ++i;
        continue;
      }
      // The field stopped at the end, at \n or at the \r of \r\n, hence two bytes for \r.
      if (i < in.size()) i += in[i] == '\r' ? 2 : 1;
      break;
    }
    if (first) {
      perRecord = fields;
      first = false;
    } else if (fields != perRecord) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> TokenizeQuery(std::string_view query) {
  std::vector<std::string> tokens;
  std::string cur;
  // doubleQuoted and inQuotedValue are never both set: a quote opens a value when inFilter is set
  // and a phrase only when it isn't.
  bool underway = false, escaped = false, doubleQuoted = false, inFilter = false, inQuotedValue = false;
  auto emit = [&] {
    tokens.push_back(std::move(cur));
    cur.clear();
  };
  auto letterTest = [&] { return !cur.empty() && latin1Letter(static_cast<unsigned char>(cur.back())); };
  size_t i = 0;
  while (i < query.size()) {
    util::DecodedRune d = util::DecodeRune(query.substr(i));
    const uint32_t c = d.rune;
    const size_t next = i + d.size;
    auto append = [&] { util::AppendRune(cur, c); };
    if (escaped) {
      append();
      escaped = false;
      underway = true;
    } else if (c == '\\') {
      escaped = true;
    } else if (util::IsSpace(c)) {
      if (doubleQuoted || inQuotedValue) {
        append();
      } else if (underway) {
        if (!cur.empty()) emit();
        inFilter = false;
        underway = false;
      }
    } else if (c == '"') {
      if (inQuotedValue) {
        append();
        inQuotedValue = false;
        // A comma right after the closing quote carries the value list on, so tag:"a b",c stays
        // one token. Anything else ends the token even without white space: tag:"a b"x gives
        // tag:"a b" and x.
        if (next >= query.size() || query[next] != ',') {
          emit();
          inFilter = false;
          underway = false;
        }
      } else if (inFilter) {
        append();
        inQuotedValue = true;
        underway = true;
      } else if (doubleQuoted) {
        // Emitted even when empty, so "" is a token of its own.
        emit();
        doubleQuoted = false;
        underway = false;
      } else if (letterTest()) {
        // After a letter the quote is ordinary text, so abc"def ghi" splits at the space into
        // abc"def and ghi".
        append();
        underway = true;
      } else {
        doubleQuoted = true;
        underway = true;
      }
    } else {
      // Outside a phrase, a colon right after a letter starts a filter value, whose quotes are
      // kept for the CSV reader. In 12:"a b" the colon follows a digit, so the quotes mark a
      // phrase and the token is 12:a b.
      if (c == ':') {
        if (doubleQuoted) {
          inFilter = false;
        } else if (letterTest()) {
          inFilter = true;
        }
      }
      append();
      underway = true;
    }
    i = next;
  }
  if (underway && !cur.empty()) {
    // Closes a value left open, which the CSV reader would refuse: tag:"x becomes tag:"x".
    if (inQuotedValue) cur += '"';
    emit();
  }
  return tokens;
}

std::vector<std::string> ParseFilterValues(std::string_view value) {
  std::vector<std::string> values;
  if (!readCsv(value, values)) return {};
  // std::unique drops adjacent repeats only, so the sort has to come first.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

ParsedQuery ParseQuery(std::string_view query, const std::vector<std::string>& keys) {
  ParsedQuery out;
  for (auto& token : TokenizeQuery(query)) {
    const size_t colon = token.find(':');
    if (colon != std::string::npos) {
      // Key and value are copies; token must stay whole because it becomes the keyword if the key
      // is unknown.
      std::string key = lower(std::string_view(token).substr(0, colon));
      std::string value = token.substr(colon + 1);
      bool negate = false;
      if (key.starts_with('-')) {
        key.erase(0, 1);
        negate = true;
      }
      // Here the value names the key: -is:published becomes key published with value true, and the
      // negation is kept.
      if (key == "is" || key == "not") {
        std::string truth = key == "is" ? "true" : "false";
        key = lower(value);
        value = truth;
      }
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
        std::vector<std::string> values = ParseFilterValues(value);
        // "tag:" alone has no CSV record and is dropped, while tag:"" has one empty field and
        // stays a filter on the empty string.
        if (values.empty()) continue;
        store::filter::EntityFilter f;
        f.Field = key;
        f.Negate = negate;
        for (auto& v : values) f.Elements.emplace_back(std::move(v));
        out.Filters.push_back(std::move(f));
        continue;
      }
    }
    out.Keywords.push_back(std::move(token));
  }
  return out;
}

std::pair<std::string, std::string> ProcessKeyword(std::string_view keyword) {
  std::string prefix;
  if (keyword.starts_with('-')) {
    keyword.remove_prefix(1);
    prefix = "NOT ";
  }
  std::string out;
  for (char c : keyword) {
    // The backslash needs escaping too, being the escape character itself: 50%_off becomes
    // 50\%\_off.
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return {out, prefix};
}

std::optional<bool> BoolValue(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return std::nullopt;
}

void Paginator::Paginate(int64_t pageNumber, int64_t pageSize, std::string& query,
                         std::vector<store::SqlValue>& args) const {
  // From here pageNumber is at least 1, so pageNumber - 1 can't be negative; page 3 of size 50
  // gives offset 100.
  if (pageNumber <= 0) pageNumber = kDefaultPageNumber;
  if (pageSize <= 0) pageSize = kDefaultPageSize;
  query += " LIMIT ? OFFSET ?";
  // Size goes before offset to match the placeholders, and the arguments of the query's own
  // placeholders must already be in args.
  args.push_back(store::SqlValue::Int(pageSize));
  // A page number past any real page must not overflow the offset.
  int64_t offset = 0;
  if (__builtin_mul_overflow(pageSize, pageNumber - 1, &offset)) offset = INT64_MAX;
  args.push_back(store::SqlValue::Int(offset));
}

Result<int64_t> TotalCount(store::StatementRunner& db, std::string_view query,
                           const std::vector<store::SqlValue>& args) {
  // The wrapper adds 32 characters and no placeholder, so the 40 reserved suffice and args fits
  // unchanged.
  std::string sql;
  sql.reserve(query.size() + 40);
  sql += "SELECT COUNT(*) FROM (";
  sql += query;
  sql += ") AS total";
  std::string rebound;
  int64_t n = 0;
  HY_TRY(db.GetArgs(n, db.RebindView(sql, rebound), args));
  return n;
}

}  // namespace halyard::search
