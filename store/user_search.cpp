/*
 * Finds, scores and orders users for listings. For an empty query without remote users, ListUsers
 * lets the database filter, sort, count and page in simpleEnumUsers. Otherwise it calls
 * listUsersSinglePrefix, once per search term or once without a word, and ranks the rows in
 * memory. Both ways share buildUserFilterClause, which returns SQL text together with its
 * arguments; placeholders are matched by position, so text and arguments must be appended in the
 * same order. Comparing and scoring in memory rest on LowerUnicode and not on the database's case
 * rules.
 */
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
#include "util/text_helpers.h"
#include "util/utf8.h"

namespace halyard::store {

namespace {

// The C.UTF-8 locale carries Unicode's case mappings whatever the
// process's own locale is.
locale_t unicodeLocale() {
  // Created once and kept for the life of the process. newlocale returns zero if it cannot provide
  // the locale, and LowerUnicode then leaves characters beyond ASCII unchanged.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// Go's strings.Fields: the words between runs of Unicode white space.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> words;
  while (!s.empty()) {
    size_t end = 0;
    while (end < s.size()) {
      util::DecodedRune d = util::DecodeRune(s.substr(end));
      if (util::IsSpace(d.rune)) break;
      end += d.size;
    }
    // At a separator end is 0, so no empty word is added and just that one space is dropped below:
    // " a  b" gives "a" and "b".
    if (end > 0) words.emplace_back(s.substr(0, end));
    s.remove_prefix(end);
    if (!s.empty()) s.remove_prefix(util::DecodeRune(s).size);
  }
  return words;
}

int compareBytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

Error badFilter() { return api::NewApiUserError(11); }

// Names must match exactly, case included. The password column is not in the list, so no filter
// can compare against the hash.
bool isUserColumn(std::string_view field) {
  static constexpr std::string_view kColumns[] = {"id",         "principal_id", "provider_key", "email",
                                                  "username",   "first_name",   "last_name",    "user_role",
                                                  "created_time", "updated_time", "active_time", "confirmed",
                                                  "locked",     "dn",           "guid"};
  return std::find(std::begin(kColumns), std::end(kColumns), field) != std::end(kColumns);
}

// Adds no parentheses, so a part containing OR has to bring its own, as the status and search
// clauses do.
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
  while (!s.empty()) {
    const util::DecodedRune d = util::DecodeRune(s);
    const uint32_t r = d.rune;
    // A genuine U+FFFD in the text yields the same rune but is three bytes long, so the size is
    // what marks an invalid byte.
    if (r == util::kRuneError && d.size == 1) {
      // Invalid bytes, overlong forms included, are never letters.
      out.push_back(s[0]);
    } else if (r < 0x80) {
      out.push_back(static_cast<char>(r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r));
    } else {
      util::AppendRune(out, loc != static_cast<locale_t>(0) ? static_cast<uint32_t>(towlower_l(static_cast<wint_t>(r), loc)) : r);
    }
    s.remove_prefix(d.size);
  }
  return out;
}

// Ignores case first and uses the raw bytes only to break a tie, so 0 means identical strings.
// "ann" against "Ann" folds to equal and then gives 1, as 'A' sorts before 'a'.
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
  // The last tie-breaker. std::sort is not stable, so only records equal in all five keys may come
  // out in either order.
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

// Orders strings that start with the prefix before those that do not, and among matches the
// shorter first: for "an", "Ann" precedes "Anna", which precedes "Bob".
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
  std::string lowerValue = LowerUnicode(value);
  std::string lowerTerm = LowerUnicode(term);
  std::string_view v = util::TrimSpace(lowerValue);
  std::string_view t = util::TrimSpace(lowerTerm);
  if (v.empty() || t.empty()) return 0;
  if (v == t) return 1000;
  // Equality was handled above, so the divisor is at least 1. The fewer bytes left over, the
  // higher the score: "anna" for "ann" gives 200, three extra bytes give 133, and more than 100
  // give just 100.
  if (v.starts_with(t)) return 100 + 100 / static_cast<int64_t>(v.size() - t.size());
  return 0;
}

int64_t scoreValueWithTerms(std::string_view value, const std::vector<std::string>& terms) {
  int64_t best = 0;
  for (const auto& t : terms) best = std::max(best, scoreValueWithTerm(value, t));
  return best;
}

// Takes the best term for each name field and divides the sum by the number of terms. For "ann
// lee" the terms are "ann", "lee" and "ann lee"; Ann Lee with username "alee" scores (1000 + 1000
// + 0) / 3 = 666.
int64_t ScoreUserRecord(const std::vector<std::string>& terms, const UserRecord& user) {
  if (terms.empty()) return 0;
  int64_t sum = scoreValueWithTerms(user.FirstName, terms) + scoreValueWithTerms(user.LastName, terms) +
                scoreValueWithTerms(user.Username, terms);
  return sum / static_cast<int64_t>(terms.size());
}

std::vector<std::string> SearchTerms(std::string_view query) {
  std::vector<std::string> terms = fields(query);
  // The whole query is added as typed, so that a single field holding several words, such as a
  // first name "Mary Ann", can match it. With one word it would only repeat that term.
  if (terms.size() > 1) terms.emplace_back(query);
  return terms;
}

