// The "proxy" provider: a trusted authenticating reverse proxy names the
// user in configured request headers; the provider finds or creates the
// stored user, keeps its names, e-mail and role in step with the headers
// and, with a groups header, its group memberships. Headers are believed
// only from the peers of ProxyAuth.TrustedAddresses that send the proxy's
// shared secret: content runs on the server's host, so an address alone
// proves nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/providers/baseprovider/baseprovider.h"
#include "auth/providers/proxy/trusted_peers.h"
#include "store/store.h"
#include "users/usernames/usernames.h"
#include "zqlog/debug_logger.h"

namespace halyard::auth::providers::proxy {

// The provider-key prefix of users named by the user-name header alone.
inline constexpr std::string_view kNameKeyPrefix = "_proxied_u_";

class AuthProvider final : public baseprovider::ProviderBase {
 public:
  // The header settings and the secret are read here, once.
  AuthProvider(std::shared_ptr<store::Store> store, std::shared_ptr<authcontext::PostLoginEnforcer> enforcer,
               TrustedPeers peers);

  // Read from the live settings on every call.
  authcontext::ProviderAttributes Attributes() override;
  // The user the headers name: none (anonymous) when the identifying header
  // is absent; API error 30 for identity headers from an untrusted peer or
  // without the proxy's secret, a repeated or empty unique id, a repeated
  // or empty user name, one holding a comma or a blank, or an
  // "X-Auth-Token" header; API error 50 for a locked user. The record is
  // written only when the headers change it. ErrWouldBlock on an I/O
  // thread when the answer needs the store.
  [[nodiscard]] Result<std::optional<store::UserRecord>> AuthenticatedUser(const authcontext::Request& r) override;
  // A GET redirects to ProxyAuth.LoginURL, or to the dashboard's login
  // page without one; "Non-GET methods not supported." otherwise.
  [[nodiscard]] Status HandleLogin(project::ResponseWriter& w, const authcontext::Request& r,
                                   authcontext::LoginResult& result) override;
  std::string LogoutUrl() override;
  std::string Name() override { return "proxy"; }
  [[nodiscard]] Result<const users::usernames::UsernameValidator*> UsernameValidator() override {
    return static_cast<const users::usernames::UsernameValidator*>(&usernameValidator_);
  }
  // API error 7 for an empty name, else the permissive rule (107).
  [[nodiscard]] Status ValidateUsername(std::string_view name) const;

 private:
  struct Reading {
    std::optional<std::string> value;
    bool valid = false;
  };
  Reading header(const authcontext::Request& r, const std::string& name) const;
  bool carriesIdentityHeaders(const authcontext::Request& r) const;
  bool provesProxy(const authcontext::Request& r) const;
  void dumpHeaders(const authcontext::Request& r) const;
  [[nodiscard]] Result<std::optional<store::UserRecord>> identified(const authcontext::Request& r);
  [[nodiscard]] Result<std::string> newUsername(const std::string& name, const std::string& email);
  [[nodiscard]] Result<std::pair<store::UserRecord, bool>> createUser(const std::string& key, const std::string& name);
  [[nodiscard]] Result<std::vector<std::string>> groupNames(const authcontext::Request& r) const;
  [[nodiscard]] Status provisionGroups(const authcontext::Request& r, const store::UserRecord& user,
                                       std::vector<std::string>& names);
  std::optional<authroles::AuthRole> resolveRole(bool roleHeaderChanged, const std::string& role,
                                                 const std::vector<std::string>& groups) const;

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<authcontext::PostLoginEnforcer> enforcer_;
  TrustedPeers peers_;
  std::string uniqueIdHeader_, usernameHeader_, firstNameHeader_, lastNameHeader_, emailHeader_, roleHeader_,
      groupsHeader_, groupsSeparator_, secretHeader_, secret_;
  users::usernames::PermissiveUsernameValidator usernameValidator_;
  std::shared_ptr<zqlog::DebugLogger> debug_;
};

// Refuses GroupsAutoProvision with GroupsByUniqueId, role mapping without a
// role header, group role mapping without a groups header, an empty or
// invalid ProxyAuth.TrustedAddresses, and a configuration without the
// proxy's secret or its header (resolution reads the secret).
[[nodiscard]] Result<std::shared_ptr<AuthProvider>> NewAuthProvider(
    std::shared_ptr<store::Store> store, std::shared_ptr<authcontext::PostLoginEnforcer> enforcer);

}  // namespace halyard::auth::providers::proxy
