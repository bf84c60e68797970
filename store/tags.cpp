/*
 * Runs the SQL for the tag forest in the tags table and for the item-to-tag rows in tagmap.
 * Creating, changing or deleting a tag opens a transaction, locks, checks and then writes, so what
 * a check found still holds when the write runs. Two walks carry the hierarchy work: one climbs
 * parent links a tag at a time for the cycle check and assignment, the other descends a level at a
 * time for deletion and unassignment. Both remember the ids they have met. Reads accept a
 * StatementRunner, so the same functions also serve inside a write's transaction.
 */
#include "store/tags.h"

#include <algorithm>
#include <set>

#include "api/api_error.h"
#include "store/bind.h"
#include "store/errors.h"
#include "store/id_list.h"
#include "util/fmt.h"

namespace halyard::store {

namespace {

// Unqualified names, so this list fits queries on tags alone; the joins with tagmap spell out
// qualified columns.
constexpr std::string_view kColumns = "id, name, created_time, updated_time, parent_id";

Error cycle() { return api::NewApiUserError(88); }

// Tag writes run one at a time on PostgreSQL, so a cycle check and the move
// it allows cannot interleave with another move; SQLite's write
// transactions are serialised already.
Status lockTable(StatementRunner& tx, std::string_view statement) {
  // EXCLUSIVE mode conflicts with itself and with row writes but lets plain reads through.
  // PostgreSQL holds the lock until the transaction ends, so the call must come inside one and
  // before the checks it protects.
  if (tx.DriverName() != kPostgresDriverName) return Ok();
  HY_TRY(tx.Exec(statement));
  return Ok();
}

// A sibling name taken by a writer that committed first.
Status duplicateAs81(Status s) {
  // Other errors pass through unchanged, so a lost connection is not reported as a taken name.
  if (!s && isUniqueConstraintError(s.error())) return Unexpected(api::NewApiUserError(81));
  return s;
}

// A null parent needs its own SQL, because "parent_id = NULL" matches no row. The no-rows error is
// returned as it is: DuplicateSiblingTag reads it as "name free", GetTagRecordByPath turns it into
// API error 4.
Result<TagRecord> findTagByName(StatementRunner& db, std::string_view name, NullInt64 parent) {
  TagRecord t;
  std::string q = Sprintf("SELECT %s FROM tags WHERE lower(name) = lower(?) AND ", kColumns);
  Status s = parent.Valid ? db.Get(t, db.Rebind(q + "parent_id = ? LIMIT 1"), std::string(name), parent.Int64)
                          : db.Get(t, db.Rebind(q + "parent_id IS NULL LIMIT 1"), std::string(name));
  if (!s) return Unexpected(s.error());
  return t;
}

template <class Row>
Result<std::vector<Row>> selectIn(StatementRunner& db, std::string_view query, std::vector<SqlValue> args) {
  std::vector<Row> rows;
  HY_TRY(db.SelectIn(rows, query, std::move(args)));
  return rows;
}

}  // namespace

AuditActionObject TagRecord::AsAuditObject() const {
  AuditActionObject o;
  o.ObjectId = Id;
  o.ObjectType = "tag";
  o.ObjectDesc = Name;
  return o;
}

zqlog::Fields TagRecord::AuditLogFields() const { return {{"tag_id", Id}, {"tag_name", Name}}; }

// Commas go first, since removing one can expose white space at an end: ", a" becomes " a" and
// then "a".
std::string SanitizedTagName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c != ',') out += c;
  }
  // The unsigned char parameter matters: std::isspace is undefined for the negative values that a
  // plain char can hold in UTF-8 text.
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  auto b = std::find_if_not(out.begin(), out.end(), space);
  auto e = std::find_if_not(out.rbegin(), out.rend(), space).base();
  // For a string of white space alone, b is the end and e the beginning, so the range would be
  // reversed; the test yields an empty name instead.
  return b < e ? std::string(b, e) : std::string();
}

Result<bool> DuplicateSiblingTag(StatementRunner& db, int64_t tagId, std::string_view name, NullInt64 parent) {
  auto found = findTagByName(db, SanitizedTagName(name), parent);
  if (!found) {
    if (errors::Is(found.error(), ErrNoRows)) return false;
    return Unexpected(found.error());
  }
  // A match on the tag itself is no duplicate, which lets "x" be renamed to "X". A new record
  // comes with its default id 0 and so differs from the row found.
  return found->Id != tagId;
}

