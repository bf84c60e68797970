// The client's membership operations over the routines of memberships.h.
#include <algorithm>
#include <utility>

#include "auth/providers/ldap/client.h"
#include "auth/providers/ldap/internal/collect.h"
#include "auth/providers/ldap/memberships.h"

namespace halyard::auth::providers::ldap {

using internal::collect;

Result<bool> RealClient::IsMemberOf(const UniqueId& user, const std::vector<UniqueId>& groups) const {
  if (Cacher::Answer cached = cache_->IsMemberOf(user, groups); cached.hit) {
    debugLogger_->Debugf("LDAP group membership cache hit: User (%s) Groups (%+v) Member of one or more: %v", user,
                         groups, cached.member);
    return cached.member;
  }
  return collect<bool>([this](const Operation& op) { return withBoundConnection(op); },
                       [&](Connection& conn) -> Result<bool> {
                         const Directory d{*debugLogger_, *logger_, conn, *conf_};
                         Result<DistinguishedName> dn = resolveUserDN(d, user);
                         if (!dn) return Unexpected(dn.error());
                         if (dn->empty()) return false;
                         Result<GroupsWithUser> found = groupsWithUser(d, *dn, groups);
                         if (!found) return Unexpected(found.error());
                         std::vector<UniqueId> memberOf;
                         for (const Group& g : found->groups) memberOf.push_back(g.UniqueId);
                         std::vector<UniqueId> notMemberOf;
                         for (const UniqueId& id : groups) {
                           if (std::find(memberOf.begin(), memberOf.end(), id) == memberOf.end()) {
                             notMemberOf.push_back(id);
                           }
                         }
                         conn.Debugf(
                             "LDAP group membership lookup result: User (%s) is in groups (%+v) and not in groups "
                             "(%+v)",
                             user, memberOf, notMemberOf);
                         cache_->Add(user, memberOf, notMemberOf, found->restrictedGroups);
                         return notMemberOf.size() < groups.size();
                       });
}

Result<std::vector<Group>> RealClient::ListUserGroups(const UniqueId& user, User* fill) const {
  return collect<std::vector<Group>>([this](const Operation& op) { return withBoundConnection(op); },
                                     [&](Connection& conn) -> Result<std::vector<Group>> {
                                       const Directory d{*debugLogger_, *logger_, conn, *conf_};
                                       Result<DistinguishedName> dn = resolveUserDN(d, user);
                                       if (!dn) return Unexpected(dn.error());
                                       if (dn->empty()) return std::vector<Group>();
                                       Result<Entry> entry = userEntryForGroups(d, *dn);
                                       if (!entry) return Unexpected(entry.error());
                                       if (fill != nullptr) *fill = newUserFromEntry(*debugLogger_, *conf_, *entry);
                                       return searchGroupsWithUser(d, *entry);
                                     });
}

Result<std::vector<User>> RealClient::ListMembers(const UniqueId& group, int limit) const {
  return collect<std::vector<User>>([this](const Operation& op) { return withBoundConnection(op); },
                                    [&](Connection& conn) {
                                      return listMembers(Directory{*debugLogger_, *logger_, conn, *conf_}, group,
                                                         limit);
                                    });
}

}  // namespace halyard::auth::providers::ldap
