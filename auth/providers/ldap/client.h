// The client of one directory server section: a RealClient per LDAP
// section, with the routines that give each operation a freshly bound
// connection of its own. The provider keeps them as a list of Clients.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "auth/providers/ldap/cacher.h"
#include "auth/providers/ldap/connection.h"
#include "auth/providers/ldap/records.h"
#include "config/configuration.h"
#include "util/errors.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::auth::providers::ldap {

// One directory server section. The operations block on the network: call
// them on the control plane only.
class Client {
 public:
  virtual ~Client() = default;
  // Checks the password of user (Username, or DN when known): ErrInvalidCreds
  // for an empty or wrong password and an unknown name, ErrTooManyRecords
  // for an ambiguous one, otherwise the library's error unchanged (a
  // refused service bind included). The user as the directory has it.
  [[nodiscard]] virtual Result<User> Authenticate(const User& user, const std::string& password) const = 0;
  // The section's settings, shared and read only.
  virtual const std::shared_ptr<const config::LDAPConfig>& Configuration() const = 0;
  // Whether the user is in at least one of the groups: from the membership
  // cache when it knows, else from the directory, whose answer then feeds
  // the cache. A user of another section is in none.
  [[nodiscard]] virtual Result<bool> IsMemberOf(const UniqueId& user, const std::vector<UniqueId>& groups) const = 0;
  // The group's members, each once, sorted by first name; limit is passed to
  // the server's read of the group and never cuts the list. A group of
  // another section is a ClientMismatchError.
  [[nodiscard]] virtual Result<std::vector<User>> ListMembers(const UniqueId& group, int limit) const = 0;
  // Every group whose filter names the user (never the cache); fill, when
  // given, receives the user's entry. A user of another section has none.
  [[nodiscard]] virtual Result<std::vector<Group>> ListUserGroups(const UniqueId& user, User* fill = nullptr) const = 0;
  // Lookups: ErrNoMatch, ErrTooManyRecords, ErrNoConnection, or for a DN
  // unique id of another section a ClientMismatchError, found before any
  // connection is opened. attribute, when not empty, replaces the
  // configured unique-id attribute for the call.
  [[nodiscard]] virtual Result<Group> LookupGroupByDN(const DistinguishedName& dn) const = 0;
  [[nodiscard]] virtual Result<Group> LookupGroupByUniqueId(const UniqueId& id,
                                                            const std::string& attribute = "") const = 0;
  [[nodiscard]] virtual Result<User> LookupUserByDN(const DistinguishedName& dn) const = 0;
  [[nodiscard]] virtual Result<User> LookupUserByUniqueId(const UniqueId& id,
                                                          const std::string& attribute = "") const = 0;
  // The section's name.
  virtual const std::string& Name() const = 0;
  // Groups by name prefix, users by user name, first or last name prefix;
  // ErrNoDoubleBind on a section without a service account, API error 83
  // past the server's size limit.
  [[nodiscard]] virtual Result<std::vector<Group>> SearchGroups(const std::string& prefix) const = 0;
  [[nodiscard]] virtual Result<std::vector<User>> SearchUsers(const std::string& prefix) const = 0;
};

class RealClient final : public Client {
 public:
  RealClient(std::string name, std::shared_ptr<const config::LDAPConfig> conf, std::shared_ptr<Cacher> cache);

  [[nodiscard]] Result<User> Authenticate(const User& user, const std::string& password) const override;
  const std::shared_ptr<const config::LDAPConfig>& Configuration() const override { return conf_; }
  [[nodiscard]] Result<bool> IsMemberOf(const UniqueId& user, const std::vector<UniqueId>& groups) const override;
  [[nodiscard]] Result<std::vector<User>> ListMembers(const UniqueId& group, int limit) const override;
  [[nodiscard]] Result<std::vector<Group>> ListUserGroups(const UniqueId& user, User* fill) const override;
  [[nodiscard]] Result<Group> LookupGroupByDN(const DistinguishedName& dn) const override;
  [[nodiscard]] Result<Group> LookupGroupByUniqueId(const UniqueId& id, const std::string& attribute) const override;
  [[nodiscard]] Result<User> LookupUserByDN(const DistinguishedName& dn) const override;
  [[nodiscard]] Result<User> LookupUserByUniqueId(const UniqueId& id, const std::string& attribute) const override;
  const std::string& Name() const override { return name_; }
  [[nodiscard]] Result<std::vector<Group>> SearchGroups(const std::string& prefix) const override;
  [[nodiscard]] Result<std::vector<User>> SearchUsers(const std::string& prefix) const override;

  // A connection bound as the service account, or anonymously with
  // AnonymousBind; ErrNoDoubleBind, opening nothing, when the section can do
  // neither; otherwise the open or bind error.
  [[nodiscard]] Result<std::unique_ptr<Connection>> getBoundConnection() const;
  using Operation = std::function<Status(Connection&)>;
  // Runs operation on a fresh bound connection and closes it on every path;
  // the operation's error, or ErrNoConnection for any failure to get the
  // connection.
  [[nodiscard]] Status withBoundConnection(const Operation& operation) const;
  // The same, but ErrNoDoubleBind stays itself so that a search says why.
  [[nodiscard]] Status withBoundConnectionForSearch(const Operation& operation) const;

  const std::shared_ptr<Cacher>& Cache() const { return cache_; }
  const std::shared_ptr<zqlog::DebugLogger>& DebugLogger() const { return debugLogger_; }

 private:
  [[nodiscard]] Status runBound(const Operation& operation, bool keepNoDoubleBind) const;
  [[nodiscard]] Result<User> singleBindAuthenticate(const std::string& password, const User& user) const;
  [[nodiscard]] Result<User> doubleBindAuthenticate(const std::string& password, const User& user) const;

  const std::string name_;
  const std::shared_ptr<const config::LDAPConfig> conf_;
  const std::shared_ptr<Cacher> cache_;
  const std::shared_ptr<zqlog::Logger> logger_;
  const std::shared_ptr<zqlog::DebugLogger> debugLogger_;
};

std::shared_ptr<RealClient> NewRealClient(std::string name, std::shared_ptr<const config::LDAPConfig> conf,
                                          std::shared_ptr<Cacher> cache);

// Whether the section can bind as a service account: a bind DN with a
// configured password, or AnonymousBind.
bool isDoubleBind(const config::LDAPConfig& conf);
// The service bind of a double-bind section: BindDN with BindPassword made
// plain, or an anonymous bind. The library's bind error unchanged.
[[nodiscard]] Status bindServiceAccount(Connection& conn, const config::LDAPConfig& conf,
                                        zqlog::Logger& logger);

}  // namespace halyard::auth::providers::ldap
