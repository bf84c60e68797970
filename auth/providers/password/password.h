// The built-in "password" provider: local users with bcrypt hashes and
// temporary passwords in the database, form logins at the login path,
// HTTP Basic credentials, the optional login challenge, and the seeded
// first administrator of an empty database.
#pragma once

#include <memory>

#include "auth/challenge/challenge.h"
#include "auth/providers/baseprovider/baseprovider.h"
#include "users/usernames/usernames.h"
#include "zqlog/logger.h"

namespace halyard::auth::providers::password {

// The seeded administrator's provider key.
inline constexpr std::string_view kSeedAdminProviderKey = "__seed_admin_provider_key__";
inline constexpr std::string_view kSeedAdminEmail = "admin@example.com";

class AuthProvider final : public baseprovider::ProviderBase {
 public:
  AuthProvider(std::shared_ptr<store::Store> store, std::shared_ptr<authcontext::PostLoginEnforcer> enforcer,
               std::shared_ptr<challenge::Enforcer> challengeEnforcer, std::shared_ptr<zqlog::Logger> logger = {});

  // Read from the settings on every call.
  authcontext::ProviderAttributes Attributes() override;
  // HTTP Basic login: none without Basic credentials; malformed ones, an
  // unknown user and a wrong password are API error 30. Temporary
  // passwords and the challenge play no part.
  [[nodiscard]] Result<std::optional<store::UserRecord>> AuthenticatedUser(const authcontext::Request& r) override;
  // Form login. A GET only redirects to the dashboard's login page. See
  // the .cpp for the steps; failures fill AttemptUsername and, once the
  // user is known, AuthUser.
  [[nodiscard]] Status HandleLogin(project::ResponseWriter& w, const authcontext::Request& r,
                                   authcontext::LoginResult& result) override;
  std::string Name() override { return "password"; }
  // Creates one confirmed "admin" from Database.SeedPassword when the
  // database holds no user; an empty setting is refused. The password is
  // never logged.
  [[nodiscard]] Status SeedUsers() override;
  [[nodiscard]] Result<const users::usernames::UsernameValidator*> UsernameValidator() override {
    return static_cast<const users::usernames::UsernameValidator*>(&usernameValidator_);
  }

  // Records a temporary-password match in one transaction: a reset token
  // holding the hash, valid for two hours, then the user confirmed.
  [[nodiscard]] Status handleHashMatch(int64_t userId, const std::string& hash);

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<authcontext::PostLoginEnforcer> enforcer_;
  users::usernames::DefaultUsernameValidator usernameValidator_;
  std::shared_ptr<challenge::Enforcer> challengeEnforcer_;
  std::shared_ptr<zqlog::Logger> logger_;
};

// Groups are local, on exactly when Authorization.UserGroups is set; the
// challenge enforcer is the process-wide one.
[[nodiscard]] Result<std::shared_ptr<AuthProvider>> NewAuthProvider(
    std::shared_ptr<store::Store> store, std::shared_ptr<authcontext::PostLoginEnforcer> enforcer);

}  // namespace halyard::auth::providers::password
