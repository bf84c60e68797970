// The "pam" provider: user names and passwords checked by the host's PAM
// stack through the corvel-pam helper, form and Basic logins, stored users
// keyed by the Unix UID (created on first login when allowed), and the
// password kept for PAM sessions after a form login.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "auth/challenge/challenge.h"
#include "auth/providers/baseprovider/baseprovider.h"
#include "store/store.h"
#include "users/usernames/usernames.h"
#include "util/value.h"
#include "zqlog/debug_logger.h"

namespace halyard::auth::providers::pam {

// Provider-key prefixes: by UID (current) and by name (older, and for
// names the host's user database does not know).
inline constexpr std::string_view kUidKeyPrefix = "_pam_uid_";
inline constexpr std::string_view kNameKeyPrefix = "_pam_u_";

// How long one check may take before the helper is killed.
inline constexpr Duration kHelperTimeLimit{std::chrono::seconds(30)};

// Runs PAM for one check: true accepted, false rejected. A helper that
// cannot start, ends otherwise or overruns its limit is an error.
class PamRunner {
 public:
  virtual ~PamRunner() = default;
  [[nodiscard]] virtual Result<bool> Authenticate(std::string_view service, std::string_view username,
                                                  std::string_view password) = 0;
};

// The helper at ext/corvel-pam: the name and service as arguments, the
// password on standard input only, its output logged at info with the
// field subprocess. Past limit it is killed and the check fails with
// "corvel-pam did not finish within <limit>". ErrWouldBlock on an I/O
// thread.
std::shared_ptr<PamRunner> NewCorvelPamRunner(Duration limit = kHelperTimeLimit);

// The host's account for a login name: its UID in decimal and its
// canonical name.
struct UnixUser {
  std::string Uid;
  std::string Name;
};
using UnixUserLookup = std::function<Result<UnixUser>(std::string_view name)>;
// The host's user database (getpwnam); "unknown user %q" when it has none.
Result<UnixUser> LookupUnixUser(std::string_view name);

class AuthProvider final : public baseprovider::ProviderBase {
 public:
  // service, registerOnFirstLogin and the debug switch are read here from
  // the settings; runner and lookup default to the helper and the host's
  // user database.
  AuthProvider(std::shared_ptr<store::Store> store, std::shared_ptr<authcontext::PostLoginEnforcer> enforcer,
               std::shared_ptr<challenge::Enforcer> challengeEnforcer, std::shared_ptr<PamRunner> runner = {},
               UnixUserLookup lookup = {});

  // Read from the settings on every call.
  authcontext::ProviderAttributes Attributes() override;
  // HTTP Basic login: none without Basic credentials; malformed ones and a
  // rejected password are API error 30. No challenge, enforcer or cache.
  [[nodiscard]] Result<std::optional<store::UserRecord>> AuthenticatedUser(const authcontext::Request& r) override;
  // Form login: the challenge is always checked (a failed check is API
  // error 1, a wrong answer 30), then PAM, the post-login enforcer and the
  // password cache. The success body is "{}".
  [[nodiscard]] Status HandleLogin(project::ResponseWriter& w, const authcontext::Request& r,
                                   authcontext::LoginResult& result) override;
  std::string Name() override { return "pam"; }
  void SetPassCache(std::shared_ptr<passcache::PassCacher> cache) override { cacher_ = std::move(cache); }
  [[nodiscard]] Result<const users::usernames::UsernameValidator*> UsernameValidator() override {
    return static_cast<const users::usernames::UsernameValidator*>(&usernameValidator_);
  }

  // PAM's verdict, then the stored user found or created by UID: API
  // error 30 for a rejected password, or for an unknown user when neither
  // first-login registration nor an empty store allows creating it.
  [[nodiscard]] Result<store::UserRecord> authenticate(std::string_view username, std::string_view password);

 private:
  [[nodiscard]] Result<store::UserRecord> checked(std::string_view username, std::string_view password);
  [[nodiscard]] Result<store::UserRecord> byUid(std::string_view username, const UnixUser& account);
  [[nodiscard]] Result<store::UserRecord> byName(std::string_view username);
  [[nodiscard]] Result<std::optional<store::UserRecord>> migrated(const std::string& nameKey, const UnixUser& account,
                                                                  std::string_view how);
  [[nodiscard]] Result<store::UserRecord> create(const std::string& key, std::string_view username);

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<authcontext::PostLoginEnforcer> enforcer_;
  std::shared_ptr<challenge::Enforcer> challengeEnforcer_;
  std::shared_ptr<PamRunner> runner_;
  UnixUserLookup lookup_;
  std::string service_;
  bool allowCreate_ = true;
  users::usernames::PermissiveUsernameValidator usernameValidator_;
  std::shared_ptr<passcache::PassCacher> cacher_;
  std::shared_ptr<zqlog::DebugLogger> debug_;
};

// "pam: The Service property must be defined" for an empty PAM.Service;
// otherwise logs the service in use.
[[nodiscard]] Result<std::shared_ptr<AuthProvider>> NewAuthProvider(
    std::shared_ptr<store::Store> store, std::shared_ptr<authcontext::PostLoginEnforcer> enforcer);

}  // namespace halyard::auth::providers::pam
