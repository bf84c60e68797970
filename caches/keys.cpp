/*
 * Looks up API keys and their scopes through the handle's caches, keeping track of whether a key
 * was answered from memory. LookupKey reports that and leaves the waiting to its caller, while
 * GetKeyByKey waits itself.
 */
#include "caches/keys.h"

#include <string>
#include <thread>

#include "caches/handle_caches.h"
#include "util/blocking.h"

namespace halyard::caches {

Result<KeyLookup> LookupKey(store::StatementRunner& db, std::string_view key, std::chrono::nanoseconds* pause) {
  // Set before the lookup because a hit never runs the loader, which would otherwise leave the
  // caller's old value standing.
  if (pause != nullptr) *pause = std::chrono::nanoseconds(0);
  // Without caches every lookup loads, so none is from memory.
  bool loaded = false;
  HY_TRY_ASSIGN(auto record, SharedFrom(db, [](HandleCaches& c) -> auto& { return c.keys; }, key, [&] {
    loaded = true;
    return store::GetKeyByKey(db, key, pause);
  }));
  return KeyLookup{std::move(record), !loaded};
}

Result<store::APIKeyRecord> GetKeyByKey(store::StatementRunner& db, std::string_view key) {
  // Tested before the lookup, so that even a key in memory is refused where the sleep below is not
  // allowed.
  if (util::InNonBlockingScope()) return Unexpected(util::ErrWouldBlock);
  HY_TRY_ASSIGN(KeyLookup found, LookupKey(db, key));
  if (found.FromMemory) std::this_thread::sleep_for(store::APIKeyCheckTime().chrono());
  return *found.Record;
}

Result<std::vector<std::string>> GetKeyScopes(store::StatementRunner& db, store::APIKeyRecordId id) {
  HandleCaches* c = CachesFor(db);
  if (c == nullptr) return store::GetKeyScopes(db, id);
  return c->keyScopes.Get(id.Int64(), [&] { return store::GetKeyScopes(db, id); });
}

}  // namespace halyard::caches
