/*
 * Turns directory entries into User and Group records and turns stored unique ids back into DNs.
 * The lookups build a filter from the section's settings with the caller's value escaped, send it
 * over the already bound connection in Directory, and convert what comes back. Single-entry
 * lookups share one request form and one result rule, while the user name lookup and the prefix
 * searches go through searchLDAP. Ids are either plain DNs or base64 of raw attribute bytes, and
 * the unique id setting decides which, so extracting and resolving must read the same setting.
 */
#include "auth/providers/ldap/lookups.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include "auth/providers/ldap/errors.h"
#include "util/encoding.h"

namespace halyard::auth::providers::ldap {
namespace {

// Normal form for comparing DN components, so "dc=X" and " dc=x" are equal. Lower-casing works
// byte by byte through unsigned char, because tolower is undefined for negative values other than
// EOF.
std::string lowerTrimmed(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  // Blank text has to leave here, as substr would throw with a start of npos.
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(" \t\r\n");
  std::string out(s.substr(b, e - b + 1));
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The pieces are views into s, so s must outlive them. There is at least one piece: "" gives one
// empty piece, and "a," gives "a" and "".
std::vector<std::string_view> splitCommas(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t at = 0;;) {
    const size_t comma = s.find(',', at);
    out.push_back(s.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
    if (comma == std::string_view::npos) return out;
    at = comma + 1;
  }
}

// Replaces each placeholder in one left-to-right pass; inserted text is
// never searched again, so a value holding a placeholder stays literal.
std::string replaceOnce(std::string_view text, const std::vector<std::pair<std::string_view, std::string_view>>& subs) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    bool replaced = false;
    for (const auto& [from, to] : subs) {
      // The first matching pair in list order wins. An empty placeholder is skipped, since it
      // would match everywhere without moving at forward and the loop would not end.
      if (!from.empty() && text.substr(at, from.size()) == from) {
        out += to;
        at += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[at++];
  }
  return out;
}

// Common request for lookups that expect one entry. The time limit is in whole seconds, so a
// timeout of 2500 ms becomes 2.
SearchRequest fixedLookup(const config::LDAPConfig& conf, std::string base, Scope scope, std::string filter,
                          std::vector<std::string> attributes) {
  SearchRequest req;
  req.BaseDN = std::move(base);
  req.scope = scope;
  req.SizeLimit = 1;
  req.TimeLimit = wholeSeconds(conf.SearchTimeout.Get());
  req.Filter = std::move(filter);
  req.Attributes = std::move(attributes);
  return req;
}

// The one entry of a fixed lookup, traced with message.
Result<Entry> lookupOne(const Directory& d, const SearchRequest& req, std::string_view message) {
  Result<SearchResult> res = d.conn.Search(req);
  if (!res) return Unexpected(res.error());
  if (res->Entries.empty()) return Unexpected(ErrNoMatch);
  if (res->Entries.size() > 1) return Unexpected(ErrTooManyRecords);
  // The trace has to come before the return, which moves the entry out of the result.
  d.conn.DebugResultLDAPEntry(message, res->Entries[0]);
  return std::move(res->Entries[0]);
}

Result<User> lookupUser(const Directory& d, const SearchRequest& req) {
  Result<Entry> e = lookupOne(d, req, "User Lookup Result");
  if (!e) return Unexpected(e.error());
  return newUserFromEntry(d.debugLogger, d.conf, *e);
}

Result<Group> lookupGroup(const Directory& d, const SearchRequest& req) {
  Result<Entry> e = lookupOne(d, req, "Group Lookup Result");
  if (!e) return Unexpected(e.error());
  return newGroupFromEntry(d.debugLogger, d.conf, *e);
}

Duration since(std::chrono::steady_clock::time_point start) { return Duration(std::chrono::steady_clock::now() - start); }

}  // namespace

UniqueId ToSafeUniqueId(std::string_view bytes) { return util::Base64Encode(bytes); }

std::string ToUnsafeUniqueId(zqlog::Logger& logger, const UniqueId& id) {
  Result<std::string> all = util::Base64Decode(id);
  if (all) return *all;
  logger.Errorf("Failed to decode uniqueId %s: %s", id, all.error().Message());
  std::string decoded;
  // Decodes ever longer prefixes of 4, 8, 12 and so on characters and keeps the last one that
  // worked. "YWJj!!!!" gives "abc" from its first four characters, then fails at eight and stops.
  // An id shorter than four characters gives "".
  for (size_t groups = 1; groups * 4 <= id.size(); groups++) {
    Result<std::string> prefix = util::Base64Decode(std::string_view(id).substr(0, groups * 4));
    if (!prefix) break;
    decoded = std::move(*prefix);
  }
  return decoded;
}

UniqueId extractUniqueId(const zqlog::DebugLogger& debugLogger, const Entry& entry, const std::string& attribute) {
  // A DN id is returned as plain text, not base64, which is why resolveUserDN and resolveGroupDN
  // skip decoding for this setting. The comparison is exact, so "dn" is read as an ordinary
  // attribute.
  if (attribute == kDNAttribute) return entry.DN;
  std::vector<std::string> values = getAttributeValuesCaseInsensitive(debugLogger, entry, attribute);
  if (values.empty()) return "";
  return ToSafeUniqueId(values.front());
}

bool hasRelativeDistinguishedName(std::string_view longDN, std::string_view shortDN) {
  const std::vector<std::string_view> l = splitCommas(longDN);
  const std::vector<std::string_view> s = splitCommas(shortDN);
  if (l.size() < s.size()) return false;
  // Counting from 1 back from the end keeps both indexes in range, given the size check above. A
  // DN equal to its base passes too. An empty base still has one empty component, so it matches
  // only a DN whose last component is blank.
  for (size_t i = 1; i <= s.size(); i++) {
    if (lowerTrimmed(l[l.size() - i]) != lowerTrimmed(s[s.size() - i])) return false;
  }
  return true;
}

// The order of the checks matters. With base "dc=example,dc=com", "uid=a,dc=example,dc=com" comes
// back unchanged, "uid=a,dc=other,dc=com" gives "" because a comma marks it as a DN, and "alice"
// gives the mismatch error. Callers must therefore test for an empty DN as well as for an error.
Result<DistinguishedName> extractDistinguishedName(const UniqueId& id, std::string_view base) {
  if (hasRelativeDistinguishedName(id, base)) return id;
  if (id.find(',') != std::string::npos) return DistinguishedName();
  return Unexpected(NewClientMismatchError(errors::New("unique ID is not a DN")));
}

std::string escapeFilter(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    // Without the unsigned cast, a byte from 0x80 could be negative, which would break both the
    // range test and the index into kHex. Byte 0xc3 splits into 12 and 3 and becomes "\c3".
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0 || c == '(' || c == ')' || c == '*' || c == '\\' || c >= 0x80) {
      out += '\\';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string escapeDN(std::string_view username) {
  std::string out;
  for (size_t i = 0; i < username.size(); i++) {
    const char c = username[i];
    const bool special = c == '\\' || c == '"' || c == ',' || c == '=' || c == '+' || c == '<' || c == '>' || c == ';';
    // A space needs escaping only at either end and "#" only at the start, so "mid#dle" stays as
    // it is. A name of one space is both leading and trailing but still gets a single backslash.
    const bool leading = i == 0 && (c == ' ' || c == '#');
    const bool trailing = i + 1 == username.size() && c == ' ';
    if (special || leading || trailing) out += '\\';
    out += c;
  }
  return out;
}

// Inserts username exactly as given, so the caller must first escape it for the place it goes to,
// as lookupUserByUsername does with escapeFilter.
std::string renderUsernameTemplate(std::string_view pattern, std::string_view username) {
  return replaceOnce(pattern, {{"{username}", username}});
}

// These are the settings newUserFromEntry reads. A field added there must be requested here too,
// or the server is not asked for it.
std::vector<std::string> userAttributesForConfig(const config::LDAPConfig& conf) {
  return {conf.UniqueIdAttribute,     conf.UsernameAttribute, conf.UserFirstNameAttribute,
          conf.UserLastNameAttribute, conf.UserEmailAttribute, conf.UserRoleAttribute,
          conf.PosixUsernameAttribute, conf.PosixUIDAttribute};
}

std::vector<std::string> groupAttributesForConfig(const config::LDAPConfig& conf) {
  return {conf.GroupUniqueIdAttribute, conf.GroupNameAttribute};
}

// Attribute names match whatever their case, while the DN comes from the entry itself and not from
// an attribute.
User newUserFromEntry(const zqlog::DebugLogger& debugLogger, const config::LDAPConfig& conf, const Entry& entry) {
  auto value = [&](const std::string& name) { return getAttributeValueCaseInsensitive(debugLogger, entry, name); };
  User u;
  u.UniqueId = extractUniqueId(debugLogger, entry, conf.UniqueIdAttribute);
  u.Username = value(conf.UsernameAttribute);
  u.DN = entry.DN;
  u.FirstName = value(conf.UserFirstNameAttribute);
  u.LastName = value(conf.UserLastNameAttribute);
  u.Email = value(conf.UserEmailAttribute);
  u.Role = value(conf.UserRoleAttribute);
  u.PosixUsername = value(conf.PosixUsernameAttribute);
  u.PosixUID = value(conf.PosixUIDAttribute);
  return u;
}

// Reads the attributes that groupAttributesForConfig requests, so the two must change together.
Group newGroupFromEntry(const zqlog::DebugLogger& debugLogger, const config::LDAPConfig& conf, const Entry& entry) {
  Group g;
  g.UniqueId = extractUniqueId(debugLogger, entry, conf.GroupUniqueIdAttribute);
  g.Name = getAttributeValueCaseInsensitive(debugLogger, entry, conf.GroupNameAttribute);
  g.DN = entry.DN;
  return g;
}

// Only value is escaped. name goes into the filter as it stands and must be a plain attribute
// name. The time taken is logged for failed lookups as well.
Result<User> lookupUserByAttribute(const Directory& d, const std::string& name, std::string_view value) {
  const auto start = std::chrono::steady_clock::now();
  Result<User> u = lookupUser(d, fixedLookup(d.conf, d.conf.UserSearchBaseDN, Scope::kWholeSubtree,
                                             "(" + name + "=" + escapeFilter(value) + ")",
                                             userAttributesForConfig(d.conf)));
  d.debugLogger.Debugf("User Lookup took %v", since(start));
  return u;
}

// Reads the entry at dn itself, but still applies the user filter, so an existing entry that is
// not a user gives ErrNoMatch. The parentheses are added here, so the setting holds the filter
// without them.
Result<User> lookupUserByDN(const Directory& d, const DistinguishedName& dn) {
  return lookupUser(d, fixedLookup(d.conf, dn, Scope::kBaseObject, "(" + d.conf.UserFilterBase + ")",
                                   userAttributesForConfig(d.conf)));
}

// Sends one search per DN, in the order given and with duplicates searched again. An empty list
// sends nothing and gives an empty result.
Result<std::vector<User>> lookupUsersByDNs(const Directory& d, const std::vector<DistinguishedName>& dns) {
  std::vector<User> users;
  for (const DistinguishedName& dn : dns) {
    d.conn.Debugf("[User Lookup] DN: %s", dn);
    Result<User> u = lookupUserByDN(d, dn);
    if (!u) return Unexpected(u.error());
    users.push_back(std::move(*u));
  }
  if (!users.empty()) d.conn.Debugf("Found %d users via DN", users.size());
  return users;
}

Result<User> lookupUserByUsername(const Directory& d, std::string_view username) {
  // The name is escaped before it enters the pattern, so "*" is searched for as "\2a" and cannot
  // act as a wildcard.
  const std::string filter = renderUsernameTemplate(d.conf.UserSearchPattern, escapeFilter(username));
  Result<std::vector<Entry>> entries = searchLDAP(d.debugLogger, d.conn, d.conf.UserSearchBaseDN, filter,
                                                  d.conf.SearchTimeout.Get(), userAttributesForConfig(d.conf), 0);
  if (!entries) return Unexpected(entries.error());
  if (entries->size() > 1) {
    d.conn.Debugf("Multiple users found with username: %s", username);
    return Unexpected(ErrTooManyRecords);
  }
  if (entries->empty()) {
    d.conn.Debugf("Unable to find username: %s", username);
    // An unknown name is reported as bad credentials, where the fixed lookups would give
    // ErrNoMatch.
    return Unexpected(ErrInvalidCreds);
  }
  d.conn.DebugResultLDAPEntry("User Lookup Result", entries->front());
  return newUserFromEntry(d.debugLogger, d.conf, entries->front());
}

// Like lookupUserByDN, it applies the group filter to the one entry at dn.
Result<Group> lookupGroupByDN(const Directory& d, const DistinguishedName& dn) {
  d.conn.Debugf("[Group Lookup] DN: %s", dn);
  return lookupGroup(d, fixedLookup(d.conf, dn, Scope::kBaseObject, "(" + d.conf.GroupFilterBase + ")",
                                    groupAttributesForConfig(d.conf)));
}

Result<Group> lookupGroupByAttribute(const Directory& d, const std::string& name, std::string_view value) {
  const auto start = std::chrono::steady_clock::now();
  Result<Group> g = lookupGroup(d, fixedLookup(d.conf, d.conf.GroupSearchBaseDN, Scope::kWholeSubtree,
                                               "(" + name + "=" + escapeFilter(value) + ")",
                                               groupAttributesForConfig(d.conf)));
  d.debugLogger.Debugf("Group Lookup took %v", since(start));
  return g;
}

// DN ids are settled by comparing text, without a search. Other ids are decoded to raw bytes,
// which escapeFilter then writes as hex where needed, so binary ids can be matched.
Result<DistinguishedName> resolveUserDN(const Directory& d, const UniqueId& id) {
  if (d.conf.UniqueIdAttribute == kDNAttribute) return extractDistinguishedName(id, d.conf.UserSearchBaseDN);
  Result<User> u = lookupUserByAttribute(d, d.conf.UniqueIdAttribute, ToUnsafeUniqueId(d.logger, id));
  if (!u) return Unexpected(u.error());
  return u->DN;
}

Result<DistinguishedName> resolveGroupDN(const Directory& d, const UniqueId& id) {
  // This must test the same setting that newGroupFromEntry passes to extractUniqueId, or a plain
  // DN would be decoded as base64.
  if (d.conf.GroupUniqueIdAttribute == kDNAttribute) return extractDistinguishedName(id, d.conf.GroupSearchBaseDN);
  Result<Group> g = lookupGroupByAttribute(d, d.conf.GroupUniqueIdAttribute, ToUnsafeUniqueId(d.logger, id));
  if (!g) return Unexpected(g.error());
  return g->DN;
}

Result<std::vector<User>> searchForUsers(const Directory& d, std::string_view prefix) {
  // Kept in a named variable because the replacement list holds only views. The "*" after the
  // prefix belongs to the template and stays a wildcard, while one typed by the caller is escaped.
  // An empty prefix leaves "(uid=*)", which matches entries that have the attribute.
  const std::string escaped = escapeFilter(prefix);
  const std::string filter = replaceOnce(
      "(&({__filterBase__})(|({__username__}={__prefix__}*)({__firstname__}={__prefix__}*)"
      "({__lastname__}={__prefix__}*)))",
      {{"{__prefix__}", escaped},
       {"{__filterBase__}", d.conf.UserFilterBase},
       {"{__username__}", d.conf.UsernameAttribute},
       {"{__firstname__}", d.conf.UserFirstNameAttribute},
       {"{__lastname__}", d.conf.UserLastNameAttribute}});
  Result<std::vector<Entry>> entries = searchLDAP(d.debugLogger, d.conn, d.conf.UserSearchBaseDN, filter,
                                                  d.conf.SearchTimeout.Get(), userAttributesForConfig(d.conf),
                                                  d.conf.PageSize);
  if (!entries) return Unexpected(entries.error());
  std::vector<User> users;
  for (const Entry& e : *entries) {
    d.conn.DebugResultLDAPEntry("Search found user", e);
    users.push_back(newUserFromEntry(d.debugLogger, d.conf, e));
  }
  return users;
}

Result<std::vector<Group>> searchForGroups(const Directory& d, std::string_view prefix) {
  const std::string escaped = escapeFilter(prefix);
  // With name attribute "cn", the prefix "a(b" gives "(cn=a\28b*)" beside the group filter.
  const std::string filter = replaceOnce("(&({__filterBase__})({__groupname__}={__prefix__}*))",
                                         {{"{__prefix__}", escaped},
                                          {"{__filterBase__}", d.conf.GroupFilterBase},
                                          {"{__groupname__}", d.conf.GroupNameAttribute}});
  Result<std::vector<Entry>> entries = searchLDAP(d.debugLogger, d.conn, d.conf.GroupSearchBaseDN, filter,
                                                  d.conf.SearchTimeout.Get(), groupAttributesForConfig(d.conf),
                                                  d.conf.PageSize);
  if (!entries) return Unexpected(entries.error());
  std::vector<Group> groups;
  for (const Entry& e : *entries) {
    d.conn.DebugResultLDAPEntry("Search found group", e);
    groups.push_back(newGroupFromEntry(d.debugLogger, d.conf, e));
  }
  return groups;
}

}  // namespace halyard::auth::providers::ldap
