/*
 * Answers identity lookups from the caches of the database handle. Each function asks CachesFor
 * for them and goes straight to the store when there are none; otherwise the store's lookup of the
 * same name serves as the loader that runs on a miss. A failed load is not kept, so an unknown
 * user or cookie is asked of the store again each time.
 */
#include "caches/identity.h"

#include <string>

#include "caches/handle_caches.h"
#include "store/groups.h"
#include "store/users.h"

namespace halyard::caches {

Result<store::UserRecord> GetUserRecord(store::StatementRunner& db, int64_t id) {
  HandleCaches* c = CachesFor(db);
  if (c == nullptr) return store::GetUserRecord(db, id);
  // The store:: prefix matters: this function has the same name as the one that loads.
  return c->users.Get(id, [&] { return store::GetUserRecord(db, id); });
}

Result<store::UserRecord> GetUserByGuid(store::StatementRunner& db, const store::GUID& guid) {
  HandleCaches* c = CachesFor(db);
  if (c == nullptr) return store::GetUserByGuid(db, guid);
  // Kept apart from the entries found by id or provider key. A write to users makes all three
  // stale together, so they need no link between them.
  return c->usersByGuid.Get(guid, [&] { return store::GetUserByGuid(db, guid); });
}

Result<std::shared_ptr<const store::UserRecord>> GetSharedUserRecord(store::StatementRunner& db, int64_t id) {
  // The auto& return type hands over the cache itself; plain auto would return it by value. The
  // entries are the ones GetUserRecord uses.
  return SharedFrom(db, [](HandleCaches& c) -> auto& { return c.users; }, id,
                    [&] { return store::GetUserRecord(db, id); });
}

Result<std::shared_ptr<const store::CookieRecord>> GetSharedCookieRecord(store::StatementRunner& db,
                                                                         const std::string& cookieKey) {
  return SharedFrom(db, [](HandleCaches& c) -> auto& { return c.cookies; }, cookieKey,
                    [&] { return store::GetCookieRecord(db, cookieKey); });
}

Result<store::UserRecord> GetUserByProviderKey(store::StatementRunner& db, const store::ProviderKey& key) {
  HandleCaches* c = CachesFor(db);
  if (c == nullptr) return store::GetUserByProviderKey(db, key);
  return c->usersByProviderKey.Get(key.String(), [&] { return store::GetUserByProviderKey(db, key); });
}

Result<store::CookieRecord> GetCookieRecord(store::StatementRunner& db, std::string_view cookieKey) {
  HandleCaches* c = CachesFor(db);
  if (c == nullptr) return store::GetCookieRecord(db, cookieKey);
  // The cache's key is a std::string, so the view is copied on each call, hit or miss.
  // GetSharedCookieRecord avoids that.
  return c->cookies.Get(std::string(cookieKey), [&] { return store::GetCookieRecord(db, cookieKey); });
}

Result<bool> IsMemberInGroups(store::StatementRunner& db, const store::ProviderKey& userKey,
                              const std::vector<store::ProviderKey>& groups) {
  HandleCaches* c = CachesFor(db);
  if (c == nullptr) return store::IsMemberInGroups(db, userKey, groups);
  // NUL cannot occur inside a provider key's text.
  std::string key = userKey.String();
  // User "u" with groups "a" and "b" gives "u", NUL, "a", NUL, "b". Without the separator, groups
  // "ab" and "c" would share a key with "a" and "bc". The groups keep the caller's order, so the
  // same groups in another order make a second entry with the same answer.
  for (const store::ProviderKey& g : groups) {
    key.push_back('\0');
    key += g.String();
  }
  return c->memberships.Get(key, [&] { return store::IsMemberInGroups(db, userKey, groups); });
}

Result<std::vector<store::GroupRecord>> ListUserGroups(store::StatementRunner& db, int64_t userId) {
  HandleCaches* c = CachesFor(db);
  if (c == nullptr) return store::ListUserGroups(db, userId);
  return c->userGroups.Get(userId, [&] { return store::ListUserGroups(db, userId); });
}

}  // namespace halyard::caches