Result<ScoredUserRecords> SplitSearchTerms(std::string_view query, const UserSearchFn& search, int limit) {
  std::vector<std::string> terms = SearchTerms(query);
  ScoredUserRecords out;
  if (terms.empty()) return out;
  // Keyed by provider key, so a user found by several terms is listed once. Scoring waits until
  // all terms have run, because it weighs each user against the full term list.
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
  // Cutting has to follow the sort, so that the best scores survive. A limit of zero or less keeps
  // everything.
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(static_cast<size_t>(limit));
  return out;
}

Result<SqlCondition> buildStatusClause(const filter::EntityFilter& f) {
  TimePoint boundary = IdentityNow() - std::chrono::hours(24 * 365);
  SqlCondition c;
  std::vector<std::string> parts;
  for (const auto& e : f.Elements) {
    const std::string* v = std::get_if<std::string>(&e);
    // Elements that are not text, and texts other than the two below, add nothing; the filter
    // fails only if no element is left.
    if (v == nullptr) continue;
    if (*v == "locked") {
      parts.emplace_back("(locked)");
    } else if (*v == "inactive") {
      // A user who was never active has a NULL active_time, which the comparison alone would not
      // match. Locked users are excluded, so the two states do not overlap.
      parts.emplace_back("(NOT locked AND (active_time IS NULL OR active_time <= ?))");
      c.args.push_back(SqlValue::Time(boundary));
    }
  }
  // No database accepts the empty "()" such a filter would make.
  if (parts.empty()) return Unexpected(badFilter());
  // The outer parentheses let the caller put NOT in front of the whole alternative and join it
  // with AND.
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
    // One placeholder stands for the whole list, which is bound as a single List value; the query
    // therefore has to run through SelectIn, as runUserQuery does.
    parts.push_back(f.Field + (f.Negate ? " NOT IN (?)" : " IN (?)"));
    out.args.push_back(SqlValue::List(std::move(values)));
  }
  out.sql = joinAnd(parts);
  return out;
}

// Matches the word as a prefix of the three name columns, or exactly as provider key or DN.
// Wildcards typed by the user are escaped to count as plain characters: "a_b" is bound as "a\_b"
// for the prefixes, while the exact comparisons get it unescaped.
SqlCondition buildUserSearchClause(std::string_view word, std::string_view driverName) {
  std::string escaped;
  for (char c : word) {
    if (c == '\\' || c == '%' || c == '_') escaped.push_back('\\');
    escaped.push_back(c);
  }
  std::string_view op = driverName == kPostgresDriverName ? "ILIKE" : "LIKE";
  // Sprintf turns the doubled percent sign into one, the wildcard appended to the bound text.
  std::string like = Sprintf("%s CAST(? AS TEXT) || '%%' ESCAPE '\\'", op);
  SqlCondition c;
  c.sql = "(username " + like + " OR first_name " + like + " OR last_name " + like +
          " OR provider_key = ? OR dn = ?)";
  // Three escaped values, then two raw ones, in the order of the placeholders above.
  for (int i = 0; i < 3; i++) c.args.push_back(SqlValue::Text(escaped));
  for (int i = 0; i < 2; i++) c.args.push_back(SqlValue::Text(std::string(word)));
  return c;
}

Result<UserListing> simpleEnumUsers(StatementRunner& db, const filter::EntityFilters& filters,
                                    const paging::OffsetParams& params) {
  HY_TRY_ASSIGN(SqlCondition where, buildUserFilterClause(filters));
  UserListing listing;
  // Counting needs the filter arguments too, so this must come before they are moved into args.
  HY_TRY_ASSIGN(listing.Info, paging::NewOffsetInfo(db, params, "users", where.sql, where.args));
  std::string dir = params.AscOrder ? "ASC" : "DESC";
  std::string query = "SELECT * FROM users";
  if (!where.sql.empty()) query += " WHERE " + where.sql;
  // The GUID settles ties between equal names and emails, so that users do not shift between
  // pages. dir is one of two fixed words and never caller text.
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
  // The rows come in no set order; ListUsers sorts what it gets.
  query += " LIMIT ?";
  args.push_back(SqlValue::Int(limit));
  return runUserQuery(db, query, std::move(args));
}

Result<UserListing> ListUsers(StatementRunner& db, const filter::EntityFilters& filters, std::string_view query,
                              bool includeRemote, const paging::OffsetParams& queryParams) {
  size_t words = fields(query).size();
  // A query of blanks only is not empty but has no words, so it skips this path and is listed
  // below without a search word.
  if (query.empty() && !includeRemote) return simpleEnumUsers(db, filters, queryParams);
  ScoredUserRecords users;
  if (words > 0) {
    // Applies to each term separately: with a page size of 25, "ann lee" runs three queries of up
    // to 50 rows, and the merged result is then cut to 25.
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
  // This path yields a single page, and the total is the number of users gathered here, not a
  // count made by the database.
  listing.Info.CurrentPageNumber = 1;
  listing.Info.TotalCount = static_cast<paging::TotalCount>(users.size());
  if (queryParams.PageSize > 0 && static_cast<size_t>(queryParams.PageSize) < users.size()) {
    users.resize(static_cast<size_t>(queryParams.PageSize));
  }
  listing.Users = std::move(users);
  return listing;
}

}  // namespace halyard::store
