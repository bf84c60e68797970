/*
 * Every lookup asks CachesFor for the caches of the given runner and goes straight to the store
 * when there are none. The copying and the sharing variant for GUIDs use one cache, and so do
 * those for ids, so a record loaded by either serves both.
 */
#include "caches/content.h"

#include <string>

#include "caches/handle_caches.h"

namespace halyard::caches {

Result<store::AppRecord> GetAppByGuid(store::StatementRunner& db, const store::GUID& guid) {
  HandleCaches* c = CachesFor(db);
  if (c == nullptr) return store::GetAppByGuid(db, guid);
  return c->appsByGuid.Get(guid, [&] { return store::GetAppByGuid(db, guid); });
}

Result<store::AppRecord> GetAppRecord(store::StatementRunner& db, int64_t id) {
  HandleCaches* c = CachesFor(db);
  if (c == nullptr) return store::GetAppRecord(db, id);
  return c->appsById.Get(id, [&] { return store::GetAppRecord(db, id); });
}

Result<std::shared_ptr<const store::AppRecord>> GetSharedAppByGuid(store::StatementRunner& db,
                                                                 const store::GUID& guid) {
  // The explicit auto& matters: plain auto would return the cache by value.
  return SharedFrom(db, [](HandleCaches& c) -> auto& { return c.appsByGuid; }, guid,
                    [&] { return store::GetAppByGuid(db, guid); });
}

Result<std::shared_ptr<const store::AppRecord>> GetSharedAppRecord(store::StatementRunner& db, int64_t id) {
  return SharedFrom(db, [](HandleCaches& c) -> auto& { return c.appsById; }, id,
                    [&] { return store::GetAppRecord(db, id); });
}

Result<store::VanityAppRecord> GetAppRecordByVanityPathPrefix(store::StatementRunner& db, std::string_view path) {
  HandleCaches* c = CachesFor(db);
  if (c == nullptr) return store::GetAppRecordByVanityPathPrefix(db, path);
  // The key is the whole requested path, so two pages under one vanity prefix take separate
  // entries.
  return c->appsByVanityPath.Get(std::string(path), [&] { return store::GetAppRecordByVanityPathPrefix(db, path); });
}

}  // namespace halyard::caches
