// What both generations of the API key endpoints share: the name and role
// rules of a new key, its masked form and its audit entries.
#pragma once

#include <string>
#include <string_view>

#include "auth/authroles/auth_role.h"
#include "store/apikey_record.h"
#include "store/store.h"
#include "store/user_record.h"
#include "util/errors.h"

namespace halyard::api::keys {

// 1 to 80 bytes, else API error 62.
[[nodiscard]] Status ValidateKeyName(std::string_view name);
// An empty role becomes the caller's own; the role must be one of the three
// exactly (112) and no higher than the caller's (234). role is completed in
// place.
[[nodiscard]] Status ValidateKeyRole(std::string& role, const auth::authroles::AuthRole& callerRole);
// Eleven asterisks and the last four characters a read left in HashedKey.
std::string MaskedKey(const store::APIKeyRecord& key);

void AuditKeyCreated(store::Store& db, const store::UserRecord& actor, const store::APIKeyRecord& key);
void AuditKeyRemoved(store::Store& db, const store::UserRecord& actor, const store::APIKeyRecord& key);

}  // namespace halyard::api::keys