// Expects a name already sanitized: emptiness and length are judged on the text as passed. The
// limit counts bytes, so 255 pass and 256 fail, and multi-byte characters use it up sooner.
Status CheckCreateRenameAssignOps(StatementRunner& db, int64_t tagId, std::string_view name, NullInt64 parent) {
  if (name.empty()) return Unexpected(api::NewApiUserError(78));
  if (name.size() >= 256) return Unexpected(api::NewApiUserError(77));
  HY_TRY_ASSIGN(bool dup, DuplicateSiblingTag(db, tagId, name, parent));
  if (dup) return Unexpected(api::NewApiUserError(81));
  return Ok();
}

// A visitor's false ends the walk with success, so a caller that needs to know why it stopped must
// record that itself, as CheckAssignNotCyclical does with its flag. A missing tag ends it with
// GetTagRecord's error.
Status WalkUpTagHierarchy(StatementRunner& db, int64_t start, const TagVisitor& visitor) {
  std::set<int64_t> seen;
  int64_t id = start;
  while (true) {
    // A stored cycle would otherwise never end the walk.
    if (!seen.insert(id).second) return Unexpected(cycle());
    HY_TRY_ASSIGN(TagRecord tag, GetTagRecord(db, id));
    HY_TRY_ASSIGN(bool more, visitor(tag));
    if (!more || !tag.ParentId.Valid) return Ok();
    id = tag.ParentId.Int64;
  }
}

// Climbs from the proposed parent and looks for the tag. With root > mid > leaf, moving root under
// leaf visits leaf, mid and root, and is refused.
Status CheckAssignNotCyclical(StatementRunner& db, int64_t tagId, NullInt64 parent) {
  if (!parent.Valid) return Ok();
  // Settled before any read, so a tag named as its own parent gives 88 even when it has no row.
  if (parent.Int64 == tagId) return Unexpected(cycle());
  bool found = false;
  HY_TRY(WalkUpTagHierarchy(db, parent.Int64, [&](const TagRecord& t) -> Result<bool> {
    if (t.Id == tagId) {
      found = true;
      return false;
    }
    return true;
  }));
  if (found) return Unexpected(cycle());
  return Ok();
}

Status CreateTagRecord(Store& db, TagRecord& tag) {
  return InNewTransaction(db, [&](Store& tx) -> Status {
    HY_TRY(lockTable(tx, "LOCK TABLE tags IN EXCLUSIVE MODE"));
    std::string name = SanitizedTagName(tag.Name);
    HY_TRY(CheckCreateRenameAssignOps(tx, tag.Id, name, tag.ParentId));
    // Insert binds :name from the record, so the sanitized text has to be in place first.
    tag.Name = name;
    return duplicateAs81(tx.Insert("INSERT INTO tags (name, parent_id) VALUES (:name, :parent_id)", tag));
  });
}

Status UpdateTagRecord(Store& db, TagRecord& tag) {
  return InNewTransaction(db, [&](Store& tx) -> Status {
    HY_TRY(lockTable(tx, "LOCK TABLE tags IN EXCLUSIVE MODE"));
    std::string name = SanitizedTagName(tag.Name);
    HY_TRY(CheckCreateRenameAssignOps(tx, tag.Id, name, tag.ParentId));
    HY_TRY(CheckAssignNotCyclical(tx, tag.Id, tag.ParentId));
    tag.Name = name;
    auto r = tx.NamedExec("UPDATE tags SET name = :name, parent_id = :parent_id WHERE id = :id", tag);
    if (!r) return duplicateAs81(Unexpected(r.error()));
    // A missing tag shows up only here, after the checks; a bad name or parent on such a tag is
    // therefore reported first.
    if (r->RowsAffected == 0) return Unexpected(api::NewApiUserError(18));
    // Replaces the caller's record with the stored row, time columns included.
    HY_TRY_ASSIGN(tag, GetTagRecord(tx, tag.Id));
    return Ok();
  });
}

Status DeleteTagRecord(Store& db, TagRecord& tag) {
  Status s = InNewTransaction(db, [&](Store& tx) -> Status {
    HY_TRY(lockTable(tx, "LOCK TABLE tags IN EXCLUSIVE MODE"));
    // Listed under the lock, so no other writer can add a child between this listing and the
    // deletes.
    HY_TRY_ASSIGN(auto ids, ListTagDescendantIds(tx, {tag.Id}));
    // The listing leaves out its starting tag.
    ids.push_back(tag.Id);
    HY_TRY_ASSIGN(SqlValue list, ToSql(ids));
    HY_TRY_ASSIGN(Expanded m, ExpandIn("DELETE FROM tagmap WHERE tag_id IN (?)", {list}));
    HY_TRY_ASSIGN(auto assignments, tx.ExecArgs(tx.Rebind(m.query), std::move(m.args)));
    HY_TRY_ASSIGN(Expanded t, ExpandIn("DELETE FROM tags WHERE id IN (?)", {list}));
    HY_TRY_ASSIGN(auto tags, tx.ExecArgs(tx.Rebind(t.query), std::move(t.args)));
    // Both counts matter: leftover assignments of a tag without a row are removed and count as
    // success.
    if (assignments.RowsAffected + tags.RowsAffected == 0) return Unexpected(api::NewApiUserError(18));
    return Ok();
  });
  // Cleared only after the transaction has succeeded; on failure the caller still has the full
  // record.
  if (s) tag = TagRecord{};
  return s;
}

