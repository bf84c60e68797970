// The group operations of the store: group rows with one principal each,
// membership, lookups with members, prefix listings with paging, counts,
// removal with everything that hangs on the group, and the sorter for
// merged search results.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/app_record.h"
#include "store/executor.h"
#include "store/group_record.h"
#include "store/guid.h"
#include "store/null_types.h"
#include "store/paging/paging.h"
#include "store/store.h"
#include "util/errors.h"

namespace halyard::store {

// Adds a membership; API error 16 when it exists (the schema's key makes a
// concurrent second insert fail the same way).
[[nodiscard]] Status AddGroupMember(StatementRunner& db, GroupRecordId groupId, int64_t userId);
// The same for the group with that GUID; API error 4 without one.
[[nodiscard]] Status AddGroupMemberByGuid(StatementRunner& db, const GUID& groupGuid, int64_t userId);
// API error 17 when there is no such membership.
[[nodiscard]] Status RemoveGroupMember(StatementRunner& db, GroupRecordId groupId, int64_t userId);
[[nodiscard]] Status RemoveGroupMemberByGuid(StatementRunner& db, const GUID& groupGuid, int64_t userId);

// Every group for GroupCountAll (and unknown modes), those with an owner
// for GroupCountLocal, those without for GroupCountRemote.
[[nodiscard]] Result<int64_t> CountGroups(StatementRunner& db, GroupCountMode mode);
// Creates the principal and the row (in the caller's transaction or one of
// its own), filling the record from the stored row. API error 130 for a
// blank provider key, DuplicateGroupKey for one in use, "not a RFC4122v4
// GUID: %s", ErrorUniqueConstraint for another violated key.
[[nodiscard]] Status CreateGroupRecord(Store& db, GroupRecord& group);

// Holds, until the open transaction ends, the right to create the group of
// this identity (its name or provider key), so that two servers provisioning
// one missing group do not both create it: PostgreSQL keeps names apart by no
// key, and there the lock is taken; SQLite's writers already run one at a
// time. Call it inside a transaction, before looking the group up.
[[nodiscard]] Status LockGroupIdentity(StatementRunner& db, std::string_view identity);

// Lookups: API error 4 when no row matches. All but the principal lookup
// read the owner's GUID; members and owner are loaded as named.
[[nodiscard]] Result<GroupRecord> GetGroupRecord(StatementRunner& db, GroupRecordId id);
[[nodiscard]] Result<GroupRecord> GetGroupRecordByGuid(StatementRunner& db, const GUID& guid);
[[nodiscard]] Result<GroupRecord> GetGroupRecordByProviderKey(StatementRunner& db, const ProviderKey& key,
                                                              bool withMembers);
// Exact name.
[[nodiscard]] Result<GroupRecord> GetGroupByName(StatementRunner& db, std::string_view name);
// The plain row, without the owner's GUID or members.
[[nodiscard]] Result<GroupRecord> GetGroupRecordByPrincipalId(StatementRunner& db, PrincipalRecordId id);

// Every content item the group's principal holds a permission on, with
// that permission's role, in the database's order; nullopt when there are
// none or no such group.
[[nodiscard]] Result<std::optional<std::vector<AppGroupPrincipal>>> GetGroupApps(StatementRunner& db,
                                                                                GroupRecordId id);
// Every permission row of each content item the group holds a permission
// on, by holding group, holding user (those held by nobody of a kind last)
// and content id; nullopt when there are none or no such group.
[[nodiscard]] Result<std::optional<std::vector<GroupOwnershipRecord>>> GetGroupOwnershipByGuid(StatementRunner& db,
                                                                                              const GUID& guid);
// Groups whose principal holds no permission, of the local or remote kind
// ("Unsupported!" for any other mode); nullopt when there are none.
[[nodiscard]] Result<std::optional<std::vector<GroupRecord>>> GetNoAccessGroups(StatementRunner& db,
                                                                               GroupCountMode mode);
// No group has exactly this name.
[[nodiscard]] Result<bool> IsGroupNameAvailable(StatementRunner& db, std::string_view name);
// Whether the user is a member of any of the groups; false without asking
// for no groups.
[[nodiscard]] Result<bool> IsMemberInGroups(StatementRunner& db, const ProviderKey& userKey,
                                            const std::vector<ProviderKey>& groupKeys);

struct PagedGroupRecords {
  std::vector<GroupRecord> Groups;
  paging::OffsetInfo PagingInfo;
};
// One page of groups (only memberUserId's when not 0). With a prefix: the
// groups whose name begins with it (letter case ignored) or whose provider
// key or DN equals it, name matches first, then key matches, shorter names
// first; without one by name in the requested direction.
[[nodiscard]] Result<PagedGroupRecords> ListGroups(StatementRunner& db, const NullString& prefix,
                                                   int64_t memberUserId, const paging::OffsetParams& params);
// By name.
[[nodiscard]] Result<std::vector<GroupRecord>> ListAllGroups(StatementRunner& db);
[[nodiscard]] Result<std::vector<GroupRecord>> ListLocalGroups(StatementRunner& db);
[[nodiscard]] Result<std::vector<GroupRecord>> ListRemoteGroups(StatementRunner& db);
// The user's groups by group id.
[[nodiscard]] Result<std::vector<GroupRecord>> ListUserGroups(StatementRunner& db, int64_t userId);

// Applies the present fields; an empty patch does nothing and succeeds.
// ErrorNoRowsAffected for a missing group, ErrorUniqueConstraint for a
// gid in use.
[[nodiscard]] Status PatchGroup(StatementRunner& db, GroupRecordId id, const GroupPatch& patch);
// Deletes memberships, the principal with its permissions, integration
// grants and the row, in the caller's transaction or one of its own. API
// error 4 for an unknown GUID, 17 when the row vanished meanwhile.
[[nodiscard]] Status RemoveGroupByGuid(Store& db, const GUID& guid);
// API error 18 for a missing group.
[[nodiscard]] Status UpdateGroupProviderKeyById(StatementRunner& db, GroupRecordId id, const ProviderKey& key);
// Sets name, owner and DN; API error 18 for a missing group.
[[nodiscard]] Status UpdateGroupRecord(StatementRunner& db, const GroupRecord& group);

// Sorting merged search results by several comparisons in turn.
using groupLessFunc = std::function<bool(const GroupRecord&, const GroupRecord&)>;
class groupMultiSorter {
 public:
  explicit groupMultiSorter(std::vector<groupLessFunc> less) : less_(std::move(less)) {}
  // Sorts groups in place (not stable).
  void Sort(std::vector<GroupRecord>& groups);
  size_t Len() const { return groups_ == nullptr ? 0 : groups_->size(); }
  void Swap(size_t i, size_t j);
  // The first comparison that orders the two decides; none: false.
  bool Less(size_t i, size_t j) const;

 private:
  bool less(const GroupRecord& a, const GroupRecord& b) const;
  std::vector<GroupRecord>* groups_ = nullptr;
  std::vector<groupLessFunc> less_;
};
groupMultiSorter GroupOrderedBy(std::vector<groupLessFunc> less);
// Names beginning with the prefix first, shorter first (scoredPrefix).
extern const std::function<groupLessFunc(std::string prefix)> GroupSortByGroupNamePrefix;

}  // namespace halyard::store
