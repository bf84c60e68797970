#include "store/user_search.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "api/api_error.h"
#include "store/bind.h"
#include "store/identity_config.h"
#include "util/fmt.h"

namespace halyard::store {

namespace {

// Decodes one UTF-8 sequence at s[i]; invalid bytes come back alone with
// ok false so that they are copied unchanged.
char32_t decodeRune(std::string_view s, size_t& i, bool& ok) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  ok = true;
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    ok = false;
    i++;
    return c;
  }
  char32_t r = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xc0) != 0x80) {
      ok = false;
      i++;
      return c;
    }
    r = r << 6 | (b(i + k) & 0x3f);
  }
  i += n;
  return r;
}

void encodeRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  }
}

// The C.UTF-8 locale carries Unicode's case mappings whatever the
// process's own locale is.
locale_t unicodeLocale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

bool isSpaceRune(char32_t r) {
  return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xa0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200a) || r == 0x2028 || r == 0x2029 || r == 0x202f || r == 0x205f || r == 0x3000;
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> words;
  std::string current;
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    bool ok = false;
    char32_t r = decodeRune(s, i, ok);
    if (ok && isSpaceRune(r)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
      continue;
    }
    current.append(s.substr(start, i - start));
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::string trimSpace(std::string_view s) {
  auto words = fields(s);
  if (words.empty()) return "";
  // Keep inner white space: cut from the first word's start to the last's end.
  size_t first = s.find(words.front());
  size_t last = s.rfind(words.back()) + words.back().size();
  return std::string(s.substr(first, last - first));
}

int compareBytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

Error badFilter() { return api::NewApiUserError(11); }

bool isUserColumn(std::string_view field) {
  static constexpr std::string_view kColumns[] = {"id",         "principal_id", "provider_key", "email",
                                                  "username",   "first_name",   "last_name",    "user_role",
                                                  "created_time", "updated_time", "active_time", "confirmed",
                                                  "locked",     "dn",           "guid"};
  return std::find(std::begin(kColumns), std::end(kColumns), field) != std::end(kColumns);
}

std::string joinAnd(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += " AND ";
    out += p;
  }
  return out;
}

Result<UserRecords> runUserQuery(StatementRunner& db, std::string_view query, std::vector<SqlValue> args) {
  UserRecords users;
  HY_TRY(db.SelectIn(users, query, std::move(args)));
  return users;
}

ScoredUserRecord scored(UserRecord u, int64_t score) {
  ScoredUserRecord s;
  static_cast<UserRecord&>(s) = std::move(u);
  s.Score = score;
  return s;
}

}  // namespace

std::string LowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = unicodeLocale();
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    bool ok = false;
    char32_t r = decodeRune(s, i, ok);
    if (!ok) {
      out.append(s.substr(start, i - start));
      continue;
    }
    if (r < 0x80) {
      out.push_back(static_cast<char>(r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r));
      continue;
    }
    char32_t lower = loc != static_cast<locale_t>(0) ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc)) : r;
    encodeRune(out, lower);
  }
  return out;
}

int CompareFold(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  int c = compareBytes(LowerUnicode(a), LowerUnicode(b));
  return c != 0 ? c : compareBytes(a, b);
}

int CompareUserRecords(const UserRecord& a, const UserRecord& b) {
  if (int c = CompareFold(a.FirstName, b.FirstName)) return c;
  if (int c = CompareFold(a.LastName, b.LastName)) return c;
  if (int c = CompareFold(a.Username, b.Username)) return c;
  if (int c = CompareFold(a.Email, b.Email)) return c;
  return compareBytes(a.ProviderKey.String(), b.ProviderKey.String());
}

void SortUserRecords(UserRecords& users) {
  std::sort(users.begin(), users.end(),
            [](const UserRecord& a, const UserRecord& b) { return CompareUserRecords(a, b) < 0; });
}

bool LessScoredUserRecord(const ScoredUserRecord& a, const ScoredUserRecord& b) {
  if (a.Score != b.Score) return a.Score > b.Score;
  return CompareUserRecords(a, b) < 0;
}

void SortScoredUserRecords(ScoredUserRecords& users) { std::sort(users.begin(), users.end(), LessScoredUserRecord); }