Result<TagRecord> GetTagRecord(StatementRunner& db, int64_t id) {
  TagRecord t;
  HY_TRY(NoRowsAs(db.Get(t, db.Rebind(Sprintf("SELECT %s FROM tags WHERE id = ?", kColumns)), id), 4));
  return t;
}

Result<TagRecord> GetTagRecordByPath(StatementRunner& db, const std::vector<std::string>& names) {
  if (names.empty()) return Unexpected(api::NewApiUserError(4));
  // Starts out null, so the first name is looked up among the categories. Each match then becomes
  // the parent for the next name, at one query per name.
  NullInt64 parent;
  TagRecord found;
  for (const auto& name : names) {
    auto t = findTagByName(db, name, parent);
    if (!t) return Unexpected(NoRowsAs(Unexpected(t.error()), 4).error());
    found = std::move(*t);
    parent = NullInt64{found.Id, true};
  }
  return found;
}

// Reads the whole table in one query and links the rows in memory, which avoids a query per node.
// The rows come by id, so each child list is ascending without a further sort.
Result<TagTree> GetTagTree(StatementRunner& db, int64_t id) {
  std::vector<TagRecord> all;
  HY_TRY(db.Select(all, Sprintf("SELECT %s FROM tags ORDER BY id", kColumns)));
  // Points into all, which must not change while these pointers are in use.
  std::map<int64_t, const TagRecord*> byId;
  std::map<int64_t, std::vector<int64_t>> children;
  for (const auto& t : all) {
    byId[t.Id] = &t;
    if (t.ParentId.Valid) children[t.ParentId.Int64].push_back(t.Id);
  }
  if (!byId.contains(id)) return Unexpected(api::NewApiUserError(4));
  std::set<int64_t> seen;
  std::function<Result<TagTree>(int64_t)> build = [&](int64_t at) -> Result<TagTree> {
    if (!seen.insert(at).second) return Unexpected(cycle());
    TagTree node;
    node.Tag = *byId[at];
    // Indexing a leaf adds an empty list to the map. std::map keeps references to its other
    // elements valid on insertion, so the lists that outer calls are looping over stay in place.
    for (int64_t child : children[at]) {
      HY_TRY_ASSIGN(TagTree sub, build(child));
      node.Children.push_back(std::move(sub));
    }
    return node;
  };
  return build(id);
}

Result<std::vector<int64_t>> ListTagDescendantIds(StatementRunner& db, const std::vector<int64_t>& ids) {
  std::vector<int64_t> out;
  // Starts with the given ids, so meeting one of them again further down also counts as a cycle.
  std::set<int64_t> seen(ids.begin(), ids.end());
  std::vector<int64_t> level = ids;
  // One query per level. An empty input never enters the loop, so no query with an empty list is
  // built.
  while (!level.empty()) {
    HY_TRY_ASSIGN(SqlValue list, ToSql(level));
    HY_TRY_ASSIGN(auto next, selectIn<int64_t>(db, "SELECT id FROM tags WHERE parent_id IN (?)", {std::move(list)}));
    for (int64_t child : next) {
      // A tag met twice means the forest holds a cycle.
      if (!seen.insert(child).second) return Unexpected(cycle());
      out.push_back(child);
    }
    level = std::move(next);
  }
  return out;
}

Result<std::vector<TagRecord>> ListTagRecords(StatementRunner& db, const filter::EntityFilters& filters) {
  // The constant condition lets each filter add its part with a leading AND, in any number.
  std::string query = Sprintf("SELECT %s FROM tags WHERE 1=1", kColumns);
  std::vector<SqlValue> args;
  for (const auto& f : filters) {
    if (f.Elements.size() != 1) return Unexpected(api::NewApiUserError(32));
    // The field is compared with known names and never copied into the SQL; the value goes in as a
    // bound argument.
    if (f.Field == "name") {
      query += f.Negate ? " AND LOWER(name) != LOWER(?)" : " AND LOWER(name) = LOWER(?)";
    } else if (f.Field == "parent_id") {
      query += f.Negate ? " AND parent_id != ?" : " AND parent_id = ?";
    } else {
      return Unexpected(api::NewApiUserError(11));
    }
    args.push_back(filter::ElementValue(f.Elements[0]));
  }
  query += " ORDER BY id";
  std::vector<TagRecord> out;
  HY_TRY(db.SelectArgs(out, db.Rebind(query), std::move(args)));
  return out;
}

