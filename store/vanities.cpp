/*
 * Checks, finds and stores vanity paths, the URL prefixes that lead to content items. Two paths
 * conflict when they are equal or one lies below the other, ignoring case. A write normalises the
 * path, searches for conflicts and then changes the row; SetVanityForApp and the two IfPermitted
 * functions do this in one new transaction under a table lock. The plain create, update and remove
 * functions do just the write and leave the checks to their caller. Requests go the other way: the
 * path is cut into its prefixes and matched against the stored ones.
 */
#include "store/vanities.h"

#include <algorithm>
#include <array>

#include "api/api_error.h"
#include "store/app_roles.h"
#include "store/apps.h"
#include "store/content_config.h"
#include "store/errors.h"
#include "store/feature_usage.h"
#include "store/id_list.h"
#include "users/usernames/usernames.h"
#include "util/fmt.h"

namespace halyard::store {

namespace {

// A dashboard at this path adds no reserved prefix of its own.
constexpr std::string_view kDefaultDashboardPath = "/halyard";

// Works byte by byte. The unsigned char parameter matters, since std::tolower is undefined for
// negative values, which a plain char above 127 can be.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Built on the first call and then shared. Names are closed with a slash, so a name "x" blocks
// "/x/y/" but not "/xy/". The last two entries have no closing slash and block whatever continues
// them, such as "/__a/".
const std::vector<std::string>& reservedPrefixes() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    for (std::string_view name : users::usernames::ProhibitedUsernames) out.push_back("/" + lower(name) + "/");
    out.push_back("/__");
    out.push_back("/favicon.ico");
    return out;
  }();
  return list;
}

// "/" + the first segment of a non-default dashboard path + "/".
std::optional<std::string> dashboardPrefix() {
  // Read at each call, unlike the list above, so a changed setting takes effect. With
  // "/dash/main", start is 1 and end is 5, which gives "/dash/"; "dash" without slashes gives the
  // same.
  std::string path = CurrentContentSettings().DashboardPath;
  if (path.empty() || path == kDefaultDashboardPath) return std::nullopt;
  size_t start = path[0] == '/' ? 1 : 0;
  size_t end = path.find('/', start);
  return "/" + lower(path.substr(start, end == std::string::npos ? std::string::npos : end - start)) + "/";
}

// Turns an empty path into "/" and leaves a path that already ends in a slash as it is, so it can
// be applied repeatedly.
std::string withTrailingSlash(std::string_view path) {
  std::string out(path);
  if (out.empty() || out.back() != '/') out += '/';
  return out;
}

// A lone "/" or a path without a leading slash fails. As in lower, the unsigned char parameter
// keeps isalnum defined for bytes above 127.
bool allowedCharacters(std::string_view path) {
  if (path.size() < 2 || path.front() != '/') return false;
  return std::all_of(path.begin() + 1, path.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0 || c == '/' || c == '-' || c == '_'; });
}

// The one error for a taken path, whether the conflict search found it or the database's unique
// constraint did.
Error conflict() { return api::NewApiUserError(51); }

// Rows selected from vanities alone carry the item's id but not its GUID. This does one lookup per
// record and stops at the first that fails.
Status fillGuids(StatementRunner& db, std::vector<VanityRecord>& list) {
  for (auto& v : list) {
    HY_TRY_ASSIGN(AppRecord app, GetAppRecord(db, v.AppId));
    v.AppGuid = app.Guid;
  }
  return Ok();
}

// The query must have a single "?" for arg. No matching row becomes API error 4, which
// findAppVanity relies on to tell "none" from a failed query.
Result<VanityRecord> getVanity(StatementRunner& db, std::string_view query, int64_t arg) {
  VanityRecord v;
  HY_TRY(NoRowsAs(db.Get(v, db.Rebind(query), arg), 4));
  HY_TRY_ASSIGN(AppRecord app, GetAppRecord(db, v.AppId));
  v.AppGuid = app.Guid;
  return v;
}

