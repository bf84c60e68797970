// The behaviours providers share: user search and groups from the
// database, the "__logout__" location, no seeded users, no password cache
// and the process-wide login challenge. A provider derives from
// ProviderBase and overrides what it does itself.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auth/authcontext/provider.h"
#include "config/configuration.h"
#include "store/store.h"
#include "zqlog/logger.h"

namespace halyard::auth::providers::baseprovider {

// The published configuration, or the defaults before one is published
// (tests and tools that build a provider without loading settings).
std::shared_ptr<const config::Configuration> Settings();

// The attributes of a provider that checks passwords itself (form and
// Basic logins, the challenge when enabled, unique names, every profile
// field editable as Authorization.UserInfoEditableBy says) with its own
// web-sudo settings; the caller adds its groups and what it does apart.
authcontext::ProviderAttributes CredentialAttributes(const config::Configuration& cfg, bool webSudo,
                                                     Duration webSudoDuration);

// After a creation of a user under key that the store refused (err): the
// user another request created under the same key at the same moment, read
// by that key; err itself for any other refusal.
[[nodiscard]] Result<store::UserRecord> UserCreatedMeanwhile(store::Store& db, const Error& err,
                                                             const store::ProviderKey& key);

// A GET of the login path: only the redirect to the dashboard's login page
// with the request's query; a server address that cannot be worked out is
// the error.
[[nodiscard]] Status RedirectToLoginPage(const authcontext::Request& r, authcontext::LoginResult& result);

// User search answers nothing: the user endpoints search the database
// themselves.
class DatabaseUsers {
 public:
  explicit DatabaseUsers(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}
  [[nodiscard]] Result<std::vector<authcontext::ScoredUser>> SearchUsers(int64_t, std::string_view, int) {
    return std::vector<authcontext::ScoredUser>{};
  }

 private:
  std::shared_ptr<store::Store> store_;
};

class DatabaseGroups {
 public:
  DatabaseGroups(std::shared_ptr<store::Store> store, authcontext::ProviderGroupAttributes attributes)
      : store_(std::move(store)), attributes_(attributes) {}
  authcontext::ProviderGroupAttributes GroupAttributes() const { return attributes_; }
  std::shared_ptr<authcontext::MembershipUpdater> GetMembershipUpdater() const { return nullptr; }
  [[nodiscard]] Result<bool> IsMemberOf(const store::ProviderKey& user, const std::vector<store::ProviderKey>& groups);
  // The first limit members; a negative limit gives all, 0 none. A missing
  // group is the store's error.
  [[nodiscard]] Result<std::vector<store::UserRecord>> ListMembers(const store::ProviderKey& group, int limit);
  [[nodiscard]] Result<std::vector<store::GroupRecord>> RemoteSearchGroups(std::string_view, int) {
    return std::vector<store::GroupRecord>{};
  }
  // Page 1 of limit groups in ascending order; a blank prefix filters
  // nothing.
  [[nodiscard]] Result<std::vector<store::GroupRecord>> SearchGroups(std::string_view prefix, int limit);

 private:
  std::shared_ptr<store::Store> store_;
  authcontext::ProviderGroupAttributes attributes_;
};

// Each runs the group check first: groups present that the chosen mode
// cannot manage are logged as "Warning: %s" and leave groups enabled.
std::shared_ptr<DatabaseGroups> NewDatabaseLocalGroups(std::shared_ptr<store::Store> store, bool userGroups,
                                                       zqlog::Logger* logger = nullptr);
std::shared_ptr<DatabaseGroups> NewDatabaseLocalGroupsRemoteMembers(std::shared_ptr<store::Store> store,
                                                                    bool groupProvisioning, bool groupsByUniqueId,
                                                                    zqlog::Logger* logger = nullptr);
std::shared_ptr<DatabaseGroups> NewDatabaseRemoteGroups(std::shared_ptr<store::Store> store,
                                                        zqlog::Logger* logger = nullptr);
std::shared_ptr<DatabaseGroups> newDatabaseGroups(std::shared_ptr<store::Store> store, bool groupsEnabled,
                                                  bool externalMembers, bool externalId, bool externalSearch,
                                                  bool externalOwner, zqlog::Logger* logger);
// The group check alone.
[[nodiscard]] Status validateGroups(store::StatementRunner& db, bool groupsEnabled, bool externalOwner);

// Fetches the process-wide challenge enforcer on first use and keeps it.
class BaseChallengeHandler {
 public:
  std::shared_ptr<challenge::Enforcer> ChallengeHandler();

 private:
  std::once_flag once_;
  std::shared_ptr<challenge::Enforcer> enforcer_;
};

// AuthProvider with the shared behaviours over optional database users and
// groups. Without groups the group slots answer nothing and fail nowhere.
class ProviderBase : public authcontext::AuthProvider {
 public:
  ProviderBase(std::shared_ptr<DatabaseUsers> users, std::shared_ptr<DatabaseGroups> groups)
      : users_(std::move(users)), groups_(std::move(groups)) {}

  std::shared_ptr<challenge::ChallengeHandler> ChallengeHandler() override { return challenge_.ChallengeHandler(); }
  std::shared_ptr<authcontext::MembershipUpdater> GetMembershipUpdater() override;
  authcontext::ProviderGroupAttributes GroupAttributes() override;
  [[nodiscard]] Result<bool> IsMemberOf(const store::ProviderKey& user,
                                        const std::vector<store::ProviderKey>& groups) override;
  [[nodiscard]] Result<std::vector<store::UserRecord>> ListMembers(const store::ProviderKey& group, int limit) override;
  std::string LogoutUrl() override { return "__logout__"; }
  [[nodiscard]] Result<std::vector<store::GroupRecord>> RemoteSearchGroups(std::string_view prefix,
                                                                          int limit) override;
  [[nodiscard]] Result<std::vector<store::GroupRecord>> SearchGroups(std::string_view prefix, int limit) override;
  [[nodiscard]] Result<std::vector<authcontext::ScoredUser>> SearchUsers(int64_t actor, std::string_view query,
                                                                         int limit) override;
  [[nodiscard]] Status SeedUsers() override { return Ok(); }
  void SetPassCache(std::shared_ptr<passcache::PassCacher>) override {}
  [[nodiscard]] Result<const users::usernames::UsernameValidator*> UsernameValidator() override {
    return Unexpected(authcontext::ErrNoUsernameValidator);
  }

 protected:
  std::shared_ptr<DatabaseUsers> users_;
  std::shared_ptr<DatabaseGroups> groups_;
  BaseChallengeHandler challenge_;
};

}  // namespace halyard::auth::providers::baseprovider
