// The OAuth sessions API under /__api__/v1/oauth/sessions: users list their
// integration sessions (refreshing expired ones, so has_refresh_token tells
// whether each is still usable) and forget them; administrators see and
// delete everybody's. Tokens are never answered.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"

namespace halyard::store {
class Store;
struct OAuthSessionRecord;
}  // namespace halyard::store

namespace halyard::api::oauth::sessions::v1 {

using router::invoker::LayeredEndpointFactory;

// The JSON of one session: id (as a string), guid, user_guid, the
// integration's GUID, has_refresh_token and the two times.
std::string SessionJSON(const store::OAuthSessionRecord& record);

// GET: the caller's own sessions, refreshed when due (failures only logged);
// all=true lists everybody's for administrators (22 otherwise), unrefreshed.
LayeredEndpointFactory NewListFactory(std::shared_ptr<store::Store> store);
// GET :guid and DELETE :guid: another user's session is 4, as a missing one.
LayeredEndpointFactory NewGetFactory(std::shared_ptr<store::Store> store);
LayeredEndpointFactory NewDeleteFactory(std::shared_ptr<store::Store> store);

}  // namespace halyard::api::oauth::sessions::v1
