/*
 * Builds the set of caches that belongs to one database handle and finds it again for later
 * lookups. Each cache is tied to the tables whose writes make its answers stale, and a watch
 * started after them brings in the writes of other processes.
 */
#include "caches/handle_caches.h"

#include <chrono>

namespace halyard::caches {

namespace {

// Writes by other processes are seen within this time.
constexpr Duration kWatchPeriod = std::chrono::milliseconds(100);

}  // namespace

// A lookup that comes to depend on another table needs that table in its cache's list, or old
// answers survive the write. Cookies list users, for example, because removing a user also removes
// its cookies.
HandleCaches::HandleCaches(store::DB& db)
    : appsByGuid(db.Generations()->Watch({"apps"}), kCacheCapacity),
      appsById(db.Generations()->Watch({"apps"}), kCacheCapacity),
      appsByVanityPath(db.Generations()->Watch({"apps", "vanities"}), kCacheCapacity),
      users(db.Generations()->Watch({"users"}), kCacheCapacity),
      usersByGuid(db.Generations()->Watch({"users"}), kCacheCapacity),
      usersByProviderKey(db.Generations()->Watch({"users"}), kCacheCapacity),
      cookies(db.Generations()->Watch({"cookies", "users"}), kCacheCapacity),
      memberships(db.Generations()->Watch({"groups", "groups_users", "users"}), kCacheCapacity),
      userGroups(db.Generations()->Watch({"groups", "groups_users", "users"}), kCacheCapacity),
      appUsers(db.Generations()->Watch({"permissions", "users", "principals"}), kCacheCapacity),
      appGroups(db.Generations()->Watch({"permissions", "groups", "principals"}), kCacheCapacity),
      keys(db.Generations()->Watch({"api_keys", "users"}), kCacheCapacity),
      keyScopes(db.Generations()->Watch({"api_key_scopes", "api_keys"}), kCacheCapacity),
      watch(store::WatchGenerations(db, kWatchPeriod)) {}

// Null tells the caller to read the store directly. The caches stay attached to the handle, so
// callers must not delete the pointer.
HandleCaches* CachesFor(store::StatementRunner& db) {
  if (db.InTransaction()) return nullptr;
  store::DB* handle = db.Handle();
  if (handle == nullptr) return nullptr;
  store::DB& h = *handle;
  return &h.Attachment<HandleCaches>([&h] { return std::make_shared<HandleCaches>(h); });
}

}  // namespace halyard::caches