bool scoredPrefix(std::string_view str1, std::string_view str2, std::string_view prefix) {
  std::string s1 = LowerUnicode(str1);
  std::string s2 = LowerUnicode(str2);
  std::string p = LowerUnicode(prefix);
  bool p1 = s1.starts_with(p);
  bool p2 = s2.starts_with(p);
  if (p1 && !p2) return true;
  if (!p1 && p2) return false;
  if (p1 && p2 && s1.size() != s2.size()) return s1.size() < s2.size();
  return s1 < s2;
}

int64_t scoreValueWithTerm(std::string_view value, std::string_view term) {
  std::string v = trimSpace(LowerUnicode(value));
  std::string t = trimSpace(LowerUnicode(term));
  if (v.empty() || t.empty()) return 0;
  if (v == t) return 1000;
  if (v.starts_with(t)) return 100 + 100 / static_cast<int64_t>(v.size() - t.size());
  return 0;
}

int64_t scoreValueWithTerms(std::string_view value, const std::vector<std::string>& terms) {
  int64_t best = 0;
  for (const auto& t : terms) best = std::max(best, scoreValueWithTerm(value, t));
  return best;
}

int64_t ScoreUserRecord(const std::vector<std::string>& terms, const UserRecord& user) {
  if (terms.empty()) return 0;
  int64_t sum = scoreValueWithTerms(user.FirstName, terms) + scoreValueWithTerms(user.LastName, terms) +
                scoreValueWithTerms(user.Username, terms);
  return sum / static_cast<int64_t>(terms.size());
}

std::vector<std::string> SearchTerms(std::string_view query) {
  std::vector<std::string> terms = fields(query);
  if (terms.size() > 1) terms.emplace_back(query);
  return terms;
}

Result<ScoredUserRecords> SplitSearchTerms(std::string_view query, const UserSearchFn& search, int limit) {
  std::vector<std::string> terms = SearchTerms(query);
  ScoredUserRecords out;
  if (terms.empty()) return out;
  std::map<std::string, UserRecord> merged;
  for (const auto& term : terms) {
    HY_TRY_ASSIGN(UserRecords found, search(term));
    for (auto& u : found) {
      std::string key = u.ProviderKey.String();
      merged.insert_or_assign(std::move(key), std::move(u));
    }
  }
  for (auto& [key, user] : merged) {
    int64_t score = ScoreUserRecord(terms, user);
    out.push_back(scored(std::move(user), score));
  }
  SortScoredUserRecords(out);
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(static_cast<size_t>(limit));
  return out;
}

Result<SqlCondition> buildStatusClause(const filter::EntityFilter& f) {
  TimePoint boundary = IdentityNow() - std::chrono::hours(24 * 365);
  SqlCondition c;
  std::vector<std::string> parts;
  for (const auto& e : f.Elements) {
    const std::string* v = std::get_if<std::string>(&e);
    if (v == nullptr) continue;
    if (*v == "locked") {
      parts.emplace_back("(locked)");
    } else if (*v == "inactive") {
      parts.emplace_back("(NOT locked AND (active_time IS NULL OR active_time <= ?))");
      c.args.push_back(SqlValue::Time(boundary));
    }
  }
  // No database accepts the empty "()" such a filter would make.
  if (parts.empty()) return Unexpected(badFilter());
  c.sql = "(";
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) c.sql += " OR ";
    c.sql += parts[i];
  }
  c.sql += ")";
  return c;
}

Result<SqlCondition> buildUserFilterClause(const filter::EntityFilters& filters) {
  SqlCondition out;
  std::vector<std::string> parts;
  for (const auto& f : filters) {
    if (f.Field == "status") {
      HY_TRY_ASSIGN(SqlCondition s, buildStatusClause(f));
      parts.push_back(f.Negate ? "NOT " + s.sql : s.sql);
      for (auto& a : s.args) out.args.push_back(std::move(a));
      continue;
    }
    // The field becomes SQL text: only the table's own columns pass.
    if (!isUserColumn(f.Field)) return Unexpected(badFilter());
    if (f.Elements.empty()) continue;
    if (f.Elements.size() == 1) {
      parts.push_back(f.Field + (f.Negate ? " != ?" : " = ?"));
      out.args.push_back(filter::ElementValue(f.Elements.front()));
      continue;
    }
    std::vector<SqlValue> values;
    for (const auto& e : f.Elements) values.push_back(filter::ElementValue(e));
    parts.push_back(f.Field + (f.Negate ? " NOT IN (?)" : " IN (?)"));
    out.args.push_back(SqlValue::List(std::move(values)));
  }
  out.sql = joinAnd(parts);
  return out;
}

