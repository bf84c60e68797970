// GET, POST and DELETE /__api__/applications/:id/image: an item's one image,
// named by the item's GUID only, written and removed through the shared
// thumbnail writer and remover.
#pragma once

#include <cstdint>
#include <memory>

#include "api/permissions/permission_checker.h"
#include "api/router/invoker/invoker.h"
#include "store/store.h"

namespace halyard::api::apps::v0 {

// Items open to everyone answer anyone; others need a signed-in caller (22).
// A caller without a role on "acl" content, or an item without an image,
// gets 204 without a body, so the image is not revealed (22 when "strict").
router::invoker::InvokerFactory NewGetImageFactory(std::shared_ptr<store::Store> store,
                                                   std::shared_ptr<permissions::PermissionChecker> pc);
// The declared length is checked before any byte is read: none, 0 or above
// maxSize is API error 125; a body of another length is 126.
router::invoker::InvokerFactory NewCreateOrUpdateImageFactory(std::shared_ptr<store::Store> store,
                                                              std::shared_ptr<permissions::PermissionChecker> pc,
                                                              int64_t maxSize);
// API error 17 when the item has no image.
router::invoker::InvokerFactory NewDeleteImageFactory(std::shared_ptr<store::Store> store,
                                                      std::shared_ptr<permissions::PermissionChecker> pc);

}  // namespace halyard::api::apps::v0
