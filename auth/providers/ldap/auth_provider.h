// The "ldap" login provider: form and Basic logins tried against every
// directory section, the first login creating the user, every form login
// bringing name, e-mail, DN, role and groups in line with the directory.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "auth/challenge/challenge.h"
#include "auth/login/login.h"
#include "auth/providers/baseprovider/baseprovider.h"
#include "auth/providers/ldap/provider.h"
#include "users/nameservice.h"
#include "users/usernames/usernames.h"

namespace halyard::auth::providers::ldap {

// "Unauthorized": the directory took the credentials but the user is in
// none of the section's PermittedLoginGroups.
extern const Error ErrUnauthorized;

class AuthProvider final : public baseprovider::ProviderBase {
 public:
  AuthProvider(std::shared_ptr<Provider> core, std::shared_ptr<challenge::Enforcer> challengeEnforcer,
               std::shared_ptr<users::Nameservice> nameservice);

  authcontext::ProviderAttributes Attributes() override { return core_->Attributes(); }
  // Basic credentials: none without them, API error 30 when malformed; the
  // first section that accepts them gives the stored user (created on a
  // first login when allowed). Nothing is updated. A refusal by every
  // section is answered with the form login's codes.
  [[nodiscard]] Result<std::optional<store::UserRecord>> AuthenticatedUser(const authcontext::Request& r) override;
  // Form login: API error 30 for bad credentials, users that may not be
  // created and prohibited names, 98 outside the permitted groups, 63 for
  // directory failures, 1 when the challenge check fails; the body is "{}".
  [[nodiscard]] Status HandleLogin(project::ResponseWriter& w, const authcontext::Request& r,
                                   authcontext::LoginResult& result) override;
  // A new updater when the section looks groups up in the directory
  // (GroupsAutoLookup with remote groups), else none.
  std::shared_ptr<authcontext::MembershipUpdater> GetMembershipUpdater() override;
  std::string Name() override { return "ldap"; }
  [[nodiscard]] Result<const users::usernames::UsernameValidator*> UsernameValidator() override {
    return static_cast<const users::usernames::UsernameValidator*>(&usernameValidator_);
  }

  // Directory operations, each over every section in turn: one failing
  // server is logged and leaves a gap, a store failure other than
  // not-found fails the call. Searches and member lists list a provider
  // key once, as the first section gave it.
  //
  // Users found under each search term; with UpdateOnSearch changed
  // profiles are stored (a failed store only warns). Roles are resolved,
  // never stored.
  [[nodiscard]] Result<std::vector<authcontext::ScoredUser>> SearchUsers(int64_t actor, std::string_view query,
                                                                         int limit) override;
  // Directory then stored groups in name-prefix order, cut to limit (-1:
  // all) after sorting.
  [[nodiscard]] Result<std::vector<store::GroupRecord>> RemoteSearchGroups(std::string_view prefix,
                                                                          int limit) override;
  // The store answers when groups are local or looked up at login;
  // otherwise the directory, failing only when every section failed.
  [[nodiscard]] Result<bool> IsMemberOf(const store::ProviderKey& user,
                                        const std::vector<store::ProviderKey>& groups) override;
  // limit 0 asks nobody; otherwise limit (-1: all) per section, so the
  // merged list may hold more.
  [[nodiscard]] Result<std::vector<store::UserRecord>> ListMembers(const store::ProviderKey& group, int limit) override;
  // The first section that knows key (matched on attribute when not
  // empty); "Unable to lookup user by provider key" /
  // "Unable to lookup group by provider key" when none does.
  [[nodiscard]] Result<store::UserRecord> LookupUserByProviderKey(const store::ProviderKey& key,
                                                                  const std::string& attribute = "");
  [[nodiscard]] Result<store::GroupRecord> LookupGroupByProviderKey(const store::ProviderKey& key,
                                                                    const std::string& attribute = "");

  // Rewrites UserRole by the role switches; whether a mapping or role
  // name matched.
  bool ResolveRole(store::UserRecord& user);
  const Provider& Core() const { return *core_; }

 private:
  struct accepted {
    const config::LDAPConfig* section;
    User user;
  };
  [[nodiscard]] Result<store::UserRecord> authenticate(const login::Attempt& attempt);
  [[nodiscard]] Result<accepted> authenticateWithClient(const Client& client, const std::string& username,
                                                        const std::string& password);
  [[nodiscard]] Result<store::UserRecord> syncUserOnLogin(const config::LDAPConfig& section, const User& user);
  [[nodiscard]] Result<std::pair<store::UserRecord, bool>> getOrCreateUser(const config::LDAPConfig& section,
                                                                          const User& user);
  [[nodiscard]] Result<store::UserRecord> createUserRecord(const config::LDAPConfig& section, const User& user);
  [[nodiscard]] Status updateUserRecord(store::UserRecord& stored, const config::LDAPConfig& section,
                                        bool suppressWarnings, User user);
  [[nodiscard]] Result<store::UserRecord> prepareUserForStore(const std::string& storedUsername, const User& user,
                                                              bool noUsers);
  [[nodiscard]] Status updateMembershipOnLogin(const store::UserRecord& user);
  [[nodiscard]] Result<std::vector<store::UserRecord>> searchPrefix(const std::string& term);

  std::shared_ptr<Provider> core_;
  std::shared_ptr<challenge::Enforcer> challengeEnforcer_;
  std::shared_ptr<users::Nameservice> nameservice_;
  users::usernames::PermissiveUsernameValidator usernameValidator_;
};

// The provider over the current settings. A failed preflight fails too,
// after its problems are logged.
[[nodiscard]] Result<std::shared_ptr<AuthProvider>> NewAuthProvider(
    std::shared_ptr<store::Store> store, std::shared_ptr<authcontext::PostLoginEnforcer> enforcer,
    std::shared_ptr<users::Nameservice> nameservice);

// The stored form of a directory user; the role falls back to
// Authorization.DefaultUserRole.
store::UserRecord userAsStoreUser(const zqlog::DebugLogger& debugLogger, const User& user);
// Merges non-empty, differing directory values; whether anything changed.
bool updateUserProfile(store::UserRecord& local, const store::UserRecord& directory);
// Higher is closer to success.
int errorPriority(const Error& err);

}  // namespace halyard::auth::providers::ldap
