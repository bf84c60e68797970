/*
 * Each lookup uses the handle's caches when CachesFor finds some, with the store query as the
 * loader, and otherwise asks the store directly, so callers pass any runner and get the same
 * results.
 */
#include "caches/access.h"

#include "caches/handle_caches.h"

namespace halyard::caches {

Result<std::vector<store::UserAppPrincipal>> GetAppUsers(store::StatementRunner& db, int64_t appId) {
  HandleCaches* c = CachesFor(db);
  if (c == nullptr) return store::GetAppUsers(db, appId);
  return c->appUsers.Get(appId, [&] { return store::GetAppUsers(db, appId); });
}

Result<std::vector<store::GroupAppPrincipal>> GetAppGroups(store::StatementRunner& db, int64_t appId) {
  HandleCaches* c = CachesFor(db);
  if (c == nullptr) return store::GetAppGroups(db, appId);
  return c->appGroups.Get(appId, [&] { return store::GetAppGroups(db, appId); });
}

}  // namespace halyard::caches
