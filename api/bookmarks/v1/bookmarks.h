// The caller's own bookmark of a content item they may view, under
// /__api__/v1/content/:guid/bookmark: read (4 without one), made (201, a
// second time too, keeping the first) and removed (204, 17 without one).
#pragma once

#include <memory>

#include "api/permissions/permission_checker.h"
#include "api/router/invoker/invoker.h"
#include "store/store.h"

namespace halyard::api::bookmarks::v1 {

using router::invoker::LayeredEndpointFactory;
using Checker = std::shared_ptr<permissions::PermissionChecker>;

// Each refuses a caller below viewer of the item with 19.
LayeredEndpointFactory NewGetFactory(std::shared_ptr<store::Store> store, Checker checker);
LayeredEndpointFactory NewCreateFactory(std::shared_ptr<store::Store> store, Checker checker);
LayeredEndpointFactory NewDeleteFactory(std::shared_ptr<store::Store> store, Checker checker);

}  // namespace halyard::api::bookmarks::v1
