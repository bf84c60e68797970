// The tag API under /__api__/v1: the tag tree (read by any signed-in user,
// changed by administrators), the tags of one content item (changed by its
// owners and editors), and the items of one tag the caller may see.
#pragma once

#include <memory>

#include "api/permissions/permission_checker.h"
#include "api/router/invoker/invoker.h"
#include "store/store.h"

namespace halyard::api::tags::v1 {

using router::invoker::LayeredEndpointFactory;
using Checker = std::shared_ptr<permissions::PermissionChecker>;

// GET /tags: by "name" (any case) and "parent_id", ascending id.
LayeredEndpointFactory NewListFactory(std::shared_ptr<store::Store> store);
// POST /tags: 157 for a parent that does not exist.
LayeredEndpointFactory NewCreateFactory(std::shared_ptr<store::Store> store);
// GET /tags/:id: the id, or else a comma-separated tag path from a category.
LayeredEndpointFactory NewGetFactory(std::shared_ptr<store::Store> store);
// DELETE /tags/:id: the tag with its subtree, each audited depth first.
LayeredEndpointFactory NewDeleteFactory(std::shared_ptr<store::Store> store);
// PATCH /tags/:id: renames or moves; never makes a category.
LayeredEndpointFactory NewUpdateFactory(std::shared_ptr<store::Store> store);
// GET /content/:guid/tags.
LayeredEndpointFactory NewContentListFactory(std::shared_ptr<store::Store> store, Checker checker);
// POST /content/:guid/tags: the tag and its ancestors below the category.
LayeredEndpointFactory NewAddFactory(std::shared_ptr<store::Store> store, Checker checker);
// DELETE /content/:guid/tags/:id: the tag and its descendants.
LayeredEndpointFactory NewRemoveFactory(std::shared_ptr<store::Store> store, Checker checker);
// GET /tags/:id/content.
LayeredEndpointFactory NewContentFactory(std::shared_ptr<store::Store> store, Checker checker);

}  // namespace halyard::api::tags::v1
