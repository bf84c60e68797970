// The share link of a content item under /__api__/v1/content/:guid/share:
// at most one active token per item, read, made and removed by the item's
// editors and owners (and holders of manage_share_link).
#pragma once

#include <memory>

#include "api/permissions/permission_checker.h"
#include "api/router/invoker/invoker.h"
#include "store/store.h"

namespace halyard::api::shares::v1 {

using router::invoker::LayeredEndpointFactory;
using Checker = std::shared_ptr<permissions::PermissionChecker>;

// GET: 200 with the active token, 204 without one; 19 below editor.
LayeredEndpointFactory NewGetFactory(std::shared_ptr<store::Store> store, Checker checker);
// POST: 201 with a new token, 204 (no token) while one is active, also
// when another create won the race; 21 below editor.
LayeredEndpointFactory NewCreateFactory(std::shared_ptr<store::Store> store, Checker checker);
// DELETE: 200 once the active share is marked removed, 204 without one.
LayeredEndpointFactory NewDeleteFactory(std::shared_ptr<store::Store> store, Checker checker);

}  // namespace halyard::api::shares::v1