// The item's vanity, or nullopt when it has none.
Result<std::optional<VanityRecord>> findAppVanity(StatementRunner& db, int64_t appId) {
  auto v = GetVanityByAppId(db, appId);
  if (v) return std::optional<VanityRecord>(std::move(*v));
  // Just code 4 means the item has no vanity. Other errors are passed on, or a failed query would
  // look like a missing row and lead to an insert.
  if (api::IsApiErrorCode(v.error(), 4)) return std::optional<VanityRecord>();
  return Unexpected(v.error());
}

// The conflict check and the write must not interleave with another
// writer's on PostgreSQL; SQLite's write transaction already serialises.
Status lockVanities(StatementRunner& tx) {
  if (tx.DriverName() != kPostgresDriverName) return Ok();
  // This mode shuts out other writers but still lets plain reads through. PostgreSQL holds the
  // lock until the transaction ends, so it must be taken inside one, and before the conflict
  // search.
  HY_TRY(tx.Exec("LOCK TABLE vanities IN EXCLUSIVE MODE"));
  return Ok();
}

// Catches a path or item that the unique constraints refuse even though no conflict was found
// beforehand, for example when a caller writes without the lock. Other errors pass through
// unchanged.
Status takenAsConflict(Status s) {
  if (!s && isUniqueConstraintError(s.error())) return Unexpected(conflict());
  return s;
}

// Paths of at most this many segments are looked up at once; a longer one
// first asks how many segments the longest stored vanity has.
constexpr size_t kSegmentsWithoutBound = 16;

// Drops the prefixes no stored vanity can equal: those with more segments
// than the longest stored one (counted by its slashes; stored paths have no
// empty segments). Binding every prefix of a hostile path of a hundred
// thousand segments would copy each into the statement.
Status keepStorablePrefixes(StatementRunner& db, std::vector<std::string_view>& prefixes) {
  // Short paths skip the extra query, since binding 16 prefixes or fewer costs little.
  if (prefixes.size() <= kSegmentsWithoutBound) return Ok();
  int64_t slashes = 0;
  // Counts slashes as the length lost by removing them: "/a/b/" has 5 characters, 2 without
  // slashes, so 3. COALESCE gives 0 when the table is empty.
  HY_TRY(db.Get(slashes,
                "SELECT COALESCE(MAX(LENGTH(path_prefix) - LENGTH(REPLACE(path_prefix, '/', ''))), 0) FROM vanities"));
  // A path of n segments has n + 1 slashes, so 3 slashes mean 2 segments.
  const size_t segments = slashes > 1 ? static_cast<size_t>(slashes - 1) : 0;
  // The prefixes run from short to long, so cutting the end drops the longest. With no stored
  // vanity the list becomes empty, and callers must check for that before building an IN list.
  if (prefixes.size() > segments) prefixes.resize(segments);
  return Ok();
}

}  // namespace

AuditActionObject VanityRecord::AsAuditObject() const {
  AuditActionObject o;
  o.ObjectId = Id;
  o.ObjectType = "vanity";
  // Uses the item's id, so the description works on a record whose AppGuid has not been filled.
  o.ObjectDesc = Sprintf("App: %d, Path: %s", AppId, PathPrefix);
  return o;
}

// Logs AppGuid as it stands in the record, so fill it first if the record came from a query on
// vanities alone.
zqlog::Fields VanityRecord::AuditLogFields() const {
  return {{"content_id", AppId}, {"content_guid", AppGuid.String()}, {"vanity_id", Id}, {"vanity_prefix", PathPrefix}};
}

// Returns the reason for a refusal, or nullopt when the beginning of the path is free to use. The
// slash is added before comparing so that "/name" is caught by a reserved "/name/".
std::optional<std::string> IsVanityValidPath(std::string_view path) {
  std::string p = withTrailingSlash(path);
  if (p == "/") return std::string("Vanity URL may not be '/'.");
  // Compared in lower case, as the reserved prefixes are, so capitals do not get around them.
  std::string l = lower(p);
  for (const auto& prefix : reservedPrefixes()) {
    if (l.starts_with(prefix)) return Sprintf("Vanity URL may not begin with '%s'.", prefix);
  }
  if (auto dash = dashboardPrefix(); dash && l.starts_with(*dash)) {
    return Sprintf("Vanity URL may not begin with '%s'.", *dash);
  }
  return std::nullopt;
}

