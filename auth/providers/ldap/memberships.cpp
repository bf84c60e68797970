/*
 * Answers two questions against a directory: which groups a user is in, and which users a group
 * holds. groupsWithUser reads the user's entry first, then takes one of three routes: the DNs in
 * the user's own member attribute, a filter tried at the requested groups, or that same filter
 * over the whole group base. The two filter routes share groupMembershipQuery, so the attributes
 * fetched with the user must cover what it reads. listMembers goes the other way: it reads the
 * group's entry, joins users found by name, DN and configured query, then drops repeats and sorts.
 */
#include "auth/providers/ldap/memberships.h"

#include <algorithm>
#include <set>
#include <utility>

#include "auth/providers/ldap/errors.h"

namespace halyard::auth::providers::ldap {
namespace {

// The LDAP result code for a referral: the server points to another server instead of answering.
constexpr int kResultReferral = 10;

// Whatever groupMembershipQuery and groupsWithUser read from the user's entry must be requested
// here. An attribute left out would look like one without values, and the user would silently
// appear to have no groups.
std::vector<std::string> membershipUserAttributes(const config::LDAPConfig& conf) {
  std::vector<std::string> attrs = userAttributesForConfig(conf);
  attrs.push_back("uid");
  if (!conf.UserMemberAttribute.empty()) attrs.push_back(conf.UserMemberAttribute);
  if (!conf.GroupMemberAttributeToUserAttribute.empty()) attrs.push_back(conf.GroupMemberAttributeToUserAttribute);
  return attrs;
}

std::vector<std::string> memberQueryUserAttributes(const config::LDAPConfig& conf) {
  return {conf.UniqueIdAttribute,      conf.UsernameAttribute,  conf.UserFirstNameAttribute,
          conf.UserLastNameAttribute, conf.UserEmailAttribute, conf.UserRoleAttribute};
}

// Base-object read of one entry with a plain search on the connection.
Result<std::optional<Entry>> readEntry(const Directory& d, const std::string& dn, const std::string& filterBase,
                                       int sizeLimit, std::vector<std::string> attributes) {
  // A base-object search yields at most the entry at dn itself, so the filter acts as a yes or no
  // test on it. An entry that fails the filter gives an empty optional, which callers can tell
  // apart from a failed search.
  SearchRequest req;
  req.BaseDN = dn;
  req.scope = Scope::kBaseObject;
  req.SizeLimit = sizeLimit;
  req.TimeLimit = wholeSeconds(d.conf.SearchTimeout.Get());
  // The configured filter base carries no outer parentheses; they are added here.
  req.Filter = "(" + filterBase + ")";
  req.Attributes = std::move(attributes);
  Result<SearchResult> res = d.conn.Search(req);
  if (!res) return Unexpected(res.error());
  if (res->Entries.empty()) return std::optional<Entry>();
  return std::optional<Entry>(std::move(res->Entries.front()));
}

Result<std::vector<Group>> groupsFound(const Directory& d, const std::string& base, const std::string& filter,
                                       std::string_view trace) {
  Result<std::vector<Entry>> entries = searchLDAP(d.debugLogger, d.conn, base, filter, d.conf.SearchTimeout.Get(),
                                                  groupAttributesForConfig(d.conf), d.conf.PageSize);
  if (!entries) return Unexpected(entries.error());
  std::vector<Group> groups;
  // No matching entry gives an empty list, not an error.
  for (const Entry& e : *entries) {
    d.conn.DebugResultLDAPEntry(trace, e);
    groups.push_back(newGroupFromEntry(d.debugLogger, d.conf, e));
  }
  return groups;
}

}  // namespace

Result<Entry> userEntryForGroups(const Directory& d, const DistinguishedName& dn) {
  d.conn.Debugf("[User memberOf Lookup] DN: %s, Query: %s", dn, d.conf.UserFilterBase);
  Result<std::optional<Entry>> e = readEntry(d, dn, d.conf.UserFilterBase, 1, membershipUserAttributes(d.conf));
  if (!e) return Unexpected(e.error());
  if (!*e) return Unexpected(ErrNoMatch);
  // The first dereference opens the Result, the second the optional; both were checked above.
  return std::move(**e);
}

std::optional<std::string> groupMembershipQuery(const Directory& d, const Entry& user) {
  const config::LDAPConfig& c = d.conf;
  std::string clause;
  // Three ways to name the user: by the values of a mapped user attribute, by DN in a configured
  // group attribute, or by the three common member attributes when no group attribute is set.
  if (!c.GroupMemberAttribute.empty() && !c.GroupMemberAttributeToUserAttribute.empty()) {
    std::vector<std::string> values =
        getAttributeValuesCaseInsensitive(d.debugLogger, user, c.GroupMemberAttributeToUserAttribute);
    if (values.empty()) return std::nullopt;
    for (const std::string& v : values) clause += "(" + c.GroupMemberAttribute + "=" + escapeFilter(v) + ")";
    // Several values become alternatives: a and b give (|(attr=a)(attr=b)), while a single value
    // needs no wrapper.
    if (values.size() > 1) clause = "(|" + clause + ")";
  } else if (!c.GroupMemberAttribute.empty()) {
    clause = "(" + c.GroupMemberAttribute + "=" + escapeFilter(user.DN) + ")";
  } else {
    // Values from the directory are escaped because characters such as parentheses or an asterisk
    // in a DN would otherwise change the filter's meaning.
    const std::string dn = escapeFilter(user.DN);
    const std::string uid = escapeFilter(getAttributeValueCaseInsensitive(d.debugLogger, user, "uid"));
    clause = "(|(member=" + dn + ")(uniqueMember=" + dn + ")(memberUid=" + uid + "))";
  }
  // With the base objectClass=posixGroup and the clause (memberUid=carol) the result is
  // (&(objectClass=posixGroup)(memberUid=carol)).
  return "(&(" + c.GroupFilterBase + ")" + clause + ")";
}

Result<std::vector<Group>> searchGroupsWithUser(const Directory& d, const Entry& user) {
  std::optional<std::string> filter = groupMembershipQuery(d, user);
  if (!filter) return std::vector<Group>();
  return groupsFound(d, d.conf.GroupSearchBaseDN, *filter, "Search with user found group");
}

Result<std::vector<Group>> lookupGroupsWithUser(const Directory& d, const Entry& user,
                                              const std::vector<UniqueId>& groupIds) {
  // The filter depends on the user alone, so it is built once and reused; just the search base
  // changes from group to group. Without a filter no group is searched.
  std::optional<std::string> filter = groupMembershipQuery(d, user);
  std::vector<Group> groups;
  if (!filter) return groups;
  for (const UniqueId& id : groupIds) {
    Result<DistinguishedName> dn = resolveGroupDN(d, id);
    if (!dn) return Unexpected(dn.error());
    // An empty DN marks an id of another section; it is skipped so that the remaining ids still
    // get checked.
    if (dn->empty()) continue;
    Result<std::vector<Group>> found = groupsFound(d, *dn, *filter, "Lookup with user found group");
    if (!found) {
      // Any other error ends the whole call, and the groups gathered so far are dropped.
      if (!IsErrorWithCode(found.error(), {kResultReferral})) return Unexpected(found.error());
      d.debugLogger.Debugf("Received LDAP referral error while checking if user '%s' is a member of group '%s': %s",
                           user.DN, *dn, found.error().Message());
      continue;
    }
    for (Group& g : *found) groups.push_back(std::move(g));
  }
  return groups;
}

Result<GroupsWithUser> groupsWithUser(const Directory& d, const DistinguishedName& userDN,
                                      const std::vector<UniqueId>& groupIds) {
  Result<Entry> user = userEntryForGroups(d, userDN);
  if (!user) return Unexpected(user.error());
  std::vector<std::string> memberOf =
      getAttributeValuesCaseInsensitive(d.debugLogger, *user, d.conf.UserMemberAttribute);
  // An empty list does not prove that the user has no groups, since the server may not fill the
  // attribute, so control falls through to the filter routes.
  if (!d.conf.UserMemberAttribute.empty() && !memberOf.empty()) {
    d.conn.Debugf("memberOf attribute found: %+v", memberOf);
    GroupsWithUser out;
    for (const std::string& dn : memberOf) {
      Result<Group> g = lookupGroupByDN(d, dn);
      if (g) {
        // restrictedGroups stays false on this route because the list comes from the user's entry,
        // not from groupIds.
        out.groups.push_back(std::move(*g));
      } else if (g.error().SameAs(ErrNoMatch)) {
        d.logger.Warnf("Warning: Filter settings exclude the group '%s'", dn);
      } else {
        return Unexpected(g.error());
      }
    }
    return out;
  }
  // The true flag tells the caller that a group missing from this result may simply not have been
  // asked about.
  if (d.conf.UserGroupMembershipLookup) {
    Result<std::vector<Group>> groups = lookupGroupsWithUser(d, *user, groupIds);
    if (!groups) return Unexpected(groups.error());
    return GroupsWithUser{std::move(*groups), true};
  }
  Result<std::vector<Group>> groups = searchGroupsWithUser(d, *user);
  if (!groups) return Unexpected(groups.error());
  return GroupsWithUser{std::move(*groups), false};
}

Result<std::vector<User>> findUsersByAttribute(const Directory& d, const std::string& pattern,
                                             const std::vector<std::string>& values) {
  std::vector<User> users;
  // One search per value; a value that finds nobody adds nothing, and a failed search ends the
  // call.
  for (const std::string& v : values) {
    std::string filter;
    // Literal replacement: the escaped value is never searched again.
    for (size_t at = 0;;) {
      const size_t hit = pattern.find("{attr}", at);
      filter += pattern.substr(at, hit == std::string::npos ? std::string::npos : hit - at);
      if (hit == std::string::npos) break;
      filter += escapeFilter(v);
      // Skips the six characters of the placeholder. For (uid={attr}) and carol the hit is at 5,
      // the copy resumes at 11 and the filter becomes (uid=carol).
      at = hit + 6;
    }
    Result<std::vector<Entry>> entries = searchLDAP(d.debugLogger, d.conn, d.conf.UserSearchBaseDN, filter,
                                                    d.conf.SearchTimeout.Get(), memberQueryUserAttributes(d.conf),
                                                    d.conf.PageSize);
    if (!entries) return Unexpected(entries.error());
    if (!entries->empty()) users.push_back(newUserFromEntry(d.debugLogger, d.conf, entries->front()));
  }
  if (!users.empty()) d.conn.Debugf("Found %d users via query %s", users.size(), pattern);
  return users;
}

std::vector<User> dedupUsers(std::vector<User> users) {
  std::set<UniqueId> seen;
  std::vector<User> out;
  for (User& u : users) {
    // The set copies the id before the user is moved out, so later repeats are still recognised.
    if (seen.insert(u.UniqueId).second) out.push_back(std::move(u));
  }
  return out;
}

void sortUsers(std::vector<User>& users) {
  std::stable_sort(users.begin(), users.end(), [](const User& a, const User& b) { return a.FirstName < b.FirstName; });
}

Result<std::vector<User>> listMembers(const Directory& d, const UniqueId& groupId, int limit) {
  Result<DistinguishedName> dn = resolveGroupDN(d, groupId);
  if (!dn) return Unexpected(dn.error());
  // Unlike the per-group lookup, which skips a foreign id, this call has one group to answer for
  // and so reports the mismatch.
  if (dn->empty()) return Unexpected(NewClientMismatchError(errors::New("UniqueId belongs to another LDAP")));
  std::vector<std::string> attrs = groupAttributesForConfig(d.conf);
  // These names are the ones read through the values lambda below; the two lists have to stay in
  // step.
  for (const char* a : {"member", "uniqueMember", "memberUid"}) attrs.push_back(a);
  attrs.push_back(d.conf.GroupMemberAttribute);
  Result<std::optional<Entry>> group = readEntry(d, *dn, d.conf.GroupFilterBase, limit, std::move(attrs));
  if (!group) return Unexpected(group.error());
  if (!*group) return std::vector<User>();
  const Entry& g = **group;
  // The lambda and g refer into the group result, which therefore has to outlive the calls below.
  auto values = [&](const std::string& name) { return getAttributeValuesCaseInsensitive(d.debugLogger, g, name); };

  Result<std::vector<User>> byName = findUsersByAttribute(d, "(uid={attr})", values("memberUid"));
  if (!byName) return Unexpected(byName.error());
  std::vector<DistinguishedName> memberDNs = values("member");
  for (std::string& v : values("uniqueMember")) memberDNs.push_back(std::move(v));
  // The flag decides how the configured attribute is read: as DNs that join this list, or as plain
  // values for GroupMemberQuery further down. Without the flag and without a query its values are
  // not used.
  if (d.conf.GroupMemberAttributeIsDN) {
    for (std::string& v : values(d.conf.GroupMemberAttribute)) memberDNs.push_back(std::move(v));
  }
  Result<std::vector<User>> byDN = lookupUsersByDNs(d, memberDNs);
  if (!byDN) return Unexpected(byDN.error());
  std::vector<User> all = std::move(*byName);
  for (User& u : *byDN) all.push_back(std::move(u));
  if (!d.conf.GroupMemberQuery.empty() && !d.conf.GroupMemberAttributeIsDN) {
    Result<std::vector<User>> byQuery =
        findUsersByAttribute(d, d.conf.GroupMemberQuery, values(d.conf.GroupMemberAttribute));
    if (!byQuery) return Unexpected(byQuery.error());
    for (User& u : *byQuery) all.push_back(std::move(u));
  }
  // Duplicates go before sorting, so the copy kept is the one found earliest: by memberUid, then
  // by DN, then by query. The stable sort keeps that order among equal first names.
  all = dedupUsers(std::move(all));
  sortUsers(all);
  return all;
}

}  // namespace halyard::auth::providers::ldap
