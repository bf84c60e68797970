/*
 * Opens connections to one directory section, binds them as the service account and lends them to
 * an operation. runBound drives the path: getBoundConnection opens and binds, the operation runs,
 * and the connection is closed before the status is returned. Nothing is pooled, so each operation
 * pays for its own connection and bind.
 */
#include "auth/providers/ldap/client.h"

#include "auth/providers/ldap/errors.h"
#include "keysmith/crypt/crypter.h"
#include "logger/debug/regions.h"

namespace halyard::auth::providers::ldap {

bool isDoubleBind(const config::LDAPConfig& conf) {
  // Both halves are needed: a BindDN without a password does not count as a service account unless
  // AnonymousBind is set.
  return (!conf.BindDN.empty() && !conf.BindPassword.String().empty()) || conf.AnonymousBind;
}

Status bindServiceAccount(Connection& conn, const config::LDAPConfig& conf, zqlog::Logger& logger) {
  // Held in a local so that the configuration stays alive while the raw decrypter pointer is in
  // use. Without a process configuration the pointer is null.
  std::shared_ptr<const config::Configuration> process = config::Config();
  const keysmith::crypt::Decrypter* decrypter = process != nullptr ? process->Crypter().get() : nullptr;
  return bindAs(conn, conf.BindDN, conf.BindPassword.TryDecrypt(logger, decrypter));
}

RealClient::RealClient(std::string name, std::shared_ptr<const config::LDAPConfig> conf,
                       std::shared_ptr<Cacher> cache)
    : name_(std::move(name)),
      conf_(std::move(conf)),
      cache_(std::move(cache)),
      logger_(zqlog::DefaultLogger()),
      debugLogger_(zqlog::NewDebugLogger(logger::debug::LDAP)) {}

std::shared_ptr<RealClient> NewRealClient(std::string name, std::shared_ptr<const config::LDAPConfig> conf,
                                          std::shared_ptr<Cacher> cache) {
  return std::make_shared<RealClient>(std::move(name), std::move(conf), std::move(cache));
}

Result<std::unique_ptr<Connection>> RealClient::getBoundConnection() const {
  if (!isDoubleBind(*conf_)) return Unexpected(ErrNoDoubleBind);
  Result<std::unique_ptr<Connection>> conn = getConnection(debugLogger_, *conf_);
  if (!conn) return conn;
  if (Status st = bindServiceAccount(**conn, *conf_, *logger_); !st) {
    // The caller receives only the error, so the connection has to be closed here.
    closeConnection(**conn);
    return Unexpected(st.error());
  }
  // Traced only from here: the trace of the bind would carry its password.
  if (conf_->DebugConnections) (*conn)->EnableTracing();
  return conn;
}

Status RealClient::runBound(const Operation& operation, bool keepNoDoubleBind) const {
  Result<std::unique_ptr<Connection>> conn = getBoundConnection();
  if (!conn) {
    // The one reason that may pass through, and only for searches; other failures to open or bind
    // are folded into ErrNoConnection, which hides their detail from the caller.
    if (keepNoDoubleBind && conn.error().SameAs(ErrNoDoubleBind)) return Unexpected(ErrNoDoubleBind);
    return Unexpected(ErrNoConnection);
  }
  // The status is kept rather than returned at once, so that the connection is closed after a
  // failed operation too.
  Status st = operation(**conn);
  closeConnection(**conn);
  return st;
}

Status RealClient::withBoundConnection(const Operation& operation) const { return runBound(operation, false); }

Status RealClient::withBoundConnectionForSearch(const Operation& operation) const {
  return runBound(operation, true);
}

}  // namespace halyard::auth::providers::ldap