std::optional<std::string> IsVanityValid(std::string_view path) {
  if (auto reason = IsVanityValidPath(path)) return reason;
  std::string p = withTrailingSlash(path);
  // The reserved "/__" covers just the start of a path; this finds it further in, as in "/a/__b/".
  // Underscores elsewhere in a segment are allowed.
  if (p.find("/__") != std::string::npos) return std::string("Vanity URL may not contain '/__'.");
  if (allowedCharacters(p)) return std::nullopt;
  return std::string("Vanity URL may include only alphanumeric characters, hyphens, underscores, and slashes.");
}

// Brings a path into the form in which it is stored and compared: "docs/api" becomes "/docs/api/",
// with its case kept. The normalised path comes back even when it is refused, so the caller must
// look at the Status. An empty path becomes "/" and is refused with 52.
std::pair<std::string, Status> ValidateVanityPath(std::string_view path) {
  std::string p(path);
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  p = withTrailingSlash(p);
  if (auto reason = IsVanityValid(p)) return {p, Unexpected(api::NewApiUserErrorWithCustomMessage(52, *reason))};
  // Past this no index keeps the path whole (PostgreSQL's B-tree rows) and
  // SQLite's LIKE refuses it as a pattern; no real prefix comes near.
  if (p.size() > kMaxVanityPathBytes) return {p, Unexpected(api::NewApiUserError(52))};
  return {p, Ok()};
}

// Gives the prefixes from shortest to longest and skips empty segments: "/a//b" fills joined with
// "/a/b/" and returns "/a/" and "/a/b/". A path without segments returns nothing. The views point
// into joined, so the caller must keep it alive and unchanged while using them.
std::vector<std::string_view> BuildVanityPathPrefixes(std::string_view path, std::string& joined) {
  joined.assign("/");
  joined.reserve(path.size() + 2);
  // Holds offsets instead of views, because appending may move the string's buffer.
  std::vector<size_t> ends;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    if (end > i) {
      joined.append(path.substr(i, end - i));
      joined += '/';
      ends.push_back(joined.size());
    }
    i = end + 1;
  }
  // The views are taken once joined has stopped growing.
  std::vector<std::string_view> out;
  out.reserve(ends.size());
  for (size_t e : ends) out.emplace_back(joined.data(), e);
  return out;
}

// Expects a path ending in a slash: "/a/" then finds "/a/" and "/a/b/" but not "/ab/". It looks
// first for vanities at or below the path, and just if there are none for those above it. Both
// searches ignore case.
Result<std::vector<VanityRecord>> GetConflictingVanitiesByPathPrefix(StatementRunner& db, std::string_view path) {
  std::string l = lower(path);
  // "%" and the escape character itself are escaped; "_" keeps matching
  // any one character, as the stored paths' rules expect.
  std::string pattern;
  for (char c : l) {
    if (c == '%' || c == '\\') pattern += '\\';
    pattern += c;
  }
  const bool pg = db.DriverName() == kPostgresDriverName;
  std::vector<VanityRecord> below;
  // SQLite's LIKE already ignores the case of ASCII letters; PostgreSQL needs ILIKE for that. The
  // pattern is bound as a value and "%" is appended in SQL, after the escaping.
  HY_TRY(db.Select(below,
                   db.Rebind(pg ? "SELECT * FROM vanities WHERE path_prefix ILIKE ? || '%' ESCAPE '\\' ORDER BY id"
                                : "SELECT * FROM vanities WHERE path_prefix LIKE ? || '%' ESCAPE '\\' ORDER BY id"),
                   pattern));
  if (!below.empty()) {
    HY_TRY(fillGuids(db, below));
    return below;
  }
  std::string joined;
  // For "/a/b/" this asks for "/a/" and "/a/b/". An item at "/a/" would otherwise answer for paths
  // below the new one as well.
  std::vector<std::string_view> prefixes = BuildVanityPathPrefixes(l, joined);
  HY_TRY(keepStorablePrefixes(db, prefixes));
  if (prefixes.empty()) return std::vector<VanityRecord>{};
  HY_TRY_ASSIGN(SqlValue list, ToSql(prefixes));
  std::vector<VanityRecord> above;
  // The prefixes were built from the lowered path, so just the stored side still has to be folded,
  // in the way each database offers.
  HY_TRY(db.SelectIn(above,
                     pg ? "SELECT * FROM vanities WHERE lower(path_prefix) IN (?) ORDER BY id"
                        : "SELECT * FROM vanities WHERE path_prefix COLLATE NOCASE IN (?) ORDER BY id",
                     {std::move(list)}));
  HY_TRY(fillGuids(db, above));
  return above;
}

