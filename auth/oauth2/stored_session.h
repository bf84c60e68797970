// The refresh of one stored OAuth session, shared by the sign-in redirect
// filter and the credential exchange: within the process concurrent
// refreshes of one session share the first one's outcome, and a refusal as
// revoked is believed only while the record still holds the refused refresh
// token, so that one rotated meanwhile by another process is used, not wiped.
#pragma once

#include "auth/oauth2/oauth_client.h"
#include "store/guid.h"
#include "store/oauth_sessions.h"
#include "util/context.h"
#include "util/errors.h"

namespace halyard::store {
class Store;
}

namespace halyard::auth::oauth2 {

struct StoredRefresh {
  store::OAuthSessionRecord Session;
  RefreshResult Result = RefreshResult::NoChange;
};

// Reads the session afresh, refreshes it through client when due and stores
// what changed (the new tokens, or the cleared ones of a revocation). Errors:
// store::ErrorNotFound when the record is gone, ErrorNoRowsAffected when it
// vanished while being stored, the refresh's and the store's own otherwise.
// No lock is held across the token request.
[[nodiscard]] Result<StoredRefresh> RefreshStoredSession(const Context& ctx, store::Store& db, const OAuthClient& client,
                                                         const keysmith::crypt::Encrypter& encrypter,
                                                         const store::GUID& sessionGuid);

}  // namespace halyard::auth::oauth2
