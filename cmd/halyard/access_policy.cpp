/*
 * Builds the role enforcer at start-up and passes on role changes made later through the store.
 * The steps run in a fixed order: built-in policies are seeded, then the listed users are synced
 * by GUID and role, and after that the store's role callback is installed. The callback holds the
 * enforcer weakly, so it does nothing once the owner has dropped it. A start-up failure is fatal,
 * while a failed sync in the callback is only logged as a warning.
 */
#include "cmd/halyard/access_policy.h"

#include <map>
#include <mutex>

#include "auth/rbac/policies.h"
#include "store/users.h"

namespace halyard::cmd {

std::shared_ptr<auth::rbac::Enforcer> StartAccessPolicy(const config::Configuration& cfg,
                                                        std::shared_ptr<store::Store> store, zqlog::Logger& logger) {
  if (!cfg.EarlyAccess.RBAC) return nullptr;
  auto made = auth::rbac::NewEnforcer(store);
  if (!made) logger.Fatalf("Error: RBAC: failed to initialize enforcer: %s", made.error());
  std::shared_ptr<auth::rbac::Enforcer> enforcer = std::move(*made);
  if (Status st = auth::rbac::SeedBuiltInPolicies(*enforcer); !st) {
    logger.Fatalf("Error: RBAC: failed to seed built-in policies: %s", st.error());
  }
  auto users = store::ListAllUsers(*store);
  if (!users) logger.Fatalf("Error: RBAC: failed to list users for sync: %s", users.error());
  std::vector<auth::rbac::UserRoleInfo> roles;
  for (const store::UserRecord& u : *users) roles.push_back({u.Guid.String(), u.UserRole});
  if (Status st = auth::rbac::SyncAllUsersBuiltInRoles(*enforcer, roles); !st) {
    logger.Fatalf("Error: RBAC: failed to sync user roles: %s", st.error());
  }

  // One lock per user while its change is made, so that one user's changes
  // land in the order they were made; the entry goes once it is done.
  struct perUser {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<std::mutex>> locks;
  };
  // Held by shared pointer, since the callback outlives this function.
  auto locks = std::make_shared<perUser>();
  std::weak_ptr<auth::rbac::Enforcer> weak = enforcer;
  store::SetAfterUserRoleSet([weak, locks](const std::string& guid, const std::string& role) {
    auto e = weak.lock();
    if (!e) return;
    std::shared_ptr<std::mutex> own;
    {
      // The map's mutex is released before the user's own is taken, so a slow sync for one user
      // does not hold up changes to another.
      std::lock_guard lock(locks->mu);
      auto& entry = locks->locks[guid];
      if (!entry) entry = std::make_shared<std::mutex>();
      own = entry;
    }
    std::lock_guard userLock(*own);
    if (Status st = auth::rbac::SyncUserBuiltInRole(*e, guid, role); !st) {
      zqlog::DefaultLogger()->Warnf("RBAC: failed to sync role for user %s: %s", guid, st.error().Message());
    }
    std::lock_guard lock(locks->mu);
    if (auto it = locks->locks.find(guid); it != locks->locks.end() && it->second == own) locks->locks.erase(it);
  });
  logger.Infof("RBAC enforcer initialized (EarlyAccess.RBAC = true)");
  return enforcer;
}

}  // namespace halyard::cmd
