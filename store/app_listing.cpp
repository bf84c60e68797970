/*
 * Compiles filters and a search term into condition text with separate bound arguments, appends
 * them to a fixed SELECT over apps and users, and sorts the rows in memory. ListAppRecords picks
 * the listing by caller; listAll serves the two without a user, and ListAppRecordsForUser adds the
 * user's role and default visibility. They end in run, which leaves list arguments to SelectIn.
 * Arguments are matched by position, so they must be pushed in the order their placeholders stand
 * in the finished statement.
 */
#include "store/app_listing.h"

#include <algorithm>
#include <map>

#include "api/api_error.h"
#include "store/bind.h"
#include "store/guid.h"
#include "util/fmt.h"
#include "util/utf8.h"

namespace halyard::store {

namespace {

namespace authroles = auth::authroles;

// Filter fields and the columns they name. Only these texts reach SQL.
const std::map<std::string, std::string, std::less<>>& columnMap() {
  // The columns are qualified, so a statement that takes these conditions must have both apps and
  // users in its FROM under those names.
  static const std::map<std::string, std::string, std::less<>> m = {
      {"account_id", "users.id"},
      {"account_guid", "users.guid"},
      {"name", "apps.name"},
      {"id", "apps.id"},
      {"guid", "apps.guid"},
      {"app_mode", "apps.app_mode"},
      {"content_category", "apps.content_category"},
      {"access_type", "apps.access_type"},
      {"title", "apps.title"},
      {"bundle_id", "apps.bundle_id"},
      {"has_parameters", "apps.has_parameters"},
  };
  return m;
}

// Longer terms match nothing: SQLite refuses patterns past 50,000 bytes,
// and an escaped term may double in length.
constexpr size_t kMaxSearchBytes = 16 * 1024;

}  // namespace

bool SearchableText(std::string_view term) {
  // A term of exactly 16,384 bytes passes: fully escaped it has 32,768, which with the few pattern
  // characters stays below SQLite's limit.
  if (term.size() > kMaxSearchBytes || term.find('\0') != std::string_view::npos) return false;
  while (!term.empty()) {
    auto d = util::DecodeRune(term);
    // An invalid byte decodes to the error rune with size 1. A genuine U+FFFD in the text gives
    // the same rune with size 3 and is accepted, so both parts of the test are needed.
    if (d.rune == util::kRuneError && d.size == 1) return false;
    term.remove_prefix(d.size);
  }
  return true;
}

namespace {

constexpr std::string_view kSpecial[] = {"tag", "deployed", "locked"};

// Numbers are true unless 0; strings are true only in the spellings listed, so "yes" and "tRUE"
// count as false rather than as errors.
bool truth(const filter::Element& e) {
  if (const auto* i = std::get_if<int64_t>(&e)) return *i != 0;
  const std::string& s = std::get<std::string>(e);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// "(yes)" or "(no)" per value by its truth against negate, OR-ed.
std::string truthTerms(const filter::EntityFilter& f, std::string_view yes, std::string_view no) {
  std::string out;
  for (const auto& e : f.Elements) {
    if (!out.empty()) out += " OR ";
    // Differs means yes: "true" without negate picks yes, "true" with negate picks no. The values
    // "true" and 0 together give yes OR no, which lets both kinds through. Callers skip an empty
    // list, which would leave empty parentheses.
    out += truth(e) != f.Negate ? yes : no;
  }
  return " AND (" + out + ")";
}

bool hasField(const filter::EntityFilters& filters, std::string_view field) {
  return std::any_of(filters.begin(), filters.end(), [&](const auto& f) { return f.Field == field; });
}

// The owner_ aliases keep these apart from columns of the same name in apps.*, such as guid and
// locked.
constexpr std::string_view kOwnerColumns =
    "users.first_name AS owner_first_name, users.last_name AS owner_last_name, users.username AS owner_username, "
    "users.email AS owner_email, users.locked AS owner_locked, users.guid AS owner_guid";
// Newest deployment first, the newer id first among equal times. Sorted
// here rather than by the database: most listings hold one item or a few
// (a look-up by name), whose sort still costs a shared database an eighth
// of the statement, and the servers are the part that scales.
void newestFirst(std::vector<AuthAppRecord>& items) {
  auto before = [](const AuthAppRecord& a, const AuthAppRecord& b) {
    if (a.App.LastDeployed != b.App.LastDeployed) return a.App.LastDeployed > b.App.LastDeployed;
    return a.App.Id > b.App.Id;
  };
  // Lists of none or one, and lists already in order, end here without any moving.
  if (std::is_sorted(items.begin(), items.end(), before)) return;
  // The records are large: sort their positions, then move each once.
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  // The comparison reads items, so the records must stay in place until this sort is done.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return before(items[a], items[b]); });
  std::vector<AuthAppRecord> sorted;
  sorted.reserve(items.size());
  // order holds each position once, so no record is moved from twice.
  for (size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

Result<std::vector<AuthAppRecord>> run(StatementRunner& db, const std::string& query, std::vector<SqlValue> args) {
  std::vector<AuthAppRecord> out;
  HY_TRY(db.SelectIn(out, query, std::move(args)));
  newestFirst(out);
  return out;
}

// The unpersonalised listings: the owner as user_id, no role.
Result<std::vector<AuthAppRecord>> listAll(StatementRunner& db, const filter::EntityFilters& filters,
                                           std::string_view search, bool allAccessOnly) {
  // Compiled before the search term is looked at, so an unknown field is an error even when the
  // term could match nothing.
  HY_TRY_ASSIGN(SqlConditions c, CompileAppFilters(filters));
  if (!search.empty() && !SearchableText(search)) return std::vector<AuthAppRecord>{};
  SqlConditions s = CompileAppSearch(db.DriverName(), search);
  std::vector<SqlValue> args;
  // The always-true start lets the conditions that follow begin with AND, whether or not there are
  // any.
  std::string where = " WHERE 1=1";
  if (allAccessOnly) {
    where = " WHERE apps.access_type = ?";
    // Pushed first because its placeholder stands ahead of those of the filters and the search.
    args.push_back(SqlValue::Text("all"));
  }
  for (auto& a : c.Args) args.push_back(std::move(a));
  for (auto& a : s.Args) args.push_back(std::move(a));
  // The conditions are appended after Sprintf, not passed through its format: the search patterns
  // contain "%", which would be read as directives. The same holds in ListAppRecordsForUser.
  return run(db,
             Sprintf("SELECT apps.*, users.id AS user_id, %s, '' AS app_role FROM apps JOIN users ON "
                     "apps.principal_id = users.principal_id",
                     kOwnerColumns) +
                 where + " " + c.Text + s.Text,
             std::move(args));
}

}  // namespace

const std::vector<std::string>& AppListingFilterFields() {
  static const std::vector<std::string> fields = [] {
    std::vector<std::string> out;
    // Taken from the map that CompileAppFilters looks fields up in, so a column added there is
    // accepted and listed together.
    for (const auto& [k, v] : columnMap()) out.push_back(k);
    for (auto s : kSpecial) out.emplace_back(s);
    return out;
  }();
  return fields;
}

std::string EscapeLikeTerm(std::string_view term) {
  std::string out;
  for (char c : term) {
    // "50%_a" becomes "50\%\_a". Going byte by byte is enough for UTF-8, where these ASCII
    // characters never occur inside a longer sequence.
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// Text and Args grow in step: each "?" has one entry in Args, and a List counts as one entry until
// it is expanded.
Result<SqlConditions> CompileAppFilters(const filter::EntityFilters& filters) {
  SqlConditions out;
  auto add = [&](std::string_view text) {
    if (!out.Text.empty()) out.Text += ' ';
    out.Text += text;
  };
  for (const auto& f : filters) {
    if (f.Field == "tag") {
      // EXISTS yields an item once even if it carries several of the tags; a join would repeat its
      // row.
      add("AND EXISTS ( SELECT 1 FROM tagmap tm WHERE tm.app_id = apps.id AND tm.tag_id IN (?) )\n");
      std::vector<SqlValue> values;
      for (const auto& e : f.Elements) values.push_back(filter::ElementValue(e));
      // An empty tag list becomes an empty List, which the query refuses with an error; the other
      // fields add no condition when they have no values.
      out.Args.push_back(values.size() == 1 ? values[0] : SqlValue::List(std::move(values)));
      continue;
    }
    if (f.Field == "deployed") {
      // truthTerms starts with a space and add puts its own separator, so the first character is
      // dropped.
      if (!f.Elements.empty()) add(truthTerms(f, "(apps.bundle_id IS NOT NULL)", "(apps.bundle_id IS NULL)").substr(1));
      continue;
    }
    if (f.Field == "locked") {
      if (!f.Elements.empty()) add(truthTerms(f, "(apps.locked)", "(NOT apps.locked)").substr(1));
      continue;
    }
    auto it = columnMap().find(f.Field);
    // An unknown field stops the compilation instead of being ignored, which would widen the
    // listing. From here on only the mapped column name is used in the text.
    if (it == columnMap().end()) return Unexpected(api::NewApiUserError(11));
    const std::string& column = it->second;
    const bool guidColumn = column == "users.guid" || column == "apps.guid";
    std::vector<SqlValue> values;
    for (const auto& e : f.Elements) {
      const auto* text = std::get_if<std::string>(&e);
      if (guidColumn && text != nullptr) {
        // Text that is no GUID becomes the nil GUID instead of an error, so such a filter is still
        // a comparison, just with a value no ordinary item has.
        HY_TRY_ASSIGN(SqlValue g, ToSql(GUIDFromStringOrNil(*text)));
        values.push_back(std::move(g));
      } else {
        values.push_back(filter::ElementValue(e));
      }
    }
    if (values.empty()) continue;
    if (values.size() == 1) {
      // By SQL's rules a NULL column satisfies neither form: an undeployed item, whose bundle_id
      // is NULL, passes neither "= ?" nor "!= ?" on that field.
      add(Sprintf(f.Negate ? "AND %s != ?" : "AND %s = ?", column));
      out.Args.push_back(std::move(values[0]));
    } else {
      add(Sprintf(f.Negate ? "AND %s NOT IN (?)" : "AND %s IN (?)", column));
      out.Args.push_back(SqlValue::List(std::move(values)));
    }
  }
  return out;
}

SqlConditions CompileAppSearch(std::string_view driver, std::string_view search) {
  SqlConditions out;
  if (search.empty()) return out;
  std::string_view like;
  if (driver == kPostgresDriverName) {
    // PostgreSQL's LIKE is case-sensitive, whereas SQLite's ignores case for ASCII letters by
    // default.
    like = "ILIKE";
  } else if (driver == kSqliteDriverName) {
    like = "LIKE";
  } else {
    out.Text = "N/A";
    return out;
  }
  // Each alternative is a fixed pattern around the bound term.
  constexpr std::pair<std::string_view, std::string_view> kAlternatives[] = {
      {"apps.name", "? || '%'"},          {"apps.name", "'%\\_' || ? || '%'"}, {"apps.name", "'%-' || ? || '%'"},
      {"apps.title", "? || '%'"},         {"apps.title", "'% ' || ? || '%'"},  {"apps.title", "'%\\_' || ? || '%'"},
      {"apps.title", "'%-' || ? || '%'"}, {"users.username", "? || '%'"},      {"users.first_name", "? || '%'"},
      {"users.last_name", "? || '%'"},
  };
  std::string term = EscapeLikeTerm(search);
  std::string text;
  for (const auto& [column, pattern] : kAlternatives) {
    if (!text.empty()) text += " OR ";
    // The ESCAPE clause is required on SQLite, whose LIKE has no escape character by default. With
    // it, '%\_' || ? || '%' needs a real underscore before the term: "b" finds "a_b" but not
    // "axb".
    text += Sprintf("%s %s %s ESCAPE '\\'", column, like, pattern);
    out.Args.push_back(SqlValue::Text(term));
  }
  // The parentheses keep the ORs together; without them a match on a later alternative would
  // bypass the conditions before it.
  out.Text = " AND (" + text + ")";
  return out;
}

Result<std::vector<AuthAppRecord>> ListAppRecords(StatementRunner& db, const filter::EntityFilters& filters,
                                                  const UserRecord& user, authroles::AppRole min, bool all,
                                                  std::string_view search) {
  // Tested before the user, so all also lifts the restrictions for a signed-in caller.
  if (all) return ListAppRecordsAll(db, filters, search);
  if (user.Id == 0) return ListAppRecordsAllAccess(db, filters, search);
  return ListAppRecordsForUser(db, filters, search, user, min);
}

Result<std::vector<AuthAppRecord>> ListAppRecordsAll(StatementRunner& db, const filter::EntityFilters& filters,
                                                     std::string_view search) {
  return listAll(db, filters, search, false);
}

Result<std::vector<AuthAppRecord>> ListAppRecordsAllAccess(StatementRunner& db, const filter::EntityFilters& filters,
                                                           std::string_view search) {
  return listAll(db, filters, search, true);
}

Result<std::vector<AuthAppRecord>> ListAppRecordsForUser(StatementRunner& db, const filter::EntityFilters& filters,
                                                         std::string_view search, const UserRecord& user,
                                                         authroles::AppRole min) {
  HY_TRY_ASSIGN(SqlConditions c, CompileAppFilters(filters));
  if (!search.empty() && !SearchableText(search)) return std::vector<AuthAppRecord>{};
  // Held back, because the user id, roles and principal have placeholders further to the front.
  std::vector<SqlValue> condArgs = std::move(c.Args);
  if (!hasField(filters, "deployed")) {
    // users is joined as the item's owner, so users.id = ? lets through the caller's own
    // undeployed items. Text and argument are added together to stay in step.
    c.Text += " AND (apps.bundle_id IS NOT NULL OR (apps.bundle_id IS NULL AND users.id = ?))";
    condArgs.push_back(SqlValue::Int(user.Id));
  }
  if (!hasField(filters, "locked")) c.Text += " AND NOT apps.locked";
  SqlConditions s = CompileAppSearch(db.DriverName(), search);
  std::vector<SqlValue> roles;
  for (const auto& r : authroles::MinRoleInclusionList(min)) roles.push_back(SqlValue::Text(r));
  std::vector<SqlValue> args;
  // Order of the placeholders: user id in the SELECT list, roles and principal in the JOIN, then
  // the conditions and last the search.
  args.push_back(SqlValue::Int(user.Id));
  args.push_back(SqlValue::List(std::move(roles)));
  args.push_back(SqlValue::Int(user.PrincipalId.Int64()));
  for (auto& a : condArgs) args.push_back(std::move(a));
  for (auto& a : s.Args) args.push_back(std::move(a));
  // The role test belongs to the LEFT JOIN, not to WHERE: an item without a matching permission
  // stays in the list with role '', where a WHERE condition would drop it. The CAST gives the
  // bound id a definite integer type in the result.
  return run(db,
             Sprintf("SELECT apps.*, %s, CAST(? AS BIGINT) AS user_id, COALESCE(permissions.app_role, '') AS "
                     "app_role FROM apps JOIN users ON apps.principal_id = users.principal_id LEFT JOIN permissions "
                     "ON apps.id = permissions.app_id AND COALESCE(permissions.app_role, 'none') IN (?) AND "
                     "permissions.principal_id = ? WHERE 1=1 ",
                     kOwnerColumns) +
                 c.Text + s.Text,
             std::move(args));
}

}  // namespace halyard::store
