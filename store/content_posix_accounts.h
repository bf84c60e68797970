// The stored host ids of a content item's own account and group.
#pragma once

#include <cstdint>
#include <tuple>

#include "store/store.h"
#include "util/errors.h"
#include "util/record_fields.h"

namespace halyard::store {

// The ids reported when no row is stored.
inline constexpr int64_t OmittedPosixIdentifier = -1;

struct ContentPosixAccount {
  int64_t ContentId = 0;
  int64_t UID = OmittedPosixIdentifier;
  int64_t GID = OmittedPosixIdentifier;

  static constexpr auto Fields() {
    using R = ContentPosixAccount;
    return std::tuple{util::Column("ContentId", &R::ContentId, "content_id"), util::Column("UID", &R::UID, "uid"),
                      util::Column("GID", &R::GID, "gid")};
  }
};

// The row of the content item: ids -1 with ErrorNotFound when there is none.
[[nodiscard]] Result<ContentPosixAccount> GetContentPosixAccount(StatementRunner& db, int64_t contentId);
// A second row for the item is ErrorUniqueConstraint; an unknown item
// ErrorForeignKeyConstraint.
[[nodiscard]] Status SetContentPosixAccount(StatementRunner& db, int64_t contentId, int64_t uid, int64_t gid);
// ErrorNoRowsAffected when there was no row.
[[nodiscard]] Status RemoveContentPosixAccount(StatementRunner& db, int64_t contentId);

}  // namespace halyard::store