SqlCondition buildUserSearchClause(std::string_view word, std::string_view driverName) {
  std::string escaped;
  for (char c : word) {
    if (c == '\\' || c == '%' || c == '_') escaped.push_back('\\');
    escaped.push_back(c);
  }
  std::string_view op = driverName == kPostgresDriverName ? "ILIKE" : "LIKE";
  std::string like = Sprintf("%s CAST(? AS TEXT) || '%%' ESCAPE '\\'", op);
  SqlCondition c;
  c.sql = "(username " + like + " OR first_name " + like + " OR last_name " + like +
          " OR provider_key = ? OR dn = ?)";
  for (int i = 0; i < 3; i++) c.args.push_back(SqlValue::Text(escaped));
  for (int i = 0; i < 2; i++) c.args.push_back(SqlValue::Text(std::string(word)));
  return c;
}

Result<UserListing> simpleEnumUsers(StatementRunner& db, const filter::EntityFilters& filters,
                                    const paging::OffsetParams& params) {
  HY_TRY_ASSIGN(SqlCondition where, buildUserFilterClause(filters));
  UserListing listing;
  HY_TRY_ASSIGN(listing.Info, paging::NewOffsetInfo(db, params, "users", where.sql, where.args));
  std::string dir = params.AscOrder ? "ASC" : "DESC";
  std::string query = "SELECT * FROM users";
  if (!where.sql.empty()) query += " WHERE " + where.sql;
  query += Sprintf(
      " ORDER BY lower(first_name) %s, lower(last_name) %s, lower(username) %s, lower(email) %s, guid %s LIMIT ? "
      "OFFSET ?",
      dir, dir, dir, dir, dir);
  std::vector<SqlValue> args = std::move(where.args);
  args.push_back(SqlValue::Int(params.PageSize));
  args.push_back(SqlValue::Int(params.Offset()));
  HY_TRY_ASSIGN(UserRecords users, runUserQuery(db, query, std::move(args)));
  for (auto& u : users) listing.Users.push_back(scored(std::move(u), 0));
  return listing;
}

Result<UserRecords> listUsersSinglePrefix(StatementRunner& db, const filter::EntityFilters& filters,
                                          std::string_view word, int64_t limit) {
  HY_TRY_ASSIGN(SqlCondition where, buildUserFilterClause(filters));
  std::vector<std::string> parts;
  if (!where.sql.empty()) parts.push_back(where.sql);
  std::vector<SqlValue> args = std::move(where.args);
  if (!word.empty()) {
    SqlCondition search = buildUserSearchClause(word, db.DriverName());
    parts.push_back(search.sql);
    for (auto& a : search.args) args.push_back(std::move(a));
  }
  std::string query = "SELECT * FROM users";
  if (!parts.empty()) query += " WHERE " + joinAnd(parts);
  query += " LIMIT ?";
  args.push_back(SqlValue::Int(limit));
  return runUserQuery(db, query, std::move(args));
}

Result<UserListing> ListUsers(StatementRunner& db, const filter::EntityFilters& filters, std::string_view query,
                              bool includeRemote, const paging::OffsetParams& queryParams) {
  size_t words = fields(query).size();
  if (query.empty() && !includeRemote) return simpleEnumUsers(db, filters, queryParams);
  ScoredUserRecords users;
  if (words > 0) {
    int64_t rowLimit = 2 * static_cast<int64_t>(queryParams.PageSize);
    HY_TRY_ASSIGN(users, SplitSearchTerms(
                             query,
                             [&](const std::string& word) { return listUsersSinglePrefix(db, filters, word, rowLimit); },
                             queryParams.PageSize));
  } else {
    HY_TRY_ASSIGN(UserRecords found, listUsersSinglePrefix(db, filters, "", queryParams.PageSize));
    for (auto& u : found) users.push_back(scored(std::move(u), 0));
  }
  SortScoredUserRecords(users);
  UserListing listing;
  listing.Info.CurrentPageNumber = 1;
  listing.Info.TotalCount = static_cast<paging::TotalCount>(users.size());
  if (queryParams.PageSize > 0 && static_cast<size_t>(queryParams.PageSize) < users.size()) {
    users.resize(static_cast<size_t>(queryParams.PageSize));
  }
  listing.Users = std::move(users);
  return listing;
}

}  // namespace halyard::store
