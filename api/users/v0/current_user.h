// GET /__api__/me and /me/ide answer the caller's own record with the
// privileges of its role; GET /__api__/me/restricted_access_mode tells
// whether the session has outlived the re-authentication window.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"
#include "store/store.h"
#include "util/context.h"

namespace halyard::api::users::v0 {

// kMe answers the record and "privileges"; kMeIde adds the numeric "id".
enum MeMode { kMe = 0, kMeIde = 1 };

// Unconfirmed callers pass; a failed read of the caller is API error 9.
router::invoker::InvokerFactory NewCurrentUserV0Factory(std::shared_ptr<store::Store> store, MeMode mode);

// API error 99 when webSudoEnabled and the session cookie is older than
// now minus webSudoDuration (in whole seconds); exactly as old still
// passes. A request without a cookie time is a server error.
router::invoker::LayeredEndpointFactory NewInRestrictedAccessFactory(bool webSudoEnabled, Duration webSudoDuration);

}  // namespace halyard::api::users::v0
