// PUT and DELETE /content/:guid/thumbnail: the item's one thumbnail image,
// its bytes stored as received. Only owners and editors may change it;
// administrators have no bypass here.
#pragma once

#include <cstdint>
#include <memory>

#include "api/permissions/permission_checker.h"
#include "api/router/invoker/invoker.h"
#include "store/store.h"

namespace halyard::api::apps::v1 {

// The declared length is checked against maxSize before any byte is read
// (125); a body without a declared length (chunked) is refused alike.
router::invoker::LayeredEndpointFactory NewPutThumbnailFactory(std::shared_ptr<store::Store> store,
                                                               std::shared_ptr<permissions::PermissionChecker> checker,
                                                               int64_t maxSize);
// 17 when there is no thumbnail.
router::invoker::LayeredEndpointFactory NewDeleteThumbnailFactory(
    std::shared_ptr<store::Store> store, std::shared_ptr<permissions::PermissionChecker> checker);

}  // namespace halyard::api::apps::v1
