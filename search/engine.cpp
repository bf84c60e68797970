/*
 * Turns a parsed search line into one SQL statement and its arguments, for items, variants and
 * audit entries alike. Each search starts from a fixed SELECT, and filter helpers append
 * conditions to a Builder, so text and arguments must grow in the same order for every "?" to meet
 * its value. List arguments are then expanded, the rows are counted without ordering, and finally
 * the ordering and paging are added for the fetch. User input travels as bound arguments; column
 * names, operators and sort keys come from constants here. A filter is mostly ANDed to what stands
 * before it, while the values inside one filter are alternatives.
 */
#include "search/engine.h"

#include <algorithm>
#include <cctype>

#include "auth/privileges.h"
#include "caches/identity.h"
#include "store/app_listing.h"
#include "store/bind.h"
#include "store/guid.h"
#include "store/packages.h"
#include "store/permissions.h"
#include "store/tags.h"
#include "util/fmt.h"
#include "util/timefmt.h"
#include "versioning/specifier.h"
#include "worker/apptypes/app_mode.h"

namespace halyard::search {

namespace {

using store::SqlValue;
using store::filter::EntityFilter;
using store::filter::EntityFilters;

// Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values, which bytes above 127 would be where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A filter element holds either text or an integer. Turning both into text lets a filter treat a
// value that was read as a number, such as the 3 of python:3, like any other word.
std::string textOf(const store::filter::Element& e) {
  if (const auto* s = std::get_if<std::string>(&e)) return *s;
  return std::to_string(std::get<int64_t>(e));
}

// The highest role of the searcher's principals per item; owner outranks
// editor so the stronger role is the one reported.
#define RANKED_PERMISSIONS                                                                                        \
  "(SELECT app_id, app_role FROM (SELECT app_id, app_role, ROW_NUMBER() OVER (PARTITION BY app_id ORDER BY CASE " \
  "app_role WHEN 'owner' THEN 4 WHEN 'editor' THEN 3 WHEN 'viewer' THEN 1 ELSE 0 END DESC) AS rank_in_app FROM "  \
  "permissions WHERE principal_id IN (?)) ranked WHERE rank_in_app = 1)"

// Holds two placeholders that come before any filter: the searcher's user id for the bookmark
// join, then the list of principal ids inside the ranked permissions. WHERE 1=1 lets each later
// condition start with AND. The LEFT JOINs keep items that have no vanity path, repository,
// bookmark or role; such an item reports the role 'none'.
constexpr std::string_view kBase =
    "SELECT apps.*, users.first_name AS owner_first_name, users.last_name AS owner_last_name, users.username AS "
    "owner_username, users.email AS owner_email, users.locked AS owner_locked, users.guid AS owner_guid, "
    "COALESCE(permissions.app_role, 'none') AS app_role, bookmarks.user_id IS NOT NULL AS bookmarked FROM apps JOIN "
    "users ON apps.principal_id = users.principal_id LEFT JOIN vanities ON apps.id = vanities.app_id LEFT JOIN git "
    "ON apps.id = git.app_id LEFT JOIN bookmarks ON apps.guid = bookmarks.content_guid AND bookmarks.user_id = ? "
    "LEFT JOIN " RANKED_PERMISSIONS " permissions ON apps.id = permissions.app_id WHERE 1=1";

// The seven keyword tests; %1$s is the LIKE operator.
std::string keywordCondition(std::string_view op) {
  return Sprintf(
      "(apps.name %s '%%' || ? || '%%' ESCAPE '\\' OR COALESCE(apps.title %s '%%' || ? || '%%' ESCAPE '\\', FALSE) "
      "OR apps.description %s '%%' || ? || '%%' ESCAPE '\\' OR COALESCE(vanities.path_prefix %s ? || '%%' ESCAPE "
      "'\\', FALSE) OR COALESCE(vanities.path_prefix %s '%%\\/' || ? || '%%' ESCAPE '\\', FALSE) OR "
      "COALESCE(git.repository_url %s ? || '%%' ESCAPE '\\', FALSE) OR COALESCE(git.repository_url %s '%%\\/' || ? "
      "|| '%%' ESCAPE '\\', FALSE))",
      op, op, op, op, op, op, op);
}

bool hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A version-4 RFC 4122 UUID in one of its written forms, as a GUID.
std::optional<store::GUID> contentGuid(std::string_view k) {
  // The prefix is compared without regard to case. Only one wrapping is taken off, so a braced
  // form behind urn:uuid: fails the length test below.
  if (k.size() >= 9 && lower(k.substr(0, 9)) == "urn:uuid:") {
    k.remove_prefix(9);
  } else if (k.size() >= 2 && k.front() == '{' && k.back() == '}') {
    k = k.substr(1, k.size() - 2);
  }
  std::string digits;
  // The dashed form must have dashes at 8, 13, 18 and 23 and nowhere else. The single comparison
  // rejects both a missing dash at one of these places and a stray one elsewhere.
  if (k.size() == 36) {
    for (size_t i = 0; i < k.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (k[i] == '-')) return std::nullopt;
      if (!dash) digits += k[i];
    }
  } else if (k.size() == 32) {
    digits = std::string(k);
  } else {
    // Any other length means the word is no GUID, and addKeywords then searches for it as plain
    // text.
    return std::nullopt;
  }
  if (!std::all_of(digits.begin(), digits.end(), hex)) return std::nullopt;
  digits = lower(digits);
  // With the dashes gone, digit 12 is the version and digit 16 the variant, which RFC 4122 limits
  // to 8, 9, a or b. 6ba7b810-9dad-11d1-80b4-00c04fd430c8 has a 1 at digit 12 and is turned down.
  // Lowercasing first lets A and B pass the variant test.
  if (digits[12] != '4' || std::string_view("89ab").find(digits[16]) == std::string_view::npos) return std::nullopt;
  // Puts the digits back in 8-4-4-4-12 groups, so all accepted spellings of one GUID reach the
  // store in the same form.
  return store::GUIDFromStringOrNil(digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
                                    digits.substr(16, 4) + "-" + digits.substr(20));
}

// When a key is given more than once, the later filters are ignored by callers of this lookup. The
// pointer leads into filters, so the parsed query must outlive it.
const EntityFilter* first(const EntityFilters& filters, std::string_view key) {
  for (const auto& f : filters) {
    if (f.Field == key) return &f;
  }
  return nullptr;
}

// The modes a type value stands for, appended to modes.
void addModes(const std::string& value, std::vector<int64_t>& modes) {
  using worker::apptypes::AppMode;
  // A value found here stands for a whole group of mode numbers; any other value is tried as the
  // name of a single mode.
  static const std::map<std::string, std::vector<int64_t>, std::less<>> categories = {
      {"apis", {5, 8, 12, 6}}, {"app", {1, 15, 11, 19, 9, 17, 10}}, {"jupyter", {7, 16}}, {"scrivel", {14, 13}},
      {"xdm", {3, 2}},
  };
  if (auto it = categories.find(value); it != categories.end()) {
    modes.insert(modes.end(), it->second.begin(), it->second.end());
    return;
  }
  auto mode = worker::apptypes::AppModeFromString(value);
  // An unknown name becomes -1 rather than being skipped. The list then still holds a number no
  // item has, so type:nosuchmode finds nothing and -type:nosuchmode keeps everything.
  int64_t n = mode ? mode->Number() : -1;
  if (std::find(modes.begin(), modes.end(), n) == modes.end()) modes.push_back(n);
}

// An empty list becomes (-1), because IN () is not valid on every database. IN (-1) matches no row
// and NOT IN (-1) keeps all rows with a value, which is what "no such tag" or "no such package"
// should mean.
SqlValue intList(const std::vector<int64_t>& ids) {
  std::vector<SqlValue> out;
  for (int64_t id : ids) out.push_back(SqlValue::Int(id));
  if (out.empty()) out.push_back(SqlValue::Int(-1));
  return SqlValue::List(std::move(out));
}

// The searcher's own principal and those of their groups, the groups read
// through the identity cache the request's checks have already filled.
Result<std::vector<int64_t>> principalIdsOf(store::StatementRunner& db, const store::UserRecord& searcher) {
  HY_TRY_ASSIGN(std::vector<store::GroupRecord> groups, caches::ListUserGroups(db, searcher.Id));
  std::vector<int64_t> ids;
  // The searcher's own principal is added after the groups, so the list is never empty, even for
  // someone in no group.
  ids.reserve(groups.size() + 1);
  for (const auto& g : groups) ids.push_back(g.PrincipalId.Int64());
  ids.push_back(searcher.PrincipalId.Int64());
  return ids;
}

// Statement text and its arguments under construction. The nth "?" in sql takes the nth entry of
// args, so whoever adds a placeholder must push its argument before the next fragment with
// placeholders goes in.
struct Builder {
  std::string sql;
  std::vector<SqlValue> args;
  // The leading space keeps fragments apart, so callers can start straight with AND.
  void add(std::string_view text) {
    sql += ' ';
    sql += text;
  }
};

// What the searcher owns, what is open, or what a principal of theirs holds
// a role on (the ranked permissions joined as "permissions").
void addAccess(Builder& b, const store::UserRecord& searcher) {
  // Where no principal of the searcher has a role, permissions.app_role is NULL and its IN test is
  // not true, so ownership or open access has to let the item through. The surrounding parentheses
  // keep the ORs from loosening the conditions already in the statement.
  b.add("AND (apps.principal_id = ? OR apps.access_type IN (?) OR permissions.app_role IN (?))");
  b.args.push_back(SqlValue::Int(searcher.PrincipalId.Int64()));
  b.args.push_back(SqlValue::List({SqlValue::Text("all"), SqlValue::Text("logged_in")}));
  b.args.push_back(SqlValue::List({SqlValue::Text("viewer"), SqlValue::Text("editor"), SqlValue::Text("owner")}));
}

// Every text keyword must match condition (binding the escaped keyword
// binds times); version-4 GUID keywords restrict to those items.
Status addKeywords(Builder& b, const std::vector<std::string>& keywords, const std::string& condition, int binds) {
  // GUIDs are collected instead of added one by one: two GUID keywords find either item, whereas
  // two text keywords must both match.
  std::vector<SqlValue> guids;
  for (const auto& k : keywords) {
    if (auto g = contentGuid(k)) {
      HY_TRY_ASSIGN(SqlValue v, store::ToSql(*g));
      guids.push_back(std::move(v));
      continue;
    }
    auto [escaped, prefix] = ProcessKeyword(k);
    // Text the database could not hold is never bound. The constant false matches nothing, and
    // with a negating prefix it excludes nothing. It has no placeholder, so no argument is pushed
    // either.
    if (!store::SearchableText(escaped)) {
      b.add("AND " + prefix + "(1=0)");
      continue;
    }
    b.add("AND " + prefix + condition);
    // binds must equal the number of "?" in condition: 7 for the item search, 3 for the variant
    // search. Any other count would shift every argument that follows.
    for (int i = 0; i < binds; ++i) b.args.push_back(SqlValue::Text(escaped));
  }
  // Added after the loop so that the list lands behind the keyword arguments, just as its
  // placeholder stands behind theirs.
  if (!guids.empty()) {
    b.add("AND apps.guid IN (?)");
    b.args.push_back(SqlValue::List(std::move(guids)));
  }
  return Ok();
}

// The name at the front of a package value and the rest.
std::pair<std::string, std::string> splitPackage(std::string_view v) {
  size_t n = 0;
  // A package name has to start with a letter or digit. Anything else returns an empty name, which
  // makes addPackageFilter skip the value.
  if (v.empty() || std::isalnum(static_cast<unsigned char>(v[0])) == 0) return {"", std::string(v)};
  while (n < v.size()) {
    unsigned char c = static_cast<unsigned char>(v[n]);
    // Stops at the first character that cannot be part of a name: "pandas>=1.5,<2" splits into
    // "pandas" and ">=1.5,<2", and "pandas" alone leaves an empty rest.
    if (std::isalnum(c) == 0 && c != '-' && c != '_' && c != '.') break;
    ++n;
  }
  return {std::string(v.substr(0, n)), std::string(v.substr(n))};
}

// Resolves the values to tag ids first and then tests the item against all of them at once, so one
// matching tag is enough.
Status addTagFilter(store::StatementRunner& db, Builder& b, const EntityFilter& f) {
  std::vector<int64_t> ids;
  for (const auto& e : f.Elements) {
    std::string v = textOf(e);
    // A value without a slash stands for every tag of that name, wherever it sits in the tree; a
    // value with one names a single path.
    if (v.find('/') == std::string::npos) {
      HY_TRY_ASSIGN(auto tags, store::ListTagRecords(db, {EntityFilter{"name", {v}, false}}));
      for (const auto& t : tags) ids.push_back(t.Id);
      continue;
    }
    std::vector<std::string> path;
    size_t start = 0;
    // Cuts the path at each slash: "Dept/Finance" gives "Dept", moves start to 5, finds no further
    // slash and ends with "Finance". A doubled slash yields an empty part.
    while (true) {
      size_t slash = v.find('/', start);
      path.push_back(v.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (auto t = store::GetTagRecordByPath(db, path)) ids.push_back(t->Id);
  }
  // Descendants count as well, so filtering by a parent tag also finds items that carry only one
  // of its children.
  if (!ids.empty()) {
    HY_TRY_ASSIGN(auto below, store::ListTagDescendantIds(db, ids));
    ids.insert(ids.end(), below.begin(), below.end());
  }
  // EXISTS is used instead of a join so that an item with several matching tags still appears once
  // and the total stays right. With no ids, intList makes the plain form match nothing and the
  // negated form keep everything.
  b.add(f.Negate ? "AND NOT EXISTS (SELECT 1 FROM tagmap WHERE tagmap.app_id = apps.id AND tagmap.tag_id IN (?))"
                 : "AND EXISTS (SELECT 1 FROM tagmap WHERE tagmap.app_id = apps.id AND tagmap.tag_id IN (?))");
  b.args.push_back(intList(ids));
  return Ok();
}

// yes and no are complete conditions without placeholders, since no argument is bound here. A
// missing filter, several values or a value that is no boolean leaves the statement unchanged.
void addBoolFilter(Builder& b, const EntityFilter* f, std::string_view yes, std::string_view no) {
  if (f == nullptr || f->Elements.size() != 1) return;
  auto v = BoolValue(textOf(f->Elements[0]));
  if (!v) return;
  // The comparison acts as an exclusive or: the value false with Negate set gives false != true,
  // so the yes condition is used, just as for a plain true.
  b.add(*v != f->Negate ? yes : no);
}

// column is written into the statement text itself, so it must be a constant of the caller and
// never a part of the query.
void addVersionFilter(Builder& b, const EntityFilter* f, std::string_view column) {
  if (f == nullptr || f->Elements.size() != 1) return;
  std::string v = textOf(f->Elements[0]);
  // A boolean asks whether a version is recorded at all, whatever it is.
  if (auto truth = BoolValue(v)) {
    b.add(Sprintf(*truth != f->Negate ? "AND apps.%s IS NOT NULL" : "AND apps.%s IS NULL", column));
    return;
  }
  // Two dots or more mean a full version and an exact match, as with 3.11.4. The negated form
  // names NULL explicitly, because NULL <> ? is not true and items without a version would
  // otherwise drop out.
  if (std::count(v.begin(), v.end(), '.') >= 2) {
    b.add(f->Negate ? Sprintf("AND (apps.%s IS NULL OR apps.%s <> ?)", column, column)
                    : Sprintf("AND apps.%s = ?", column));
    b.args.push_back(SqlValue::Text(v));
    return;
  }
  // A shorter version matches as a prefix ending at a dot: 3 becomes "3.%" and finds 3.11.4, while
  // 3.1 becomes "3.1.%" and does not.
  b.add(f->Negate ? Sprintf("AND (apps.%s IS NULL OR apps.%s NOT LIKE ?)", column, column)
                  : Sprintf("AND apps.%s LIKE ?", column));
  b.args.push_back(SqlValue::Text(v + ".%"));
}

Status addPackageFilter(store::StatementRunner& db, Builder& b, const EntityFilter& f) {
  // Conditions and arguments are gathered apart from the builder, so a filter in which no value is
  // usable leaves no trace in it.
  std::string conditions;
  std::vector<SqlValue> args;
  for (const auto& e : f.Elements) {
    auto [name, version] = splitPackage(textOf(e));
    if (name.empty()) continue;
    std::optional<versioning::SpecifierSet> spec;
    // A value with a name but no version part leaves spec empty, and the lookup then gets a null
    // specifier. A version part that does not parse drops that value alone.
    if (!version.empty()) {
      auto parsed = versioning::NewSpecifierSet(version, true);
      if (!parsed) continue;
      spec = std::move(*parsed);
    }
    HY_TRY_ASSIGN(auto bundles, store::GetBundleIdsByPackage(db, name, spec ? &*spec : nullptr));
    std::vector<int64_t> ids;
    for (const auto& id : bundles) ids.push_back(id.Int64());
    if (!conditions.empty()) conditions += " OR ";
    conditions += "apps.bundle_id IN (?)";
    // A package found in no bundle still adds its condition, with the list (-1), so package:nosuch
    // finds nothing instead of being ignored.
    args.push_back(intList(ids));
  }
  if (conditions.empty()) return Ok();
  // The statement is passed as an argument, not as the format, because it can already contain %
  // signs from keyword tests. Items without a bundle are named in the negated form, since NOT
  // applied to a NULL comparison would lose them.
  b.sql = f.Negate ? Sprintf("%s AND (apps.bundle_id IS NULL OR NOT (%s))", b.sql, conditions)
                   : Sprintf("%s AND (%s)", b.sql, conditions);
  for (auto& a : args) b.args.push_back(std::move(a));
  return Ok();
}

void addImageFilter(Builder& b, const EntityFilter& f) {
  std::string pieces;
  for (const auto& e : f.Elements) {
    std::string v = lower(textOf(e));
    // An empty value would become the pattern "%%" and match any item that has an image name.
    if (v.empty()) continue;
    // Each value needs two arguments, one per column. The plain form accepts a match in either
    // column; the negated one demands that neither matches and counts NULL as no match.
    pieces += f.Negate ? "AND ((apps.image_name IS NULL OR LOWER(apps.image_name) NOT LIKE ?) AND "
                         "(apps.default_image_name IS NULL OR LOWER(apps.default_image_name) NOT LIKE ?))"
                       : "OR (LOWER(apps.image_name) LIKE ? OR LOWER(apps.default_image_name) LIKE ?)";
    b.args.push_back(SqlValue::Text("%" + v + "%"));
    b.args.push_back(SqlValue::Text("%" + v + "%"));
  }
  if (pieces.empty()) return;
  // The constant gives the first piece something to attach to: "false OR (a) OR (b)" for plain
  // values, "true AND (a) AND (b)" for negated ones.
  b.sql = Sprintf("%s AND (%s %s)", b.sql, f.Negate ? "true" : "false", pieces);
}

// Sort is only looked up in the map and never copied into the text, so an unknown key falls back
// to the deployment time. Without a Sort, the result for a descending order is " ORDER BY
// bookmarked DESC, apps.last_deployed_time DESC, apps.id DESC".
std::string orderClause(const Options& o) {
  static const std::map<std::string, std::string, std::less<>> keys = {
      {"created_time", "apps.created_time"},
      {"last_deployed_time", "apps.last_deployed_time"},
      {"name", "apps.name"},
      {"title", "apps.title"},
  };
  const std::string dir = o.Order == 2 ? "ASC" : "DESC";
  auto it = keys.find(o.Sort);
  std::string column = it == keys.end() ? "apps.last_deployed_time" : it->second;
  std::string out = " ORDER BY ";
  if (o.Sort.empty()) out += "bookmarked DESC, ";
  // Items without a title come last on both databases; the id last, so that
  // pages never repeat or skip rows.
  const char* nulls = column == "apps.title" ? " NULLS LAST" : "";
  return out + column + " " + dir + nulls + ", apps.id " + dir;
}

}  // namespace

const std::vector<std::string>& ContentKeys() {
  // These names must agree with the ones BuildContentStatement looks for below; a key listed here
  // without a branch there would be parsed and then have no effect.
  static const std::vector<std::string> keys = {"bookmarked", "image", "locked",    "owner", "package", "published",
                                                "python",     "r",     "scheduled", "tag",   "type"};
  return keys;
}

Result<ContentStatement> BuildContentStatement(store::StatementRunner& db, std::string_view query,
                                               const store::UserRecord& searcher, const Options& options) {
  ParsedQuery q = ParseQuery(query, ContentKeys());
  HY_TRY_ASSIGN(std::vector<int64_t> principalIds, principalIdsOf(db, searcher));

  Builder b;
  b.sql = std::string(kBase);
  // The two arguments of kBase go in first and in this order: the user id for the bookmarks, then
  // the principals for the roles.
  b.args.push_back(SqlValue::Int(searcher.Id));
  b.args.push_back(intList(principalIds));
  // With the ViewApps privilege the access condition is left out and every item is a candidate.
  // The role reported is still the searcher's own and may be 'none'.
  if (!searcher.HasPrivilege(auth::AuthPrivilege::ViewApps)) addAccess(b, searcher);

  if (!q.Keywords.empty()) {
    // LIKE on SQLite already ignores case for ASCII letters; PostgreSQL needs ILIKE for that.
    const std::string op = db.DriverName() == store::kPostgresDriverName ? "ILIKE" : "LIKE";
    HY_TRY(addKeywords(b, q.Keywords, keywordCondition(op), 7));
  }

  if (const EntityFilter* f = first(q.Filters, "owner")) {
    std::vector<SqlValue> names;
    for (const auto& e : f->Elements) {
      std::string v = lower(textOf(e));
      // The value is lowercased before the comparison, so @ME works too, and the searcher's name
      // is lowercased to fit LOWER(users.username).
      names.push_back(SqlValue::Text(v == "@me" ? lower(searcher.Username) : v));
    }
    b.add(f->Negate ? "AND LOWER(users.username) NOT IN (?)" : "AND LOWER(users.username) IN (?)");
    b.args.push_back(SqlValue::List(std::move(names)));
  }
  if (const EntityFilter* f = first(q.Filters, "type")) {
    std::vector<int64_t> modes;
    // "cairn" is kept in the content_category column and not among the modes, so it is remembered
    // apart and needs a condition of its own.
    bool cairn = false;
    for (const auto& e : f->Elements) {
      std::string v = lower(textOf(e));
      if (v == "cairn") {
        cairn = true;
      } else {
        addModes(v, modes);
      }
    }
    const std::string_view neg = f->Negate ? "NOT" : "";
    // Three shapes are needed because intList would turn an empty mode list into -1. With both
    // kinds present the OR is bracketed, so that NOT covers modes and category together.
    if (!cairn) {
      b.add(Sprintf("AND apps.app_mode %s IN (?)", neg));
      b.args.push_back(intList(modes));
    } else if (!modes.empty()) {
      b.add(Sprintf("AND %s (apps.app_mode IN (?) OR apps.content_category = ?)", neg));
      b.args.push_back(intList(modes));
      b.args.push_back(SqlValue::Text("cairn"));
    } else {
      b.add(Sprintf("AND %s (apps.content_category = ?)", neg));
      b.args.push_back(SqlValue::Text("cairn"));
    }
  }
  if (const EntityFilter* f = first(q.Filters, "tag")) HY_TRY(addTagFilter(db, b, *f));
  addBoolFilter(b, first(q.Filters, "published"), "AND apps.bundle_id IS NOT NULL", "AND apps.bundle_id IS NULL");
  addBoolFilter(b, first(q.Filters, "locked"), "AND apps.locked IS TRUE", "AND apps.locked IS NOT TRUE");
  addBoolFilter(b, first(q.Filters, "bookmarked"), "AND bookmarks.user_id IS NOT NULL",
                "AND bookmarks.user_id IS NULL");
  addBoolFilter(b, first(q.Filters, "scheduled"), "AND EXISTS (SELECT 1 FROM schedule WHERE schedule.app_id = apps.id)",
                "AND NOT EXISTS (SELECT 1 FROM schedule WHERE schedule.app_id = apps.id)");
  addVersionFilter(b, first(q.Filters, "python"), "py_version");
  addVersionFilter(b, first(q.Filters, "r"), "r_version");
  // Unlike the keys read through first, every package filter counts and adds its own AND:
  // package:pandas package:numpy wants both in the bundle, package:pandas,numpy either one. The
  // image filters below work the same way.
  for (const auto& f : q.Filters) {
    if (f.Field == "package") HY_TRY(addPackageFilter(db, b, f));
  }
  for (const auto& f : q.Filters) {
    if (f.Field == "image") addImageFilter(b, f);
  }

  // The ordering is returned separately, so that the count can run on the statement without it.
  HY_TRY_ASSIGN(store::Expanded e, store::ExpandIn(b.sql, std::move(b.args)));
  return ContentStatement{std::move(e.query), std::move(e.args), orderClause(options)};
}

Result<Page<store::AuthAppRecord>> Engine::Content(std::string_view query, const store::UserRecord& searcher,
                                                   const Options& options) const {
  store::Store& db = *store_;
  HY_TRY_ASSIGN(ContentStatement st, BuildContentStatement(db, query, searcher, options));
  Page<store::AuthAppRecord> page;
  // Must run before the next lines, which move the statement text away and then extend it with
  // ordering and paging. The arguments are given up last, in the fetch.
  HY_TRY_ASSIGN(page.Total, TotalCount(db, st.Sql, st.Args));
  std::string sql = std::move(st.Sql);
  sql += st.Order;
  paginator_.Paginate(options.PageNumber, options.PageSize, sql, st.Args);
  std::string rebound;
  HY_TRY(db.SelectArgs(page.Records, db.RebindView(sql, rebound), std::move(st.Args)));
  return page;
}

const std::vector<std::string>& VariantKeys() {
  static const std::vector<std::string> keys = {"has", "failed", "skipped"};
  return keys;
}

namespace {

// The window start of a "failed" or "skipped" filter (">=" and a time).
Result<std::optional<SqlValue>> since(const EntityFilter* f, const Error& sentinel) {
  // No filter is a success holding an empty optional, while a malformed one is an error that wraps
  // the sentinel, so callers can tell "no window" from "bad window".
  if (f == nullptr) return std::optional<SqlValue>();
  if (f->Elements.size() != 1) return Unexpected(Errorf("%w: expected a single value", sentinel));
  std::string v = textOf(f->Elements[0]);
  if (!v.starts_with(">=")) return Unexpected(Errorf("%w: missing >= prefix in %q", sentinel, v));
  auto t = util::ParseTime(util::kRFC3339Nano, std::string_view(v).substr(2));
  if (!t) return Unexpected(Errorf("%w: cannot parse timestamp in %q", sentinel, v));
  // Bound as the instant in UTC: the stored times are UTC text on SQLite,
  // so a bound offset would compare as text with another zone.
  HY_TRY_ASSIGN(SqlValue value, store::ToSql(*t));
  return std::optional<SqlValue>(std::move(value));
}

// content_name, failures and skips are the names given in the select list of Variants, so sorting
// by failures uses the count with its 0 for variants that have none. As in orderClause, unknown
// keys fall back and the id breaks ties.
std::string variantOrder(const Options& o) {
  static const std::map<std::string, std::string, std::less<>> keys = {
      {"created_time", "variants.created_time"},
      {"render_time", "variants.render_time"},
      {"variant_name", "variants.name"},
      {"content_name", "content_name"},
      {"failures", "failures"},
      {"skips", "skips"},
  };
  const std::string dir = o.Order == 2 ? "ASC" : "DESC";
  auto it = keys.find(o.Sort);
  std::string column = it == keys.end() ? "variants.created_time" : it->second;
  // Variants never rendered come last on both databases.
  const char* nulls = column == "variants.render_time" ? " NULLS LAST" : "";
  return " ORDER BY " + column + " " + dir + nulls + ", variants.id " + dir;
}

}  // namespace

Result<Page<VariantSearchRecord>> Engine::Variants(std::string_view query, const store::UserRecord& searcher,
                                                   const Options& options) const {
  store::Store& db = *store_;
  ParsedQuery q = ParseQuery(query, VariantKeys());
  // Both windows are checked before the first database read, so a malformed filter fails early.
  HY_TRY_ASSIGN(auto failedSince, since(first(q.Filters, "failed"), ErrInvalidFailedSince));
  HY_TRY_ASSIGN(auto skippedSince, since(first(q.Filters, "skipped"), ErrInvalidSkippedSince));
  bool hasFailed = false, hasSkipped = false;
  if (const EntityFilter* f = first(q.Filters, "has")) {
    // Values of "has" other than these two are ignored.
    for (const auto& e : f->Elements) {
      hasFailed = hasFailed || textOf(e) == "failed";
      hasSkipped = hasSkipped || textOf(e) == "skipped";
    }
  }
  HY_TRY_ASSIGN(std::vector<int64_t> principalIds, principalIdsOf(db, searcher));

  Builder b;
  // The jobs are counted per variant inside the two subqueries, so joining them adds at most one
  // row each and cannot multiply variants. A time window narrows the counted jobs there and
  // thereby the figures shown. Variants with visibility 2 never appear, those with visibility 1
  // only for their owner.
  b.sql = std::string(
              "SELECT variants.*, apps.guid AS content_guid, apps.name AS content_name, apps.title AS content_title, "
              "COALESCE(f.failures, 0) AS failures, f.last_failed, COALESCE(s.skips, 0) AS skips, s.last_skipped FROM "
              "variants JOIN apps ON apps.id = variants.app_id JOIN users ON users.principal_id = apps.principal_id "
              "LEFT JOIN " RANKED_PERMISSIONS
              " permissions ON apps.id = permissions.app_id LEFT JOIN (SELECT variant_id, COUNT(*) AS failures, "
              "MAX(end_time) AS last_failed FROM jobs WHERE exit_code IS NOT NULL AND exit_code != 0 AND queued_time "
              "IS NOT NULL") +
          (failedSince ? " AND end_time >= ?" : "") +
          " GROUP BY variant_id) f ON f.variant_id = variants.id LEFT JOIN (SELECT variant_id, COUNT(*) AS skips, "
          "MAX(scheduled_time) AS last_skipped FROM jobs WHERE status = 3" +
          (skippedSince ? " AND scheduled_time >= ?" : "") +
          " GROUP BY variant_id) s ON s.variant_id = variants.id WHERE variants.visibility != 2 AND "
          "(variants.visibility != 1 OR variants.owner_id = ?)";
  // The arguments follow the placeholders through the statement: principals, the failure window,
  // the skip window, then the searcher. A window is pushed only if its text was put in above.
  b.args.push_back(intList(principalIds));
  if (failedSince) b.args.push_back(*failedSince);
  if (skippedSince) b.args.push_back(*skippedSince);
  b.args.push_back(SqlValue::Int(searcher.Id));
  // Variants are opened up by ViewAppSettings, a different privilege from the one used for items.
  if (!searcher.HasPrivilege(auth::AuthPrivilege::ViewAppSettings)) addAccess(b, searcher);
  const std::string op = db.DriverName() == store::kPostgresDriverName ? "ILIKE" : "LIKE";
  const std::string keyword = Sprintf(
      "(variants.name %s '%%' || ? || '%%' ESCAPE '\\' OR apps.name %s '%%' || ? || '%%' ESCAPE '\\' OR "
      "COALESCE(apps.title %s '%%' || ? || '%%' ESCAPE '\\', FALSE))",
      op, op, op);
  HY_TRY(addKeywords(b, q.Keywords, keyword, 3));
  // Giving a time window asks for failures or skips by itself, without "has" being needed.
  const bool wantFailed = failedSince.has_value() || hasFailed;
  const bool wantSkipped = skippedSince.has_value() || hasSkipped;
  // Asking for both means either one is enough. A variant with no such jobs has NULL in f.failures
  // or s.skips, which is not greater than 0 and so does not pass.
  if (wantFailed && wantSkipped) {
    b.add("AND (f.failures > 0 OR s.skips > 0)");
  } else if (wantFailed) {
    b.add("AND f.failures > 0");
  } else if (wantSkipped) {
    b.add("AND s.skips > 0");
  }
  HY_TRY_ASSIGN(store::Expanded e, store::ExpandIn(b.sql, std::move(b.args)));
  Page<VariantSearchRecord> page;
  HY_TRY_ASSIGN(page.Total, TotalCount(db, e.query, e.args));
  std::string sql = e.query + variantOrder(options);
  paginator_.Paginate(options.PageNumber, options.PageSize, sql, e.args);
  HY_TRY(db.SelectArgs(page.Records, db.Rebind(sql), std::move(e.args)));
  return page;
}

const std::vector<std::string>& AuditLogKeys() {
  static const std::vector<std::string> keys = {"user_id", "user_guid", "action", "to", "from"};
  return keys;
}

namespace {

// A decimal integer of 0 or more, an optional sign allowed.
std::optional<int64_t> nonNegative(std::string_view v) {
  std::string_view digits = v;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // At most 18 digits are taken, since any such number fits in int64_t and std::stoll cannot
  // overflow; longer input is refused.
  if (digits.empty() || digits.size() > 18 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t n = std::stoll(std::string(digits));
  // Reading v[0] is fine because digits is not empty, so v is not either. "-0" becomes 0 and is
  // accepted, "+7" gives 7, "-5" is refused.
  if (v[0] == '-') n = -n;
  if (n < 0) return std::nullopt;
  return n;
}

// One RFC 3339 time with seconds and a zone.
std::optional<store::TimePoint> oneTime(const EntityFilter* f) {
  // Unlike since, a missing, repeated or unreadable value is no error here; it only leaves the
  // filter out.
  if (f == nullptr || f->Elements.size() != 1) return std::nullopt;
  auto t = util::ParseTime(util::kRFC3339Nano, textOf(f->Elements[0]));
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

Result<Page<store::ActionEntry>> Engine::AuditLogs(std::string_view query, const Options& options) const {
  if (!options.Sort.empty()) return Unexpected(errors::New("sort option is not supported for audit logs"));
  store::Store& db = *store_;
  ParsedQuery q = ParseQuery(query, AuditLogKeys());
  Builder b;
  b.sql = "SELECT * FROM audit_logs WHERE 1=1";
  const std::string op = db.DriverName() == store::kPostgresDriverName ? "ILIKE" : "LIKE";
  const std::string keyword = Sprintf(
      "(action %s '%%' || ? || '%%' ESCAPE '\\' OR event_desc %s '%%' || ? || '%%' ESCAPE '\\' OR user_desc %s "
      "'%%' || ? || '%%' ESCAPE '\\')",
      op, op, op);
  // Has its own loop instead of addKeywords, because a GUID typed as a keyword is plain text here
  // and must not become a condition on apps.guid.
  for (const auto& k : q.Keywords) {
    auto [escaped, prefix] = ProcessKeyword(k);
    if (!store::SearchableText(escaped)) {
      b.add("AND " + prefix + "(1=0)");
      continue;
    }
    b.add("AND " + prefix + keyword);
    for (int i = 0; i < 3; ++i) b.args.push_back(SqlValue::Text(escaped));
  }
  if (const EntityFilter* f = first(q.Filters, "user_id")) {
    std::vector<SqlValue> ids;
    bool ok = true;
    for (const auto& e : f->Elements) {
      auto n = nonNegative(textOf(e));
      if (!n) ok = false;
      if (n) ids.push_back(SqlValue::Int(*n));
    }
    // One value that is no valid id drops the whole filter, not just that value: user_id:5,x
    // leaves the entries unrestricted by user.
    if (ok && !ids.empty()) {
      b.add(f->Negate ? "AND user_id NOT IN (?)" : "AND user_id IN (?)");
      b.args.push_back(SqlValue::List(std::move(ids)));
    }
  }
  if (const EntityFilter* f = first(q.Filters, "user_guid")) {
    std::vector<SqlValue> guids;
    bool ok = true;
    for (const auto& e : f->Elements) {
      auto g = contentGuid(textOf(e));
      if (!g) {
        ok = false;
        // The same rule as for user_id: a single value that is no version-4 GUID discards the
        // filter.
        break;
      }
      HY_TRY_ASSIGN(SqlValue v, store::ToSql(*g));
      guids.push_back(std::move(v));
    }
    if (ok && !guids.empty()) {
      b.add(f->Negate ? "AND user_guid NOT IN (?)" : "AND user_guid IN (?)");
      b.args.push_back(SqlValue::List(std::move(guids)));
    }
  }
  if (const EntityFilter* f = first(q.Filters, "action")) {
    std::vector<SqlValue> actions;
    for (const auto& e : f->Elements) actions.push_back(SqlValue::Text(lower(textOf(e))));
    b.add(f->Negate ? "AND LOWER(action) NOT IN (?)" : "AND LOWER(action) IN (?)");
    b.args.push_back(SqlValue::List(std::move(actions)));
  }
  // t has a value only if f is not null, which is why f can be used inside. Both "to" and "from"
  // include their bound, and each negated form is the exact opposite: time > ? against time <= ?.
  if (const EntityFilter* f = first(q.Filters, "to"); auto t = oneTime(f)) {
    b.add(f->Negate ? "AND time > ?" : "AND time <= ?");
    HY_TRY_ASSIGN(SqlValue v, store::ToSql(*t));
    b.args.push_back(std::move(v));
  }
  if (const EntityFilter* f = first(q.Filters, "from"); auto t = oneTime(f)) {
    b.add(f->Negate ? "AND time < ?" : "AND time >= ?");
    HY_TRY_ASSIGN(SqlValue v, store::ToSql(*t));
    b.args.push_back(std::move(v));
  }
  HY_TRY_ASSIGN(store::Expanded e, store::ExpandIn(b.sql, std::move(b.args)));
  Page<store::ActionEntry> page;
  // Counted before ordering and paging are added, so Total covers every matching entry and not
  // just the page.
  HY_TRY_ASSIGN(page.Total, TotalCount(db, e.query, e.args));
  // The id after the time, so that pages never repeat or skip entries.
  std::string sql = e.query + (options.Order == 2 ? " ORDER BY time ASC, id ASC" : " ORDER BY time DESC, id DESC");
  paginator_.Paginate(options.PageNumber, options.PageSize, sql, e.args);
  HY_TRY(db.SelectArgs(page.Records, db.Rebind(sql), std::move(e.args)));
  return page;
}

std::shared_ptr<Engine> New(std::shared_ptr<store::Store> store) { return std::make_shared<Engine>(std::move(store)); }

}  // namespace halyard::search
