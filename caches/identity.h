// Users with their role, session cookies and group memberships, read by
// the cookie check, the key provider and the access checks of every
// request: the store lookups of the same names, answered from the handle's
// caches outside a transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/cookies.h"
#include "store/executor.h"
#include "store/group_record.h"
#include "store/guid.h"
#include "store/user_record.h"
#include "util/errors.h"

namespace halyard::caches {

// What store::GetUserRecord, GetUserByGuid, GetUserByProviderKey, GetCookieRecord,
// IsMemberInGroups and ListUserGroups return, with their errors; inside a util::NonBlockingScope a lookup that would
// read the store returns util::ErrWouldBlock.
[[nodiscard]] Result<store::UserRecord> GetUserRecord(store::StatementRunner& db, int64_t id);
[[nodiscard]] Result<store::UserRecord> GetUserByGuid(store::StatementRunner& db, const store::GUID& guid);
// GetUserRecord and GetCookieRecord without the copy, for the per-request
// checks that only read them: the cached record itself, shared. The cookie
// key comes as the cache keeps it, so that a lookup copies nothing.
[[nodiscard]] Result<std::shared_ptr<const store::UserRecord>> GetSharedUserRecord(store::StatementRunner& db,
                                                                                  int64_t id);
[[nodiscard]] Result<std::shared_ptr<const store::CookieRecord>> GetSharedCookieRecord(store::StatementRunner& db,
                                                                                      const std::string& cookieKey);
[[nodiscard]] Result<store::UserRecord> GetUserByProviderKey(store::StatementRunner& db, const store::ProviderKey& key);
[[nodiscard]] Result<store::CookieRecord> GetCookieRecord(store::StatementRunner& db, std::string_view cookieKey);
[[nodiscard]] Result<bool> IsMemberInGroups(store::StatementRunner& db, const store::ProviderKey& userKey,
                                            const std::vector<store::ProviderKey>& groups);
[[nodiscard]] Result<std::vector<store::GroupRecord>> ListUserGroups(store::StatementRunner& db, int64_t userId);

}  // namespace halyard::caches
