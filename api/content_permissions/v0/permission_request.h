// Access requests through the unversioned API: a signed-in user asks for
// view or edit access to a content item (the sharing notifier stores the
// request and mails those who can grant it) and reads a request back.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"
#include "api/sharing/notifier.h"
#include "store/store.h"

namespace halyard::api::content_permissions::v0 {

using router::invoker::LayeredEndpointFactory;

// POST /__api__/content/:guid/permissions-request {"role": "owner"|"viewer"}:
// 201 with no body. 121 for any other key, 112 for another role, 33 for a
// viewer asking "owner"; the notifier's 89, 103, 43 (nothing stored) and
// 160 (the request stays).
LayeredEndpointFactory NewCreatePermissionRequestFactory(std::shared_ptr<store::Store> store,
                                                         std::shared_ptr<sharing::ContentSharingNotifier> notifier);
// GET with ?token=: the request holding that token, whatever its item and
// requester; without it the caller's pending request for the item. 4 when
// none.
LayeredEndpointFactory NewGetPermissionRequestFactory(std::shared_ptr<store::Store> store);

}  // namespace halyard::api::content_permissions::v0