Result<VanityAvailability> IsVanityAvailable(StatementRunner& db, std::string_view path) {
  VanityAvailability a;
  HY_TRY_ASSIGN(a.Conflicts, GetConflictingVanitiesByPathPrefix(db, path));
  a.Available = a.Conflicts.empty();
  return a;
}

// A record may conflict with itself: moving "/a/" to "/a/b/" finds its own old row above the new
// path. If that is the single conflict, the path counts as free. If there are others, the list is
// returned whole, the own row included.
Result<VanityAvailability> IsVanityUpdateAvailable(StatementRunner& db, const VanityRecord& vanity) {
  HY_TRY_ASSIGN(VanityAvailability a, IsVanityAvailable(db, vanity.PathPrefix));
  if (a.Conflicts.size() == 1 && a.Conflicts[0].Id == vanity.Id) {
    a.Conflicts.clear();
    a.Available = true;
  }
  return a;
}

Result<VanityRecord> GetVanityById(StatementRunner& db, VanityRecordId id) {
  return getVanity(db, "SELECT * FROM vanities WHERE id = ?", id);
}

Result<VanityRecord> GetVanityByAppId(StatementRunner& db, int64_t appId) {
  return getVanity(db, "SELECT * FROM vanities WHERE app_id = ?", appId);
}

Result<std::vector<VanityRecord>> ListVanities(StatementRunner& db) {
  std::vector<VanityRecord> list;
  // The join brings in the item's GUID, so this needs no lookup per row as fillGuids does.
  HY_TRY(db.Select(list, "SELECT vanities.*, apps.guid FROM vanities JOIN apps ON vanities.app_id = apps.id"));
  return list;
}

// An empty id list returns without a query. Items without a vanity have no entry, so the result
// can be shorter than the list, and AppGuid is not filled here.
Result<std::vector<VanityRecord>> ListVanitiesByAppIds(StatementRunner& db, const std::vector<int64_t>& appIds) {
  std::vector<VanityRecord> list;
  if (appIds.empty()) return list;
  const std::string driver = db.DriverName();
  HY_TRY(db.SelectArgs(list, db.Rebind("SELECT * FROM vanities WHERE " + IdListCondition(driver, "app_id")),
                       {IdListArg(driver, appIds)}));
  return list;
}

// Finds the item that serves a request path: "/a/b/c" is matched against "/a/", "/a/b/" and
// "/a/b/c/". LIMIT 1 without an order is enough as long as stored paths do not lie below one
// another, which the conflict search is there to ensure.
Result<VanityAppRecord> GetAppRecordByVanityPathPrefix(StatementRunner& db, std::string_view path) {
  std::string joined;
  std::vector<std::string_view> prefixes = BuildVanityPathPrefixes(path, joined);
  HY_TRY(keepStorablePrefixes(db, prefixes));
  // Reached for "/" and for an empty vanities table; both mean no item, with the same code as a
  // query that finds no row.
  if (prefixes.empty()) return Unexpected(api::NewApiUserError(4));
  HY_TRY_ASSIGN(SqlValue list, ToSql(prefixes));
  VanityAppRecord rec;
  HY_TRY(NoRowsAs(db.GetIn(rec,
                           "SELECT apps.*, vanities.id AS vanity_id, vanities.path_prefix AS vanity_path_prefix FROM "
                           "apps JOIN vanities ON vanities.app_id = apps.id WHERE vanities.path_prefix IN (?) LIMIT 1",
                           {std::move(list)}),
                  4));
  return rec;
}

