// POST /__api__/applications/:id/upload: the body is a bundle archive, kept
// as a new bundle of the item, unpacked and answered as the extended
// bundle. A failed upload leaves nothing behind, so it never becomes the
// item's latest bundle.
#pragma once

#include <memory>

#include "api/apps/v0/apps_api.h"
#include "api/router/invoker/invoker.h"
#include "apps/runas/owners.h"
#include "bundles/archivist.h"

namespace halyard::api::apps::v0 {

router::invoker::InvokerFactory NewUploadEndpointFactory(
    std::shared_ptr<const AppsApi> api, std::shared_ptr<::halyard::apps::runas::OwnersService> owners,
    std::shared_ptr<::halyard::bundles::ArchivistFactory> archivists);

}  // namespace halyard::api::apps::v0
