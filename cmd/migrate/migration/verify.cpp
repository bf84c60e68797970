/*
 * Checks a finished copy by comparing the two databases. VerifyDBRows compares the counts;
 * VerifyDBIntegrity reads each table that has source rows from both sides through dumpTable, which
 * brings columns and rows into a common order, and then compares row i with row i through equals.
 * Because that walk follows the source's rows, surplus rows in the target show up in the counts
 * alone, so the two checks complement each other. Value rules allow for the forms in which SQLite
 * and PostgreSQL hand back the same data.
 */
#include "cmd/migrate/migration/verify.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "cmd/accountctl/command.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"
#include "util/stdlog.h"

namespace halyard::migration {
namespace {

using K = store::SqlValue::Kind;

bool textual(const store::SqlValue& v) { return v.kind() == K::Text || v.kind() == K::Blob; }

// The whole text as a 64-bit float.
std::optional<double> parseFloat(const std::string& s) {
  // strtod skips leading white space, so it is refused here; the end check below refuses anything
  // left over. "1.50" gives 1.5, while "1.5x" and " 1.5" give nothing.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front()))) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE) return std::nullopt;
  return d;
}

// Rounds down rather than toward zero, so half a second before 1970 is second -1 and does not fall
// together with half a second after it.
int64_t wholeSeconds(store::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The last resort of equals, for pairs without a rule of their own: the kinds must match, so the
// integer 1 and the boolean true differ here.
bool sameValue(const store::SqlValue& a, const store::SqlValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::Null: return true;
    case K::Int:
    case K::Bool: return a.AsInt() == b.AsInt();
    case K::Float: return a.AsFloat() == b.AsFloat();
    case K::Text:
    case K::Blob: return a.AsText() == b.AsText();
    case K::Time: return a.AsTime() == b.AsTime();
    case K::List: return false;
  }
  return false;
}

// The value's place in the order rows are paired by: its rank, then a
// number or a text within the rank.
struct sortKey {
  // The default comparison goes through the members in the order they are declared, so rank must
  // stay first.
  int rank = 0;
  long double number = 0;
  std::string text;
  auto operator<=>(const sortKey&) const = default;
};

sortKey keyOf(const store::SqlValue& v) {
  switch (v.kind()) {
    case K::Null: return {0, 0, ""};
    case K::Int:
    case K::Bool: return {1, static_cast<long double>(v.AsInt()), ""};
    case K::Float: return {1, v.AsFloat(), ""};
    // Cut to the second as in equals; otherwise two rows whose times differ by a fraction lost on
    // one side could sort differently in each database.
    case K::Time: return {2, static_cast<long double>(wholeSeconds(v.AsTime())), ""};
    case K::Text:
    case K::Blob:
      // A number kept as text on one side (a float column read back as
      // numeric text, say) sorts as the number it is.
      if (auto d = parseFloat(v.AsText())) return {1, *d, ""};
      return {3, 0, v.AsText()};
    case K::List: break;
  }
  return {4, 0, ""};
}

// SELECT * returns the columns in each database's own order, so they are rearranged by name. Read
// as id, uid, name, they give byName {0, 2, 1} and come out as id, name, uid.
Result<Dump> readTable(MigrationStore& db, const std::string& table) {
  HY_TRY_ASSIGN(auto rows, db.Runner().QueryArgs(Sprintf("SELECT * FROM %s", table), {}));
  const std::vector<std::string>& read = rows.Columns();
  std::vector<size_t> byName(read.size());
  for (size_t i = 0; i < byName.size(); i++) byName[i] = i;
  std::sort(byName.begin(), byName.end(), [&](size_t a, size_t b) { return read[a] < read[b]; });
  Dump out;
  std::vector<bool> guid;
  for (size_t i : byName) {
    out.columns.push_back(read[i]);
    guid.push_back(isGUIDColumn(read[i]));
  }
  while (true) {
    HY_TRY_ASSIGN(bool more, rows.Next());
    if (!more) break;
    std::vector<store::SqlValue> row;
    row.reserve(byName.size());
    for (size_t c = 0; c < byName.size(); c++) {
      // Taken as mutable so that the value can be moved out of the cursor's row; byName holds each
      // index once, so no value is read after its move.
      store::SqlValue& v = rows.Mutable(byName[c]);
      if (guid[c] && !v.IsNull()) {
        bool convertFailed = false;
        // Both sides pass through the same conversion, so GUIDs that the databases store in
        // different forms can be compared directly.
        HY_TRY_ASSIGN(auto g, GUIDDatabaseValue(v, convertFailed));
        row.push_back(std::move(g));
      } else {
        row.push_back(std::move(v));
      }
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace

std::string render(const store::SqlValue& v, bool literal) {
  switch (v.kind()) {
    case K::Null: return "<nil>";
    case K::Int: return std::to_string(v.AsInt());
    case K::Bool: return v.AsBool() ? "true" : "false";
    case K::Float: return Sprintf("%v", v.AsFloat());
    case K::Text: return literal ? Sprintf("%q", v.AsText()) : v.AsText();
    case K::Blob: {
      // The bytes 1 and 255 come out as [1 255] in plain form and as []byte{0x1, 0xff} in literal
      // form.
      std::string out = literal ? "[]byte{" : "[";
      for (size_t i = 0; i < v.AsText().size(); i++) {
        const auto b = static_cast<unsigned char>(v.AsText()[i]);
        if (i > 0) out += literal ? ", " : " ";
        out += literal ? Sprintf("0x%x", b) : std::to_string(b);
      }
      return out + (literal ? "}" : "]");
    }
    case K::Time: {
      const auto us = std::chrono::floor<std::chrono::microseconds>(v.AsTime().time_since_epoch()).count();
      // Division truncates toward zero, so a negative remainder takes one more second off. One
      // microsecond before 1970 gives second -1 and, by the formula below, the fraction 999999,
      // printed as 1969-12-31 23:59:59.999999.
      const std::time_t secs = static_cast<std::time_t>(us / 1000000 - (us % 1000000 < 0 ? 1 : 0));
      std::tm tm{};
      ::gmtime_r(&secs, &tm);
      char buf[32];
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
      return Sprintf("%s.%06d +0000 UTC", buf, ((us % 1000000) + 1000000) % 1000000);
    }
    case K::List: return "[list]";
  }
  return "?";
}

// Whether text may be a JSON document: its first character can start one.
// Most texts cannot, and a full parse that fails costs a message.
bool mayBeJSON(const std::string& text) {
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    // A cheap filter and no proof: "admin" is turned away here, while "test" passes because of its
    // t and is refused by the parser. Empty or blank text is turned away too.
    return c == '{' || c == '[' || c == '"' || c == '-' || std::isdigit(static_cast<unsigned char>(c)) || c == 't' ||
           c == 'f' || c == 'n';
  }
  return false;
}

std::pair<bool, bool> tryJSONEquals(const store::SqlValue& a, const store::SqlValue& b) {
  if (!textual(a) || !textual(b)) return {false, false};
  if (!mayBeJSON(a.AsText()) || !mayBeJSON(b.AsText())) return {false, false};
  // With false as the last argument a malformed text gives a discarded value instead of an
  // exception; the pair {false, false} then means no verdict, not a difference.
  auto ja = nlohmann::json::parse(a.AsText(), nullptr, false);
  if (ja.is_discarded()) return {false, false};
  auto jb = nlohmann::json::parse(b.AsText(), nullptr, false);
  if (jb.is_discarded()) return {false, false};
  // Compares the parsed documents, so spacing and the order of object keys do not count:
  // {"a":1,"b":2} equals {"b":2, "a":1}. The order of array elements does count.
  return {ja == jb, true};
}

bool equals(const store::SqlValue& source, const store::SqlValue& target, bool toSQLite) {
  // From here on l is the SQLite value and p the PostgreSQL one, whichever way the copy went. The
  // rules below depend on the side, so swapping the two changes results.
  const store::SqlValue& l = toSQLite ? target : source;
  const store::SqlValue& p = toSQLite ? source : target;
  const K lk = l.kind();
  const K pk = p.kind();
  // Compares as numbers, so 0.5 equals the text "0.50"; text that is not a number counts as
  // different.
  if (lk == K::Float && textual(p)) {
    auto d = parseFloat(p.AsText());
    return d && *d == l.AsFloat();
  }
  if (lk == K::Time && pk == K::Time) return wholeSeconds(l.AsTime()) == wholeSeconds(p.AsTime());
  if (lk == K::Blob && pk == K::Bool) return p.AsBool() == (lower(l.AsText()) == "true");
  // Identical texts are equal under each of their rules but one (text
  // against bytes, which must be JSON).
  if ((lk == K::Text || lk == K::Blob) && (pk == K::Text || pk == K::Blob) && !(lk == K::Text && pk == K::Blob) &&
      l.AsText() == p.AsText()) {
    return true;
  }
  if (lk == K::Blob && pk == K::Blob) {
    if (auto [eq, applied] = tryJSONEquals(l, p); applied) return eq;
    // Reached when at least one side is not JSON. The bytes ".5" are no JSON number, yet they
    // equal "0.5" here; if either is no number, the bytes themselves decide.
    auto a = parseFloat(l.AsText());
    auto b = parseFloat(p.AsText());
    if (a && b) return *a == *b;
    return l.AsText() == p.AsText();
  }
  if (lk == K::Blob && pk == K::Text) {
    if (auto [eq, applied] = tryJSONEquals(l, p); applied) return eq;
    return l.AsText() == p.AsText();
  }
  if (lk == K::Text && pk == K::Blob) {
    auto [eq, applied] = tryJSONEquals(l, p);
    return applied && eq;
  }
  if (lk == K::Text && pk == K::Text) {
    if (auto [eq, applied] = tryJSONEquals(l, p); applied) return eq;
    return l.AsText() == p.AsText();
  }
  return sameValue(l, p);
}

int Dump::Column(std::string_view name) const {
  // A binary search, so columns must be sorted by name, as readTable leaves them.
  auto it = std::lower_bound(columns.begin(), columns.end(), name);
  return it != columns.end() && *it == name ? static_cast<int>(it - columns.begin()) : -1;
}

void sortDump(Dump& dump) {
  auto& rows = dump.rows;
  const int id = dump.Column("id");
  // One null or textual id is enough to give up the id order and sort the table by its whole rows.
  const bool byId = !rows.empty() && id >= 0 && std::all_of(rows.begin(), rows.end(), [id](const auto& r) {
    return r[static_cast<size_t>(id)].kind() == K::Int;
  });
  std::vector<size_t> order;
  if (byId) {
    std::vector<std::pair<int64_t, size_t>> ids;
    ids.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); i++) ids.emplace_back(rows[i][static_cast<size_t>(id)].AsInt(), i);
    // The pairs carry the position as well, so rows with the same id keep the order in which they
    // were read.
    std::sort(ids.begin(), ids.end());
    for (const auto& [value, i] : ids) order.push_back(i);
  } else {
    // Rows as their keys, column by column in name order.
    std::vector<std::pair<std::vector<sortKey>, size_t>> keyed;
    keyed.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
      std::vector<sortKey> k;
      for (const auto& v : rows[i]) k.push_back(keyOf(v));
      keyed.emplace_back(std::move(k), i);
    }
    std::sort(keyed.begin(), keyed.end());
    for (const auto& [k, i] : keyed) order.push_back(i);
  }
  std::vector<std::vector<store::SqlValue>> sorted;
  sorted.reserve(rows.size());
  // order names each row once, so moving the rows out leaves none to be read again.
  for (size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

Result<Dump> dumpTable(MigrationStore& db, const std::string& table) {
  HY_TRY_ASSIGN(auto dump, readTable(db, table));
  sortDump(dump);
  return dump;
}

Status VerifyDBRows(MigrationStore& source, MigrationStore& target, const std::vector<std::string>& tables) {
  for (const auto& table : tables) {
    HY_TRY_ASSIGN(int64_t s, CountRows(source.Runner(), table));
    HY_TRY_ASSIGN(int64_t t, CountRows(target.Runner(), table));
    // The target's count comes first: 8 of 10 rows copied reads (8/10). The first table that
    // differs ends the check.
    if (s != t) return Unexpected(Errorf("Incomplete data migration for table: %s (%d/%d)", table, t, s));
    util::stdlog::Printf("Verified Table Count: %s (%d/%d)", table, t, s);
  }
  return Ok();
}

Status VerifyDBIntegrity(MigrationStore& source, MigrationStore& target, const std::vector<std::string>& tables,
                         bool toSQLite) {
  std::vector<std::pair<std::string, int64_t>> counted;
  int64_t widest = 0;
  for (const auto& table : tables) {
    HY_TRY_ASSIGN(int64_t n, CountRows(source.Runner(), table));
    if (n == 0) continue;
    counted.emplace_back(table, n);
    widest = std::max(widest, n);
  }
  Progress progress(accountctl::NewFdWriter(STDOUT_FILENO), ::isatty(STDOUT_FILENO) == 1);
  std::vector<std::string> warnings;
  for (const auto& [table, n] : counted) {
    Progress::Bar* bar = progress.AddBar(table, n, widest);
    // The bar completes on every way out, so the display can end.
    struct complete {
      Progress::Bar* b;
      int64_t n;
      ~complete() { b->Set(n); }
    } done{bar, n};
    // Both copies of the table are held in memory whole, because sorting needs all rows; they are
    // freed before the next table is read.
    HY_TRY_ASSIGN(auto src, dumpTable(source, table));
    HY_TRY_ASSIGN(auto dst, dumpTable(target, table));
    // Maps a source column's index to the target's, with -1 for a column the target lacks. That
    // becomes an error once a row is compared.
    std::vector<int> other;
    for (const auto& c : src.columns) other.push_back(dst.Column(c));
    for (size_t i = 0; i < src.rows.size(); i++) {
      for (size_t c = 0; c < src.columns.size(); c++) {
        const store::SqlValue& value = src.rows[i][c];
        // Tested before the target's row is indexed below. Rows pair up by position, so running
        // out of target rows means that at least one is missing.
        if (i >= dst.rows.size()) {
          return Unexpected(
              Errorf("Data mismatch: could not locate row in destination for table %s, column %s, value %s", table,
                     src.columns[c], render(value, false)));
        }
        if (other[c] < 0) {
          return Unexpected(
              Errorf("Data mismatch: could not locate column in destination for table %s, column %s, value %s", table,
                     src.columns[c], render(value, false)));
        }
        const store::SqlValue& theirs = dst.rows[i][static_cast<size_t>(other[c])];
        if (!equals(value, theirs, toSQLite)) {
          // Literal form keeps kinds apart in the message: the text "1" is shown in quotes and the
          // integer 1 without.
          warnings.push_back(Sprintf("Warning: possible data mismatch in table %s, column %s: %s does not match %s",
                                     table, src.columns[c], render(value, true), render(theirs, true)));
        }
      }
      bar->Add(1);
    }
  }
  // The display ends before the warnings are printed, so they do not run into the bars.
  progress.Wait();
  for (const auto& w : warnings) util::stdlog::Println(w);
  // Differing values are no copy to rely on: the check fails with them.
  if (!warnings.empty()) return Unexpected(Errorf("%d values differ", warnings.size()));
  return Ok();
}

}  // namespace halyard::migration
