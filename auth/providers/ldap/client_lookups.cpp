// The client's lookups, searches and password checks over the routines of
// lookups.h.
#include <utility>

#include "auth/providers/ldap/client.h"
#include "auth/providers/ldap/errors.h"
#include "auth/providers/ldap/internal/collect.h"
#include "auth/providers/ldap/lookups.h"

namespace halyard::auth::providers::ldap {
using internal::collect;

// The first lambda handed to collect decides how the connection is obtained, the second does the
// work on it. Through withBoundConnection, a section without a service account reports
// ErrNoConnection here.
Result<User> RealClient::LookupUserByDN(const DistinguishedName& dn) const {
  return collect<User>([this](const Operation& op) { return withBoundConnection(op); },
                       [&](Connection& conn) {
                         conn.Debugf("[User Lookup] DN: %s", dn);
                         return lookupUserByDN(Directory{*debugLogger_, *logger_, conn, *conf_}, dn);
                       });
}

Result<User> RealClient::LookupUserByUniqueId(const UniqueId& id, const std::string& attribute) const {
  // An empty attribute selects the configured one. The reference binds to one of two strings that
  // both outlive the call, so nothing is copied.
  const std::string& name = attribute.empty() ? conf_->UniqueIdAttribute : attribute;
  // A DN is the entry's address rather than an attribute to filter on, so this case is turned into
  // a lookup by DN.
  if (name == kDNAttribute) {
    Result<DistinguishedName> dn = extractDistinguishedName(id, conf_->UserSearchBaseDN);
    if (!dn) return Unexpected(dn.error());
    // An empty DN without an error means that the id is well formed but lies outside this
    // section's user base, as uid=x,ou=people,dc=other,dc=org does for a section based elsewhere.
    // Returning here keeps the mismatch independent of whether the server can be reached.
    if (dn->empty()) return Unexpected(NewClientMismatchError(errors::New("UniqueId belongs to another LDAP")));
    return LookupUserByDN(*dn);
  }
  return collect<User>([this](const Operation& op) { return withBoundConnection(op); },
                       [&](Connection& conn) {
                         conn.Debugf("[User Lookup] UniqueId: %s", id);
                         return lookupUserByAttribute(Directory{*debugLogger_, *logger_, conn, *conf_}, name,
                                                      ToUnsafeUniqueId(*logger_, id));
                       });
}

Result<Group> RealClient::LookupGroupByDN(const DistinguishedName& dn) const {
  return collect<Group>([this](const Operation& op) { return withBoundConnection(op); },
                        [&](Connection& conn) {
                          return lookupGroupByDN(Directory{*debugLogger_, *logger_, conn, *conf_}, dn);
                        });
}

// Follows the same two routes as LookupUserByUniqueId, but with the group's unique-id attribute
// and the group search base. A section whose groups are identified by DN takes the first route by
// default.
Result<Group> RealClient::LookupGroupByUniqueId(const UniqueId& id, const std::string& attribute) const {
  const std::string& name = attribute.empty() ? conf_->GroupUniqueIdAttribute : attribute;
  if (name == kDNAttribute) {
    Result<DistinguishedName> dn = extractDistinguishedName(id, conf_->GroupSearchBaseDN);
    if (!dn) return Unexpected(dn.error());
    if (dn->empty()) return Unexpected(NewClientMismatchError(errors::New("UniqueId belongs to another LDAP")));
    return LookupGroupByDN(*dn);
  }
  return collect<Group>([this](const Operation& op) { return withBoundConnection(op); },
                        [&](Connection& conn) {
                          conn.Debugf("[Group Lookup] UniqueId: %s", id);
                          return lookupGroupByAttribute(Directory{*debugLogger_, *logger_, conn, *conf_}, name,
                                                        ToUnsafeUniqueId(*logger_, id));
                        });
}

Result<std::vector<User>> RealClient::SearchUsers(const std::string& prefix) const {
  // Goes through the search variant so that a section without a service account answers
  // ErrNoDoubleBind instead of a general connection error.
  return collect<std::vector<User>>([this](const Operation& op) { return withBoundConnectionForSearch(op); },
                                    [&](Connection& conn) {
                                      return searchForUsers(Directory{*debugLogger_, *logger_, conn, *conf_}, prefix);
                                    });
}

Result<std::vector<Group>> RealClient::SearchGroups(const std::string& prefix) const {
  return collect<std::vector<Group>>(
      [this](const Operation& op) { return withBoundConnectionForSearch(op); },
      [&](Connection& conn) { return searchForGroups(Directory{*debugLogger_, *logger_, conn, *conf_}, prefix); });
}

Result<User> RealClient::Authenticate(const User& user, const std::string& password) const {
  // With a service account the user is looked up first and then bound by the DN found; without one
  // the DN or login name has to come from the user or from UserDNPattern.
  if (isDoubleBind(*conf_)) return doubleBindAuthenticate(password, user);
  return singleBindAuthenticate(password, user);
}

// A refused user bind is a bad login only when the library's own error says
// invalid credentials; anything else, a wrapper included, stays as it is.
static Error userBindError(const Error& err) {
  if (IsOwnErrorWithCode(err, kResultInvalidCredentials)) return ErrInvalidCreds;
  return err;
}

// Binds directly as the user and then reads the user's entry over that same connection, so the
// lookup runs with the user's own rights.
Result<User> RealClient::singleBindAuthenticate(const std::string& password, const User& user) const {
  // An empty password would be an unauthenticated bind, which succeeds.
  if (password.empty()) return Unexpected(ErrInvalidCreds);
  Result<std::unique_ptr<Connection>> conn = getConnection(debugLogger_, *conf_);
  if (!conn) return Unexpected(conn.error());
  std::string bindName = user.DN;
  if (bindName.empty()) {
    // A pattern containing an equals sign is taken to be a DN, and the name must then be escaped:
    // o,k put unescaped into uid={username},ou=people would end the first component at its comma.
    // Other patterns give a plain login name, where escaping would alter it.
    const bool isDN = conf_->UserDNPattern.find('=') != std::string::npos;
    bindName = renderUsernameTemplate(conf_->UserDNPattern, isDN ? escapeDN(user.Username) : user.Username);
  }
  // The lambda is called on the spot so that its early returns all lead to the single
  // closeConnection below.
  Result<User> found = [&]() -> Result<User> {
    if (Status st = bindAs(**conn, bindName, password); !st) return Unexpected(userBindError(st.error()));
    if (conf_->DebugConnections) (*conn)->EnableTracing();
    return lookupUserByUsername(Directory{*debugLogger_, *logger_, **conn, *conf_}, user.Username);
  }();
  closeConnection(**conn);
  return found;
}

// Uses one connection for two binds: the service account finds the entry, then the user's password
// is tried against the DN of that entry.
Result<User> RealClient::doubleBindAuthenticate(const std::string& password, const User& user) const {
  // Refused before any connection is opened, because a bind with a DN and an empty password can
  // succeed without proving anything.
  if (password.empty()) return Unexpected(ErrInvalidCreds);
  Result<std::unique_ptr<Connection>> conn = getConnection(debugLogger_, *conf_);
  if (!conn) return Unexpected(conn.error());
  Result<User> found = [&]() -> Result<User> {
    // Passed on without userBindError: a refused service account is a fault of the section's
    // settings and must not look like a wrong user password.
    if (Status st = bindServiceAccount(**conn, *conf_, *logger_); !st) return Unexpected(st.error());
    if (conf_->DebugConnections) (*conn)->EnableTracing();
    Result<User> u = lookupUserByUsername(Directory{*debugLogger_, *logger_, **conn, *conf_}, user.Username);
    if (!u) return u;
    // A successful bind is the proof of the password. The user returned is the one read before it,
    // so it holds what the service account could see, not what the user could.
    if (Status st = bindAs(**conn, u->DN, password); !st) return Unexpected(userBindError(st.error()));
    return u;
  }();
  closeConnection(**conn);
  return found;
}

}  // namespace halyard::auth::providers::ldap
