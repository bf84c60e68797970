// The directory routines under the client's lookups, searches and logins:
// unique identifiers, DNs of other sections, entries made into records,
// escaped filters and the fixed single-entry lookup. Each runs on a
// connection the calling operation opened and bound.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "auth/providers/ldap/connection.h"
#include "auth/providers/ldap/records.h"
#include "config/configuration.h"
#include "util/errors.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::auth::providers::ldap {

// The settings word that makes an entry's DN its unique id (exact case).
inline constexpr std::string_view kDNAttribute = "DN";

// Raw identifier bytes as standard base64 with padding.
UniqueId ToSafeUniqueId(std::string_view bytes);
// The raw bytes again. Text that is not base64 is logged at error level and
// gives the bytes of the whole groups before the fault.
std::string ToUnsafeUniqueId(zqlog::Logger& logger, const UniqueId& id);
// The entry's DN for attribute "DN", else the first value of the attribute
// as ToSafeUniqueId, else "".
UniqueId extractUniqueId(const zqlog::DebugLogger& debugLogger, const Entry& entry, const std::string& attribute);

// Whether longDN lies under shortDN: components compared from the end,
// lower-cased and trimmed; every comma splits.
bool hasRelativeDistinguishedName(std::string_view longDN, std::string_view shortDN);
// For DN unique ids: the id itself when under base; "" when it is a DN of
// another section; a ClientMismatchError "unique ID is not a DN" otherwise.
[[nodiscard]] Result<DistinguishedName> extractDistinguishedName(const UniqueId& id, std::string_view base);

// RFC 4515 assertion-value escaping: NUL, "(", ")", "*", "\" and every
// byte from 0x80 as a backslash and two lower-case hex digits.
std::string escapeFilter(std::string_view value);
// RFC 4514 escaping of a user name for a DN.
std::string escapeDN(std::string_view username);
// pattern with every "{username}" replaced by username, literally.
std::string renderUsernameTemplate(std::string_view pattern, std::string_view username);

std::vector<std::string> userAttributesForConfig(const config::LDAPConfig& conf);
std::vector<std::string> groupAttributesForConfig(const config::LDAPConfig& conf);
User newUserFromEntry(const zqlog::DebugLogger& debugLogger, const config::LDAPConfig& conf, const Entry& entry);
Group newGroupFromEntry(const zqlog::DebugLogger& debugLogger, const config::LDAPConfig& conf, const Entry& entry);

// What every routine works with: the client's debug logger, the bound
// connection and the section's settings with their derived values.
struct Directory {
  const zqlog::DebugLogger& debugLogger;
  zqlog::Logger& logger;
  ldapSearchConnection& conn;
  const config::LDAPConfig& conf;
};

// Single-entry lookups: ErrNoMatch for none, ErrTooManyRecords for more
// than one, a search error unchanged.
[[nodiscard]] Result<User> lookupUserByAttribute(const Directory& d, const std::string& name, std::string_view value);
[[nodiscard]] Result<User> lookupUserByDN(const Directory& d, const DistinguishedName& dn);
// Stops at the first error, ErrNoMatch included.
[[nodiscard]] Result<std::vector<User>> lookupUsersByDNs(const Directory& d, const std::vector<DistinguishedName>& dns);
// ErrInvalidCreds for an unknown name, ErrTooManyRecords for several.
[[nodiscard]] Result<User> lookupUserByUsername(const Directory& d, std::string_view username);
[[nodiscard]] Result<Group> lookupGroupByDN(const Directory& d, const DistinguishedName& dn);
[[nodiscard]] Result<Group> lookupGroupByAttribute(const Directory& d, const std::string& name, std::string_view value);
// "" without error: the id belongs to another section.
[[nodiscard]] Result<DistinguishedName> resolveUserDN(const Directory& d, const UniqueId& id);
[[nodiscard]] Result<DistinguishedName> resolveGroupDN(const Directory& d, const UniqueId& id);

// Users whose user name, first or last name begins with prefix; groups
// whose name does. Paged; the server's size limit is API error 83.
[[nodiscard]] Result<std::vector<User>> searchForUsers(const Directory& d, std::string_view prefix);
[[nodiscard]] Result<std::vector<Group>> searchForGroups(const Directory& d, std::string_view prefix);

}  // namespace halyard::auth::providers::ldap
