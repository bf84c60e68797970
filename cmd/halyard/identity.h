// The identity services of the start-up sequence: the post-login and
// session enforcers, the name service, the authentication provider with its
// password cache, user seeding, and the credentials kept from content.
#pragma once

#include <memory>

#include "auth/authcontext/provider.h"
#include "auth/passcache/passcache.h"
#include "store/store.h"
#include "users/nameservice.h"
#include "util/context.h"
#include "zqlog/logger.h"

namespace halyard::config {
class Configuration;
}

namespace halyard::cmd {

struct IdentityServices {
  std::shared_ptr<auth::authcontext::PostLoginEnforcer> postLoginEnforcer;
  std::shared_ptr<auth::authcontext::SessionEnforcer> sessionEnforcer;
  std::shared_ptr<users::Nameservice> nameservice;
  std::shared_ptr<auth::authcontext::AuthProvider> provider;
  std::shared_ptr<auth::passcache::PassCacher> passCache;
};

// Blocks the login credentials from reaching content: the key and XSRF
// headers and the session and XSRF cookies (with their "-legacy" twins).
void AddCredentialRedactions();

// The redactions, the enforcers, the name service and the provider, in that order; every
// failure is fatal with its start-up text. cfg's RunAsCurrentUser is
// cleared for providers that cannot support it.
IdentityServices StartIdentityServices(config::Configuration& cfg, std::shared_ptr<store::Store> store,
                                       zqlog::Logger& logger);

// The password cache, handed to the provider: swept every minute for the
// "pam" provider with PAM.ForwardPassword (its ticker ends with ctx), the
// never-cacher otherwise. A cache that cannot be made ends the process.
void StartPasswordCache(const Context& ctx, const config::Configuration& cfg, IdentityServices& identity,
                        zqlog::Logger& logger);

// With Database.SeedUsers: the provider's initial users. An existing seed
// user only warns; any other failure is fatal.
void SeedUsers(const config::Configuration& cfg, IdentityServices& identity, zqlog::Logger& logger);

}  // namespace halyard::cmd
