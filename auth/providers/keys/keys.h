// The "key" provider: identifies the owner of a user API key from the
// request headers. Service keys are left to the service-token step before
// it; the role is capped by the key's role.
#pragma once

#include <memory>

#include "auth/providers/baseprovider/baseprovider.h"
#include "util/activity_tracker.h"
#include "zqlog/logger.h"

namespace halyard::auth::providers::keys {

class AuthProvider final : public baseprovider::ProviderBase {
 public:
  AuthProvider(std::shared_ptr<baseprovider::DatabaseUsers> users, std::shared_ptr<store::Store> store,
               std::shared_ptr<util::ActivityTracker> tracker,
               std::shared_ptr<authcontext::PostLoginEnforcer> enforcer, std::shared_ptr<zqlog::Logger> logger = {});

  // Only UsesHeaders.
  authcontext::ProviderAttributes Attributes() override;
  // None without a key or for a service key. Wrong, unknown or revoked
  // keys, store failures and a failed use mark are API error 30; enforcer
  // and role errors come back as they are.
  [[nodiscard]] Result<std::optional<store::UserRecord>> AuthenticatedUser(const authcontext::Request& r) override;
  // The same, sharing the cached owner when the key leaves the role as it is.
  [[nodiscard]] Result<std::shared_ptr<const store::UserRecord>> AuthenticatedSharedUser(
      const authcontext::Request& r) override;
  [[nodiscard]] Status HandleLogin(project::ResponseWriter&, const authcontext::Request&,
                                   authcontext::LoginResult&) override {
    return Ok();
  }
  std::string Name() override { return "key"; }

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<util::ActivityTracker> activityTracker_;
  std::shared_ptr<authcontext::PostLoginEnforcer> enforcer_;
  std::shared_ptr<zqlog::Logger> logger_;
};

// The tracker writes a key's last use at most once per frequency plus
// jitter.
std::shared_ptr<AuthProvider> NewAuthProvider(std::shared_ptr<store::Store> store, Duration frequency,
                                              Duration jitter,
                                              std::shared_ptr<authcontext::PostLoginEnforcer> enforcer,
                                              util::ActivityClock now = {});

}  // namespace halyard::auth::providers::keys
