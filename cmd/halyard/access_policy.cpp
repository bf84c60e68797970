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
  if (!made) logger.Fatalf("Error: %s", made.error());
  std::shared_ptr<auth::rbac::Enforcer> enforcer = std::move(*made);
  if (Status st = auth::rbac::SeedBuiltInPolicies(*enforcer); !st) logger.Fatalf("Error: %s", st.error());
  auto users = store::ListAllUsers(*store);
  if (!users) logger.Fatalf("Error: Unable to list users for the access policy: %s", users.error());
  std::vector<auth::rbac::UserRoleInfo> roles;
  for (const store::UserRecord& u : *users) roles.push_back({u.Guid.String(), u.UserRole});
  if (Status st = auth::rbac::SyncAllUsersBuiltInRoles(*enforcer, roles); !st) logger.Fatalf("Error: %s", st.error());

  struct perUser {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<std::mutex>> locks;
    std::shared_ptr<std::mutex> of(const std::string& guid) {
      std::lock_guard lock(mu);
      auto& l = locks[guid];
      if (!l) l = std::make_shared<std::mutex>();
      return l;
    }
  };
  auto locks = std::make_shared<perUser>();
  std::weak_ptr<auth::rbac::Enforcer> weak = enforcer;
  store::SetAfterUserRoleSet([weak, locks](const std::string& guid, const std::string& role) {
    auto e = weak.lock();
    if (!e) return;
    // One user's changes land in the order they were made.
    std::shared_ptr<std::mutex> own = locks->of(guid);
    std::lock_guard lock(*own);
    if (Status st = auth::rbac::SyncUserBuiltInRole(*e, guid, role); !st) {
      zqlog::DefaultLogger()->Warnf("RBAC: failed to sync role for user %s: %s", guid, st.error().Message());
    }
  });
  logger.Infof("RBAC enforcer initialized (EarlyAccess.RBAC = true)");
  return enforcer;
}

}  // namespace halyard::cmd
