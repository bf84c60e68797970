// The client of one directory server section: a RealClient per LDAP
// section, with the routines that give each operation a freshly bound
// connection of its own. The provider keeps them as a list of Clients.
#pragma once

#include <functional>
#include <memory>
#include <string>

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
  // The section's settings, shared and read only.
  virtual const std::shared_ptr<const config::LDAPConfig>& Configuration() const = 0;
  // The section's name.
  virtual const std::string& Name() const = 0;
};

class RealClient final : public Client {
 public:
  RealClient(std::string name, std::shared_ptr<const config::LDAPConfig> conf, std::shared_ptr<Cacher> cache);

  const std::shared_ptr<const config::LDAPConfig>& Configuration() const override { return conf_; }
  const std::string& Name() const override { return name_; }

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
