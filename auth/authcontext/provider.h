// The interface every authentication provider implements, with what it
// says about itself (attributes), what a login returns, and the checks run
// on an identified user. Exactly one configured provider serves the
// server; the "key" and "token" providers only read request headers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/authcontext/request.h"
#include "auth/challenge/challenge.h"
#include "auth/passcache/passcache.h"
#include "project/response_writer.h"
#include "store/group_record.h"
#include "store/user_record.h"
#include "users/usernames/usernames.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::auth::authcontext {

// Provider names.
namespace authproviders {
inline constexpr std::string_view Password = "password";
inline constexpr std::string_view PAM = "pam";
inline constexpr std::string_view LDAP = "ldap";
inline constexpr std::string_view SAML = "saml";
inline constexpr std::string_view Proxy = "proxy";
inline constexpr std::string_view OAuth2 = "oauth2";
inline constexpr std::string_view Key = "key";
inline constexpr std::string_view Token = "token";
}  // namespace authproviders

// Who may edit a user's attribute, lower case as configured
// ("admin", "adminandself", anything else meaning the provider).
class UserInfoEditableBy {
 public:
  UserInfoEditableBy() = default;
  const std::string& String() const { return text_; }
  // "Admin", "AdminAndSelf", or "Provider" for every other text.
  std::string Type() const;
  friend UserInfoEditableBy NewUserInfoEditableByFromType(std::string_view kind);

 private:
  std::string text_;
};
UserInfoEditableBy NewUserInfoEditableByFromType(std::string_view kind);

struct ProviderUserAttributes {
  bool ExternalUserData = false;
  bool ExternalUserSearch = false;
  bool ExternalUserId = false;
};

struct ProviderGroupAttributes {
  bool GroupsEnabled = false;
  bool ExternalGroupSearch = false;
  bool ExternalGroupMembers = false;
  bool ExternalGroupId = false;
  bool ExternalGroupOwner = false;
  friend bool operator==(const ProviderGroupAttributes&, const ProviderGroupAttributes&) = default;
};

struct ProviderUserProfileAttributes {
  bool UniqueUsernames = false;
  UserInfoEditableBy NameEditableBy;
  UserInfoEditableBy EmailEditableBy;
  UserInfoEditableBy UsernameEditableBy;
  UserInfoEditableBy RoleEditableBy;
};

struct ProviderAttributes {
  bool HandlesCredentials = false;
  bool HandlesLogin = false;
  bool UsesHeaders = false;
  bool SupportsBasicAuth = false;
  bool SupportsChallenge = false;
  bool WebSudoMode = false;
  Duration WebSudoModeDuration{};
  ProviderUserAttributes User;
  ProviderGroupAttributes Group;
  ProviderUserProfileAttributes Profile;

  // The attributes sent to clients, in field order: "handles_credentials",
  // "handles_login", "challenge_response_enabled", the three user, five
  // group and five profile keys.
  std::string MarshalJSON() const;
};

// What a login exchange produced. AuthUserId other than 0 means success;
// on failure AttemptUsername (and AuthUser once known) name the attempt for
// the audit entry.
struct LoginResult {
  std::string AttemptUsername;
  int64_t AuthUserId = 0;
  std::optional<store::UserRecord> AuthUser;
  bool Logout = false;
  std::string RedirectPath;
  std::string ResultBody;
};

struct ScoredUser {
  store::UserRecord User;
  double Score = 0;
};

class MembershipUpdater;