Result<bool> IsTagAssignedToApp(StatementRunner& db, const TagAppAssignmentQuery& q) {
  int64_t n = 0;
  HY_TRY(db.Get(n, db.Rebind("SELECT COUNT(*) FROM tagmap WHERE app_id = ? AND tag_id = ?"), q.AppId, q.TagId));
  return n > 0;
}

Status AssignTagToApp(Store& db, const TagAppAssignmentQuery& q) {
  return InNewTransaction(db, [&](Store& tx) -> Status {
    HY_TRY(lockTable(tx, "LOCK TABLE tagmap IN EXCLUSIVE MODE"));
    return WalkUpTagHierarchy(tx, q.TagId, [&](const TagRecord& t) -> Result<bool> {
      if (!t.ParentId.Valid) {
        // The category itself is never stored. Reaching it from below ends the walk, while asking
        // for it directly is an error.
        if (t.Id == q.TagId) return Unexpected(api::NewApiUserError(79));
        return false;
      }
      // The struct takes the tag first, whereas the insert below binds the item first.
      TagAppAssignmentQuery here{t.Id, q.AppId};
      HY_TRY_ASSIGN(bool assigned, IsTagAssignedToApp(tx, here));
      // The assignment that stored this row also covered its ancestors, so the climb can end. With
      // mid and leaf assigned, adding a child of leaf inserts one row and stops at leaf.
      if (assigned) return false;
      HY_TRY(tx.Exec(tx.Rebind("INSERT INTO tagmap (app_id, tag_id) VALUES (?, ?)"), q.AppId, t.Id));
      return true;
    });
  });
}

// Descendants go too, so that no tag stays on the item without the ancestor being taken off.
// Removing nothing is still success.
Status UnassignTagToApp(Store& db, const TagAppAssignmentQuery& q) {
  return InNewTransaction(db, [&](Store& tx) -> Status {
    HY_TRY_ASSIGN(auto ids, ListTagDescendantIds(tx, {q.TagId}));
    ids.insert(ids.begin(), q.TagId);
    HY_TRY_ASSIGN(SqlValue list, ToSql(ids));
    HY_TRY_ASSIGN(Expanded e,
                  ExpandIn("DELETE FROM tagmap WHERE app_id = ? AND tag_id IN (?)", {SqlValue::Int(q.AppId), list}));
    HY_TRY(tx.ExecArgs(tx.Rebind(e.query), std::move(e.args)));
    return Ok();
  });
}

Status UnassignAllTagsToApp(StatementRunner& db, const TagAppAssignmentQuery& q) {
  HY_TRY(db.Exec(db.Rebind("DELETE FROM tagmap WHERE app_id = ?"), q.AppId));
  return Ok();
}

Result<std::vector<TagRecord>> ListAppTags(StatementRunner& db, int64_t appId) {
  std::vector<TagRecord> out;
  HY_TRY(db.Select(out,
                   db.Rebind("SELECT tags.id, tags.name, tags.created_time, tags.updated_time, tags.parent_id FROM "
                             "tags JOIN tagmap ON tagmap.tag_id = tags.id WHERE tagmap.app_id = ? ORDER BY tags.id"),
                   appId));
  return out;
}

namespace {
// Pairs a tag with its item, so that one result set can be split up by item afterwards.
struct AppTagRow {
  int64_t AppId = 0;
  TagRecord Tag;
  static constexpr auto Fields() {
    return std::tuple{util::Column("AppId", &AppTagRow::AppId, "app_id"), util::Embedded("TagRecord", &AppTagRow::Tag)};
  }
};
}  // namespace

// Items without tags get no entry in the map, so look them up with find rather than at.
Result<std::map<int64_t, std::vector<TagRecord>>> TagsByAppIds(StatementRunner& db,
                                                               const std::vector<int64_t>& appIds) {
  std::map<int64_t, std::vector<TagRecord>> out;
  if (appIds.empty()) return out;
  const std::string driver = db.DriverName();
  std::vector<AppTagRow> rows;
  HY_TRY(db.SelectArgs(rows,
                       db.Rebind("SELECT tagmap.app_id, tags.id, tags.name, tags.created_time, tags.updated_time, "
                                 "tags.parent_id FROM tagmap JOIN tags ON tags.id = tagmap.tag_id WHERE " +
                                 IdListCondition(driver, "tagmap.app_id") + " ORDER BY tags.id"),
                       {IdListArg(driver, appIds)}));
  for (auto& r : rows) out[r.AppId].push_back(std::move(r.Tag));
  return out;
}

}  // namespace halyard::store