Status CreateVanityRecord(StatementRunner& db, VanityRecord& vanity) {
  // The GUID is no column of vanities, so it is set aside while InsertReturning fills the record
  // from the stored row, and put back afterwards.
  GUID guid = vanity.AppGuid;
  HY_TRY(takenAsConflict(
      InsertReturning(db, "INSERT INTO vanities (app_id, path_prefix) VALUES (:app_id, :path_prefix)", vanity)));
  vanity.AppGuid = guid;
  return Ok();
}

Status UpdateVanityRecord(StatementRunner& db, const VanityRecord& vanity) {
  auto r = db.Exec(db.Rebind("UPDATE vanities SET path_prefix = ?, app_id = ? WHERE id = ?"), vanity.PathPrefix,
                   vanity.AppId, vanity.Id);
  if (!r) return takenAsConflict(Unexpected(r.error()));
  // No row changed means the id does not exist, which is code 18 here and 17 when removing.
  if (r->RowsAffected == 0) return Unexpected(api::NewApiUserError(18));
  return Ok();
}

Status RemoveVanityRecord(StatementRunner& db, VanityRecordId id) {
  HY_TRY_ASSIGN(auto r, db.Exec(db.Rebind("DELETE FROM vanities WHERE id = ?"), id));
  if (r.RowsAffected == 0) return Unexpected(api::NewApiUserError(17));
  return Ok();
}

// Returns the items in the order of the vanities given, leaving out those of ignoreAppId. One item
// that cannot be loaded fails the whole call.
Result<std::vector<AppRecord>> RetrieveAppForVanityRecord(StatementRunner& db,
                                                          const std::vector<VanityRecord>& vanities,
                                                          int64_t ignoreAppId) {
  std::vector<AppRecord> out;
  for (const auto& v : vanities) {
    if (v.AppId == ignoreAppId) continue;
    HY_TRY_ASSIGN(AppRecord app, GetAppRecord(db, v.AppId));
    out.push_back(std::move(app));
  }
  return out;
}

