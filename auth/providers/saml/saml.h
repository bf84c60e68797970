// The "saml" provider: people sign in through a SAML 2.0 identity provider.
// Every request to a login path goes to the service-provider package; each
// verified assertion becomes a stored user with role, groups and POSIX
// identity, and every failure a redirect to the welcome page.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "auth/providers/baseprovider/baseprovider.h"
#include "config/configuration.h"
#include "saml/sp/config.h"
#include "saml/sp/sso.h"
#include "store/store.h"
#include "users/nameservice.h"
#include "users/usernames/usernames.h"
#include "zqlog/debug_logger.h"

namespace halyard::auth::providers::saml {

namespace sp = ::halyard::saml::sp;

class AuthProvider final : public baseprovider::ProviderBase {
 public:
  AuthProvider(std::shared_ptr<store::Store> store, std::shared_ptr<authcontext::PostLoginEnforcer> enforcer,
               std::shared_ptr<users::Nameservice> nameservice, std::shared_ptr<baseprovider::DatabaseGroups> groups,
               std::shared_ptr<zqlog::DebugLogger> debug);

  authcontext::ProviderAttributes Attributes() override;
  // Never: a SAML login goes through the login paths.
  [[nodiscard]] Result<std::optional<store::UserRecord>> AuthenticatedUser(const authcontext::Request&) override {
    return std::optional<store::UserRecord>();
  }
  // Serves the login start, the assertion consumer service and the SP
  // metadata. A failed assertion is a redirect to the welcome page with
  // msg=loginError (or policyError), not an error.
  [[nodiscard]] Status HandleLogin(project::ResponseWriter& w, const authcontext::Request& r,
                                   authcontext::LoginResult& result) override;
  std::string Name() override { return "saml"; }
  [[nodiscard]] Result<const users::usernames::UsernameValidator*> UsernameValidator() override {
    return static_cast<const users::usernames::UsernameValidator*>(&usernameValidator_);
  }

  // The user of a verified assertion, created or brought up to date.
  [[nodiscard]] Result<authcontext::LoginResult> handleAssertion(const sp::Attributes& attrs,
                                                                 const std::string& relayState);

  std::shared_ptr<sp::Config> SP;
  std::string UniqueIDAttribute;
  // Lower case, as configured or from the profile.
  std::string NameIDFormat;
  std::string UsernameAttribute;
  std::string FirstNameAttribute;
  std::string LastNameAttribute;
  std::string EmailAttribute;
  std::string RoleAttribute;
  std::string GroupsAttribute;
  std::string GroupsSeparator;
  std::set<std::string> permittedGroups;
  std::string PosixUsernameAttribute;
  std::string PosixUIDAttribute;

 private:
  friend Result<std::shared_ptr<AuthProvider>> NewAuthProvider(std::shared_ptr<store::Store>,
                                                               std::shared_ptr<authcontext::PostLoginEnforcer>,
                                                               std::shared_ptr<users::Nameservice>);
  [[nodiscard]] Result<authcontext::LoginResult> showError(const std::string& action, const Error& err,
                                                           const std::string& kind, const std::string& attempted,
                                                           const store::UserRecord& user);
  [[nodiscard]] Status finalizeUser(const std::vector<std::string>& groups, const store::UserRecord& user);
  [[nodiscard]] Status validateUsername(std::string_view name) const;
  bool checkUserIsMemberOfPermittedGroups(const std::vector<std::string>& groups) const;
  std::pair<std::string, bool> resolveRole(const std::vector<std::string>& values,
                                           const std::vector<std::string>& groups) const;

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<authcontext::PostLoginEnforcer> enforcer_;
  std::shared_ptr<users::Nameservice> nameservice_;
  users::usernames::PermissiveUsernameValidator usernameValidator_;
  std::shared_ptr<zqlog::DebugLogger> debug_;
};

// Builds the provider from the current SAML and Authorization settings and
// checks the SP settings and the IdP metadata; without an enforcer (the
// user-management tool) that check's error is ignored.
[[nodiscard]] Result<std::shared_ptr<AuthProvider>> NewAuthProvider(
    std::shared_ptr<store::Store> store, std::shared_ptr<authcontext::PostLoginEnforcer> enforcer,
    std::shared_ptr<users::Nameservice> nameservice);

// The service-provider settings of the SAML section: the login paths
// "/__login__", "/saml/acs" and "/saml", the relay parameter "url".
std::shared_ptr<sp::Config> SAMLConfigToSPConfig(std::shared_ptr<zqlog::DebugLogger> debug,
                                                 const std::string& nameIDFormat, const config::SAMLConfig& s);

// The attribute readers of an assertion.
[[nodiscard]] Result<std::string> getSingleValuedAttribute(const zqlog::DebugLogger& debug, const sp::Attributes& attrs,
                                                           const std::string& name);
[[nodiscard]] Result<std::vector<std::string>> getRoleAttributes(const zqlog::DebugLogger& debug,
                                                                 const sp::Attributes& attrs, const std::string& name);
std::vector<std::string> getGroupsFromOneValue(const zqlog::DebugLogger& debug, const sp::Attributes& attrs,
                                               const std::string& name, const std::string& separator);
std::vector<std::string> getGroupsFromAssertion(const zqlog::DebugLogger& debug, const sp::Attributes& attrs,
                                                const std::string& name);
// 0 when the attribute is absent, empty or not an unsigned 32-bit number,
// each with its warning.
uint32_t getPosixUidAttribute(const zqlog::DebugLogger& debug, const sp::Attributes& attrs, const std::string& name);

}  // namespace halyard::auth::providers::saml
