// The membership routines of the directory client: a user's groups by the
// memberOf-style user attribute, by a filter over groups or group by group,
// and a group's members by user name, member DN or a configured query.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "auth/providers/ldap/lookups.h"

namespace halyard::auth::providers::ldap {

// The user's entry with the attributes memberships need; ErrNoMatch when
// it does not pass the user filter.
[[nodiscard]] Result<Entry> userEntryForGroups(const Directory& d, const DistinguishedName& dn);
// The filter over groups that names the user; none when the user carries
// no value of GroupMemberAttributeToUserAttribute (then no group names it).
std::optional<std::string> groupMembershipQuery(const Directory& d, const Entry& user);
// Every group of the section whose filter names the user.
[[nodiscard]] Result<std::vector<Group>> searchGroupsWithUser(const Directory& d, const Entry& user);
// Of the requested groups, those that name the user. A group of another
// section is skipped, one answered by a referral counts as not found.
[[nodiscard]] Result<std::vector<Group>> lookupGroupsWithUser(const Directory& d, const Entry& user,
                                                            const std::vector<UniqueId>& groupIds);

struct GroupsWithUser {
  std::vector<Group> groups;
  // Only the requested groups were examined: nothing follows for others.
  bool restrictedGroups = false;
};
[[nodiscard]] Result<GroupsWithUser> groupsWithUser(const Directory& d, const DistinguishedName& userDN,
                                                    const std::vector<UniqueId>& groupIds);

// The first user each value finds through pattern ("{attr}" replaced by the
// escaped value).
[[nodiscard]] Result<std::vector<User>> findUsersByAttribute(const Directory& d, const std::string& pattern,
                                                           const std::vector<std::string>& values);
// The group's members, each once, stably sorted by first name; the first
// member DN that is not a user fails the call.
[[nodiscard]] Result<std::vector<User>> listMembers(const Directory& d, const UniqueId& groupId, int limit);
// The first user of each UniqueId, in order.
std::vector<User> dedupUsers(std::vector<User> users);
// By FirstName, byte-wise, keeping the order of equal names.
void sortUsers(std::vector<User>& users);

}  // namespace halyard::auth::providers::ldap
