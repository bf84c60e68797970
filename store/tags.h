// Tags: a forest whose roots are categories, the assignment of non-root
// tags to content items (with their ancestors), and the operations of the
// tag API and the listings. Writes are serialised, so two moves at once
// cannot build a cycle; a walk that meets a tag twice stops with API error
// 88 all the same.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "store/audit_object.h"
#include "store/filter/entity_filter.h"
#include "store/null_types.h"
#include "store/store.h"
#include "store/storetypes/sql_value.h"
#include "util/errors.h"
#include "util/record_fields.h"

namespace halyard::store {

struct TagRecord : public AuditObject {
  int64_t Id = 0;
  std::string Name;
  TimePoint CreatedTime{};
  TimePoint UpdatedTime{};
  // Null for a category.
  NullInt64 ParentId;

  static constexpr auto Fields() {
    using R = TagRecord;
    return std::tuple{util::Column("Id", &R::Id, "id", "id"), util::Column("Name", &R::Name, "name", "name"),
                      util::Column("CreatedTime", &R::CreatedTime, "created_time", "created_time"),
                      util::Column("UpdatedTime", &R::UpdatedTime, "updated_time", "updated_time"),
                      util::Column("ParentId", &R::ParentId, "parent_id", "parent_id")};
  }
  AuditActionObject AsAuditObject() const override;
  // "tag_id" and "tag_name".
  zqlog::Fields AuditLogFields() const override;
  friend bool operator==(const TagRecord& a, const TagRecord& b) {
    return a.Id == b.Id && a.Name == b.Name && a.CreatedTime == b.CreatedTime && a.UpdatedTime == b.UpdatedTime &&
           a.ParentId == b.ParentId;
  }
};

// A tag with its children in ascending id order.
struct TagTree {
  TagRecord Tag;
  std::vector<TagTree> Children;
};

struct TagAppAssignmentQuery {
  int64_t TagId = 0;
  int64_t AppId = 0;
};

// Called with each tag of a walk; false stops before the parent.
using TagVisitor = std::function<Result<bool>(const TagRecord&)>;

// Commas removed, then white space trimmed at both ends.
std::string SanitizedTagName(std::string_view name);

// API error 78 for an empty name, 77 for 256 bytes or more, 81 when a
// sibling (another category, for a category) has the name ignoring case.
[[nodiscard]] Status CheckCreateRenameAssignOps(StatementRunner& db, int64_t tagId, std::string_view name,
                                                NullInt64 parent);
// Whether a tag other than tagId under parent has the name ignoring case.
[[nodiscard]] Result<bool> DuplicateSiblingTag(StatementRunner& db, int64_t tagId, std::string_view name,
                                               NullInt64 parent);
// API error 88 when parent is the tag or one of its descendants; 4 when
// the parent is missing.
[[nodiscard]] Status CheckAssignNotCyclical(StatementRunner& db, int64_t tagId, NullInt64 parent);

// Stores the sanitized name and reads the row back into tag.
[[nodiscard]] Status CreateTagRecord(Store& db, TagRecord& tag);
// Renames or moves the tag; API error 18 when it has no row.
[[nodiscard]] Status UpdateTagRecord(Store& db, TagRecord& tag);
// Deletes the tag, its descendants and their assignments; API error 18
// when nothing was removed. The record is cleared on success.
[[nodiscard]] Status DeleteTagRecord(Store& db, TagRecord& tag);

// API error 4 when there is no row.
[[nodiscard]] Result<TagRecord> GetTagRecord(StatementRunner& db, int64_t id);
// Follows the names (ignoring case) from the categories down; API error 4
// for an empty list or a name not found.
[[nodiscard]] Result<TagRecord> GetTagRecordByPath(StatementRunner& db, const std::vector<std::string>& names);
// The tag and its whole subtree; API error 4 when missing.
[[nodiscard]] Result<TagTree> GetTagTree(StatementRunner& db, int64_t id);
// Visits the tag, then its ancestors while the visitor says so.
[[nodiscard]] Status WalkUpTagHierarchy(StatementRunner& db, int64_t start, const TagVisitor& visitor);
// The children of the tags, then their descendants.
[[nodiscard]] Result<std::vector<int64_t>> ListTagDescendantIds(StatementRunner& db, const std::vector<int64_t>& ids);
// Filters on "name" (ignoring case) and "parent_id", one value each (API
// error 32 otherwise; 11 for another field); ascending id.
[[nodiscard]] Result<std::vector<TagRecord>> ListTagRecords(StatementRunner& db, const filter::EntityFilters& filters);

[[nodiscard]] Result<bool> IsTagAssignedToApp(StatementRunner& db, const TagAppAssignmentQuery& q);
// Tags the item with the tag and its ancestors below the category; API
// error 79 for a category, 4 for a missing tag.
[[nodiscard]] Status AssignTagToApp(Store& db, const TagAppAssignmentQuery& q);
// Takes the tag and its descendants off the item; ancestors stay.
[[nodiscard]] Status UnassignTagToApp(Store& db, const TagAppAssignmentQuery& q);
// Every assignment of the query's item (its tag id is ignored).
[[nodiscard]] Status UnassignAllTagsToApp(StatementRunner& db, const TagAppAssignmentQuery& q);
// The item's tags by ascending id.
[[nodiscard]] Result<std::vector<TagRecord>> ListAppTags(StatementRunner& db, int64_t appId);
// The tags of any number of items in one query.
[[nodiscard]] Result<std::map<int64_t, std::vector<TagRecord>>> TagsByAppIds(StatementRunner& db,
                                                                             const std::vector<int64_t>& appIds);

}  // namespace halyard::store
