// Content records by GUID, id and vanity path, read on every content
// request: the store lookups of the same names, answered from the handle's
// caches (see caches/generation_cache.h) outside a transaction.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "store/apps.h"
#include "store/executor.h"
#include "store/guid.h"
#include "store/vanities.h"
#include "util/errors.h"

namespace halyard::caches {

// What store::GetAppByGuid, GetAppRecord and GetAppRecordByVanityPathPrefix
// return, with their errors; inside a util::NonBlockingScope a lookup that
// would read the store returns util::ErrWouldBlock.
[[nodiscard]] Result<store::AppRecord> GetAppByGuid(store::StatementRunner& db, const store::GUID& guid);
[[nodiscard]] Result<store::AppRecord> GetAppRecord(store::StatementRunner& db, int64_t id);
[[nodiscard]] Result<store::VanityAppRecord> GetAppRecordByVanityPathPrefix(store::StatementRunner& db,
                                                                           std::string_view path);
// GetAppByGuid and GetAppRecord without the copy, for the content path that
// only reads the record: the cached record itself, shared.
[[nodiscard]] Result<std::shared_ptr<const store::AppRecord>> GetSharedAppByGuid(store::StatementRunner& db,
                                                                                 const store::GUID& guid);
[[nodiscard]] Result<std::shared_ptr<const store::AppRecord>> GetSharedAppRecord(store::StatementRunner& db,
                                                                                 int64_t id);

}  // namespace halyard::caches
