// The browser's client GUID, kept in the signed cookie session "hlxid":
// which requests need one, and reading or renewing it from the session.
#pragma once

#include <string>
#include <utility>

#include "auth/session/cookie_store.h"
#include "services/request_env.h"

namespace halyard::services::filters {

// Whether the request needs a client GUID: always when it may not be
// deferred or names a worker; otherwise only for interactive content
// (brisca, xdm-brisca, scrivel-brisca, python-brisca) and for xdm-static
// content with parameters it configures.
bool guidNeeded(const RequestEnv& env, bool canDefer);

// The session's GUID text and whether the session must be saved. With L
// the live Authentication.Lifetime: a GUID whose "created" stamp is older
// than L (or missing) is replaced by a fresh one; a "refresh" stamp older
// than L/10 renews both stamps. Stamps are whole Unix seconds.
std::pair<std::string, bool> sessionToGUID(auth::session::Session& session);

// The client-GUID session cookie "hlxid", kept from content processes.
inline constexpr const char* kClientGUIDCookie = "hlxid";
// Adds it (and its "-legacy" twin) to the process-wide blocked cookies;
// for start-up, before requests are served.
void AddClientGUIDCookies();

}  // namespace halyard::services::filters