class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  virtual ProviderAttributes Attributes() = 0;
  // The user the request's own headers identify; none (no error) lets the
  // request go on unauthenticated by this provider.
  [[nodiscard]] virtual Result<std::optional<store::UserRecord>> AuthenticatedUser(const Request& r) = 0;
  // The same user shared, null for none: what the header filter keeps for
  // the request. A provider that answers from a cache overrides it to skip
  // the copies; by default it wraps AuthenticatedUser.
  [[nodiscard]] virtual Result<std::shared_ptr<const store::UserRecord>> AuthenticatedSharedUser(const Request& r);
  virtual std::shared_ptr<challenge::ChallengeHandler> ChallengeHandler() = 0;
  // None when the provider keeps no remote memberships.
  virtual std::shared_ptr<MembershipUpdater> GetMembershipUpdater() = 0;
  virtual ProviderGroupAttributes GroupAttributes() = 0;
  // Fills result (also on failure, see LoginResult) and returns the error.
  [[nodiscard]] virtual Status HandleLogin(project::ResponseWriter& w, const Request& r, LoginResult& result) = 0;
  [[nodiscard]] virtual Result<bool> IsMemberOf(const store::ProviderKey& user,
                                                const std::vector<store::ProviderKey>& groups) = 0;
  [[nodiscard]] virtual Result<std::vector<store::UserRecord>> ListMembers(const store::ProviderKey& group,
                                                                          int limit) = 0;
  virtual std::string LogoutUrl() = 0;
  virtual std::string Name() = 0;
  [[nodiscard]] virtual Result<std::vector<store::GroupRecord>> RemoteSearchGroups(std::string_view prefix,
                                                                                  int limit) = 0;
  [[nodiscard]] virtual Result<std::vector<store::GroupRecord>> SearchGroups(std::string_view prefix, int limit) = 0;
  [[nodiscard]] virtual Result<std::vector<ScoredUser>> SearchUsers(int64_t actorUserId, std::string_view query,
                                                                    int limit) = 0;
  [[nodiscard]] virtual Status SeedUsers() = 0;
  virtual void SetPassCache(std::shared_ptr<passcache::PassCacher> cache) = 0;
  // "This provider does not provide a username validator" for the header
  // providers.
  [[nodiscard]] virtual Result<const users::usernames::UsernameValidator*> UsernameValidator() = 0;
};

// The producer the membership scan enqueues into (the work queue).
class QueueProducer {
 public:
  virtual ~QueueProducer() = default;
  [[nodiscard]] virtual Status Add(int itemType, const std::string& payload) = 0;
};

class MembershipUpdater {
 public:
  virtual ~MembershipUpdater() = default;
  // The process's membership scan, enqueuing into producer; returns once
  // stop is done.
  virtual void ScanForMembershipUpdates(const Context& stop, QueueProducer& producer) = 0;
  [[nodiscard]] virtual Status UpdateMemberships(int64_t userId) = 0;
};

// Run after a provider identified a user at login or by header.
class PostLoginEnforcer {
 public:
  virtual ~PostLoginEnforcer() = default;
  [[nodiscard]] virtual Status Enforce(const store::UserRecord& user) = 0;
};

// Run for every request a header or a session cookie authenticates.
class SessionEnforcer {
 public:
  virtual ~SessionEnforcer() = default;
  [[nodiscard]] virtual Status Enforce(const store::UserRecord& user) = 0;
};

// Enforcers in order, each reading the same user (none can change it); the
// first error ends the run. An empty list passes.
class PostLoginEnforcerSlice final : public PostLoginEnforcer {
 public:
  PostLoginEnforcerSlice() = default;
  explicit PostLoginEnforcerSlice(std::vector<std::shared_ptr<PostLoginEnforcer>> list) : list_(std::move(list)) {}
  [[nodiscard]] Status Enforce(const store::UserRecord& user) override;

 private:
  std::vector<std::shared_ptr<PostLoginEnforcer>> list_;
};

class SessionEnforcerSlice final : public SessionEnforcer {
 public:
  SessionEnforcerSlice() = default;
  explicit SessionEnforcerSlice(std::vector<std::shared_ptr<SessionEnforcer>> list) : list_(std::move(list)) {}
  [[nodiscard]] Status Enforce(const store::UserRecord& user) override;

 private:
  std::vector<std::shared_ptr<SessionEnforcer>> list_;
};

// "This provider does not provide a username validator".
extern const Error ErrNoUsernameValidator;

}  // namespace halyard::auth::authcontext
