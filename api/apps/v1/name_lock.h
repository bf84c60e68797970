// Names are unique per owner: the check that a name is free runs inside the
// writing transaction, serialised with every other such check (an immediate
// transaction on SQLite, an advisory lock per owner and name on
// PostgreSQL), so two concurrent writers never both find a name free.
#pragma once

#include <string_view>

#include "store/user_record.h"
#include "store/store.h"
#include "util/errors.h"

namespace halyard::api::apps::v1 {

// Inside tx: API error 26 when owner already has an item named name; other
// store failures pass through.
[[nodiscard]] Status LockAndCheckNameFree(store::Store& tx, store::PrincipalRecordId owner, std::string_view name);

}  // namespace halyard::api::apps::v1
