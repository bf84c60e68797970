// Group provisioning: brings one user's group memberships in the database
// in line with the groups the authentication provider reports at login or
// in a membership scan, creating missing groups when allowed, refreshing
// names from complete provider records, and auditing every change as the
// system actor "Auth Provider".
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/accessors.h"
#include "store/group_record.h"
#include "store/store.h"
#include "store/user_record.h"
#include "util/errors.h"
#include "zqlog/debug_logger.h"

namespace halyard::auth::providers::groupmanagement {

// The group names, or unique ids, the provider reports for the user.
using GroupNameOrUniqueIdSource = std::function<Result<std::vector<std::string>>()>;

// "provisioning complete groups requires groups identified by UniqueID".
extern const Error ErrCompleteGroupsNeedUniqueId;

class GroupProvisioner {
 public:
  virtual ~GroupProvisioner() = default;
  // Later updates only add memberships.
  virtual void DisallowUserGroupsRemoval() = 0;
  // The provider's whole group records, keyed by provider key (a later
  // duplicate wins): missing groups are created as copies and present ones
  // renamed after them. The source lists the keys.
  virtual GroupNameOrUniqueIdSource SetGroupsForProvisioning(const std::vector<store::GroupRecord>& remoteGroups) = 0;
  // Adds the user to the reported groups it is not in, then (unless
  // disallowed) removes it from the groups not reported, each step in a
  // transaction of its own, or both in the store's open one. Nothing is
  // done, and the source not called, with groups disabled. The first error
  // is returned as it is; a group another login created at the same moment
  // is read and used.
  [[nodiscard]] virtual Status UpdateGroupMembership(const GroupNameOrUniqueIdSource& source) = 0;
};

// Groups are compared by provider key with GroupsByUniqueId, else by name,
// exactly.
std::unique_ptr<GroupProvisioner> NewGroupProvisioner(store::Store& store, store::UserRecord user, bool groupsEnabled,
                                                      config::CommonGroupProvisioning provisioning,
                                                      std::shared_ptr<const zqlog::DebugLogger> logger);

// The names in one attribute value: split at every separator (an empty one
// splits into single characters), each trimmed, empty ones dropped, in
// order.
std::vector<std::string> ToGroupNameList(std::string_view value, std::string_view separator);

// The name of a group made from a unique id alone: its first 8 characters
// and one "*" for each further one; an id of 8 characters or fewer as it is.
std::string MaskedGroupName(std::string_view uniqueId);

}  // namespace halyard::auth::providers::groupmanagement