// Gives app the path, whichever state the two are in. A free path is inserted, or replaces the
// path the item has. A path the item already holds is rewritten. A path held by another item moves
// over only with force and if user owns that item too. The rest ends in error 51, and an error
// rolls the transaction back.
Result<VanityRecord> SetVanityForApp(Store& db, const AppRecord& app, std::string_view path, const UserRecord& user,
                                     bool force) {
  VanityRecord result;
  Status s = InNewTransaction(db, [&](Store& tx) -> Status {
    // Comes before the search, so that no other writer can take the path between the check and the
    // write.
    HY_TRY(lockVanities(tx));
    MarkFeatureUsed(tx, "vanity_url");
    auto [normalised, valid] = ValidateVanityPath(path);
    HY_TRY(valid);
    HY_TRY_ASSIGN(VanityAvailability avail, IsVanityAvailable(tx, normalised));
    if (avail.Available) {
      HY_TRY_ASSIGN(auto existing, findAppVanity(tx, app.Id));
      if (!existing) {
        result.AppId = app.Id;
        result.AppGuid = app.Guid;
        result.PathPrefix = normalised;
        return CreateVanityRecord(tx, result);
      }
      // Changes the item's present row instead of adding a second one, so the vanity keeps its id.
      result = std::move(*existing);
      result.PathPrefix = normalised;
      return UpdateVanityRecord(tx, result);
    }
    // Looks for the conflict that is the same path apart from case. With "/a/" stored, asking for
    // "/a/b/" finds a conflict but no equal, and is refused even with force.
    auto same = std::find_if(avail.Conflicts.begin(), avail.Conflicts.end(),
                             [&](const VanityRecord& v) { return lower(v.PathPrefix) == lower(normalised); });
    if (same == avail.Conflicts.end()) return Unexpected(conflict());
    VanityRecord held = *same;
    HY_TRY_ASSIGN(AppRecord holder, GetAppRecord(tx, held.AppId));
    // The item already has this path, so at most the capitals differ, as in "/Docs/" and "/docs/".
    // The row is updated to the new spelling.
    if (holder.Id == app.Id) {
      held.PathPrefix = normalised;
      HY_TRY(UpdateVanityRecord(tx, held));
      result = std::move(held);
      return Ok();
    }
    if (!force) return Unexpected(conflict());
    AuthAppRecord other;
    other.App = holder;
    std::vector<AuthAppRecord> list{other};
    // Works out the role user has on the item that holds the path, not on app. Anything but
    // "owner" is refused.
    HY_TRY(FillAppRolesForUser(tx, list, user));
    if (list[0].Role.Role != "owner") return Unexpected(conflict());
    auto mine = GetVanityByAppId(tx, app.Id);
    // The item's own row has to go before the other row is pointed at it, or the item would have
    // two vanities for a moment.
    if (mine) HY_TRY(RemoveVanityRecord(tx, mine->Id));
    held.AppId = app.Id;
    held.AppGuid = app.Guid;
    HY_TRY(UpdateVanityRecord(tx, held));
    result = std::move(held);
    return Ok();
  });
  if (!s) return Unexpected(s.error());
  return result;
}

namespace {
// Creates (update false) or changes the vanity when its path is free; else
// the items holding the conflicting paths, the record's own left out on an
// update.
Result<VanityPermission> vanityIfPermitted(Store& db, VanityRecord& vanity, bool update) {
  VanityPermission out;
  Status s = InNewTransaction(db, [&](Store& tx) -> Status {
    HY_TRY(lockVanities(tx));
    auto [normalised, valid] = ValidateVanityPath(vanity.PathPrefix);
    // Written back before the check, so the caller sees the normalised path even when it is
    // refused.
    vanity.PathPrefix = normalised;
    HY_TRY(valid);
    HY_TRY_ASSIGN(VanityAvailability avail,
                  update ? IsVanityUpdateAvailable(tx, vanity) : IsVanityAvailable(tx, vanity.PathPrefix));
    if (!avail.Available) {
      // A taken path is not an error here: the call succeeds with Permitted left unset and
      // Conflicting naming the items in the way. On creation there is no item to leave out, so 0
      // is passed.
      HY_TRY_ASSIGN(out.Conflicting, RetrieveAppForVanityRecord(tx, avail.Conflicts, update ? vanity.AppId : 0));
      return Ok();
    }
    if (update) {
      HY_TRY(UpdateVanityRecord(tx, vanity));
    } else {
      HY_TRY(CreateVanityRecord(tx, vanity));
      MarkFeatureUsed(tx, "vanity_url");
    }
    out.Permitted = true;
    return Ok();
  });
  if (!s) return Unexpected(s.error());
  return out;
}
}  // namespace

// On success vanity holds the stored row with its new id. Check Permitted as well as the Result,
// since a conflict comes back as a value.
Result<VanityPermission> CreateVanityForAppIfPermitted(Store& db, VanityRecord& vanity) {
  return vanityIfPermitted(db, vanity, false);
}

// Needs the Id of an existing vanity: it is used both to disregard the record's own row in the
// conflict search and to find the row to change. An unknown Id on a free path gives error 18.
Result<VanityPermission> UpdateVanityForAppIfPermitted(Store& db, VanityRecord& vanity) {
  return vanityIfPermitted(db, vanity, true);
}

}  // namespace halyard::store
