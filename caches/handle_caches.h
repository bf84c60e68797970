// The caches kept with one database handle, made on first use together
// with the watch that brings other processes' writes to their generations.
// Only the caches' own lookups use it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "caches/generation_cache.h"
#include "store/apikeys.h"
#include "store/app_roles.h"
#include "store/apps.h"
#include "store/cookies.h"
#include "store/executor.h"
#include "store/generation_watch.h"
#include "store/group_record.h"
#include "store/user_record.h"
#include "store/vanities.h"

namespace halyard::caches {

// Entries per cache: enough for every item a busy server shows, small
// enough that a scan of random names cannot grow memory.
inline constexpr size_t kCacheCapacity = 4096;

struct GUIDHash {
  size_t operator()(const store::GUID& g) const noexcept {
    uint64_t h = 0;
    for (uint8_t b : g.Bytes()) h = h * 1099511628211u ^ b;
    return static_cast<size_t>(h);
  }
};

// Text keys looked up by view: a presented key is found without a copy.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct HandleCaches {
  explicit HandleCaches(store::DB& db);

  GenerationCache<store::GUID, store::AppRecord, GUIDHash> appsByGuid;
  GenerationCache<int64_t, store::AppRecord> appsById;
  GenerationCache<std::string, store::VanityAppRecord> appsByVanityPath;
  GenerationCache<int64_t, store::UserRecord> users;
  GenerationCache<store::GUID, store::UserRecord, GUIDHash> usersByGuid;
  GenerationCache<std::string, store::UserRecord> usersByProviderKey;
  GenerationCache<std::string, store::CookieRecord> cookies;
  // Keyed by the user's and the groups' provider keys.
  GenerationCache<std::string, bool> memberships;
  GenerationCache<int64_t, std::vector<store::GroupRecord>> userGroups;
  GenerationCache<int64_t, std::vector<store::UserAppPrincipal>> appUsers;
  GenerationCache<int64_t, std::vector<store::GroupAppPrincipal>> appGroups;
  // Keyed by the presented key, as the verified-pair cache of the key
  // check is.
  GenerationCache<std::string, store::APIKeyRecord, TextHash, std::equal_to<>> keys;
  GenerationCache<int64_t, std::vector<std::string>> keyScopes;
  // Last: stopped before the caches go.
  std::unique_ptr<store::GenerationWatch> watch;
};

// The caches of db's handle, or none inside a transaction (whose own
// writes are not committed yet).
HandleCaches* CachesFor(store::StatementRunner& db);

// The value kept for key in the cache that pick chooses from db's caches,
// shared (the calling thread's own copy while it is current: see
// GenerationCache::GetSharedHere); without caches, what load reads, shared
// as well.
template <class Pick, class K, class Load>
auto SharedFrom(store::StatementRunner& db, Pick pick, const K& key, Load&& load)
    -> decltype(pick(*CachesFor(db)).GetShared(key, load)) {
  HandleCaches* c = CachesFor(db);
  if (c != nullptr) return pick(*c).GetSharedHere(key, std::forward<Load>(load));
  auto loaded = std::forward<Load>(load)();
  if (!loaded) return Unexpected(std::move(loaded).error());
  using V = typename decltype(loaded)::value_type;
  return std::make_shared<const V>(std::move(*loaded));
}

}  // namespace halyard::caches
