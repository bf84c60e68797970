/*
 * Builds the services that decide who a visitor is and hands them over in one IdentityServices.
 * StartIdentityServices has to run first, because the password cache and the user seeding both
 * work through the provider it creates. Settings or services that fail end in logger.Fatalf, and
 * the code after it uses the result at once, so it relies on that call not returning.
 */
#include "cmd/halyard/identity.h"

#include <cstdint>
#include <limits>

#include "auth/httpauth/device_tokens.h"
#include "auth/providers/providers.h"
#include "auth/session/cookie_service.h"
#include "config/accessors.h"
#include "config/configuration.h"
#include "store/errors.h"
#include "users/enforcers.h"
#include "util/jitter_ticker.h"
#include "util/request_sanitizer.h"

namespace halyard::cmd {

namespace {

// 4294967295, the largest value the casts to uint32_t below can keep. Held in 64 bits so that a
// larger setting can be compared before it is narrowed.
constexpr int64_t kMaxUid = std::numeric_limits<uint32_t>::max();

}  // namespace

// The names go into the one default sanitizer, so they apply wherever that instance is used.
void AddCredentialRedactions() {
  util::RequestSanitizer& s = util::DefaultRequestSanitizer();
  s.AddHeaders({"X-Hlx-Authorization", "Authorization", auth::session::kXSRFHeader});
  s.AddCookie(auth::session::kXSRFCookie);
  s.AddCookie(auth::session::kSessionCookie);
  // A device token gives its holder the owner's line at the login gate, and
  // its failures lock that line: content has no use for it.
  s.AddCookie(auth::httpauth::kDeviceCookie);
}

IdentityServices StartIdentityServices(config::Configuration& cfg, std::shared_ptr<store::Store> store,
                                       zqlog::Logger& logger) {
  AddCredentialRedactions();
  IdentityServices identity;
  // The enforcer and the name service are made before the provider because its constructor call
  // takes both.
  identity.postLoginEnforcer = std::make_shared<auth::authcontext::PostLoginEnforcerSlice>(
      std::vector<std::shared_ptr<auth::authcontext::PostLoginEnforcer>>{users::NewLockedUserEnforcer()});

  std::vector<users::NameserviceOption> options;
  // A value below 1 counts as not set and adds no option, so the name service keeps its own
  // behaviour for that bound.
  if (cfg.Nameservice.MinUID >= 1) {
    // Checked before the cast: 4294967296 would otherwise wrap to 0 and turn the bound into a
    // different one.
    if (cfg.Nameservice.MinUID > kMaxUid) {
      logger.Fatalf("Error: Nameservice.MinUID value %d exceeds maximum allowed value %d", cfg.Nameservice.MinUID,
                    kMaxUid);
    }
    options.push_back(users::WithMinUID(static_cast<uint32_t>(cfg.Nameservice.MinUID)));
  }
  if (cfg.Nameservice.MaxUID >= 1) {
    if (cfg.Nameservice.MaxUID > kMaxUid) {
      logger.Fatalf("Error: Nameservice.MaxUID value %d exceeds maximum allowed value %d", cfg.Nameservice.MaxUID,
                    kMaxUid);
    }
    options.push_back(users::WithMaxUID(static_cast<uint32_t>(cfg.Nameservice.MaxUID)));
  }
  auto gid = static_cast<uint32_t>(config::GetSharedRunAsUnixGroupId(cfg.Applications));
  auto ns = users::NewNameservice(store, gid, options);
  if (!ns) logger.Fatalf("Error: Unable to initialize nameservice: %s", ns.error());
  identity.nameservice = *ns;

  const std::string name = cfg.Authentication.Provider.String();
  if (name.empty()) logger.Fatalf("Error: The Authentication.Provider setting was not configured.");
  auto provider = auth::providers::NewProvider(name, store, identity.postLoginEnforcer, identity.nameservice);
  if (!provider) logger.Fatalf("Error: Unable to initialize authentication provider %s: %s", name, provider.error());
  identity.provider = *provider;
  logger.Infof("Using auth provider: %s", name);
  logger.Infof("Groups Enabled: %+v", identity.provider->GroupAttributes().GroupsEnabled);

  // The setting is cleared in the caller's configuration itself, so code that reads cfg afterwards
  // sees the value that really applies. This is why cfg is not const here.
  if (cfg.Applications.RunAsCurrentUser) {
    if (name == "pam" || name == "ldap" || name == "saml" || name == "oauth2") {
      logger.Infof("Permitting RunAsCurrentUser");
    } else {
      logger.Infof("Disabling RunAsCurrentUser because the %q auth provider does not support it", name);
      cfg.Applications.RunAsCurrentUser = false;
    }
  }

  // Unlike the post-login enforcer, this one is not given to the provider; the caller gets it
  // through the returned struct.
  identity.sessionEnforcer = std::make_shared<auth::authcontext::SessionEnforcerSlice>(
      std::vector<std::shared_ptr<auth::authcontext::SessionEnforcer>>{users::NewSessionLockedUserEnforcer()});
  return identity;
}

void StartPasswordCache(const Context& ctx, const config::Configuration& cfg, IdentityServices& identity,
                        zqlog::Logger& logger) {
  // Only PAM logins are kept, and only for content that opens a PAM
  // session with the visitor's password.
  if (cfg.Authentication.Provider.String() == "pam" && cfg.PAM.ForwardPassword) {
    // The lifetime comes from the PAM settings, while the ticker sets the pace of the sweep: 60
    // seconds with no jitter.
    auto cache = auth::passcache::NewCacher(cfg.PAM.PasswordLifetime.Get(),
                                            util::NewJitterTicker(ctx, std::chrono::seconds(60), Duration()));
    if (!cache) logger.Fatalf("Error: Unable to initialize the PAM password cache: %s", cache.error());
    identity.passCache = *cache;
  } else {
    identity.passCache = auth::passcache::NewNeverCacher();
  }
  // Reached from both branches, so the provider and the struct share the same cache whatever the
  // settings are.
  identity.provider->SetPassCache(identity.passCache);
}

void SeedUsers(const config::Configuration& cfg, IdentityServices& identity, zqlog::Logger& logger) {
  if (!cfg.Database.SeedUsers) return;
  Status st = identity.provider->SeedUsers();
  if (st) return;
  // With SeedUsers left on, a later start finds the user an earlier one created. That must not
  // stop the server, so the duplicate is sorted out before the fatal case.
  if (errors::Is(st.error(), store::DuplicateUserKey)) {
    logger.Warnf("Cannot seed user because already exists");
    return;
  }
  logger.Fatalf("Error: Unable to seed users: %s", st.error());
}

}  // namespace halyard::cmd
