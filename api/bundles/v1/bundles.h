// The version-1 bundle endpoints of a content item: list, get, delete,
// download, and the upload of a new bundle (raw body, multipart form or a
// URL the server fetches). Each factory makes a fresh endpoint per request.
#pragma once

#include <memory>

#include "api/permissions/permission_checker.h"
#include "api/router/invoker/invoker.h"
#include "apps/runas/owners.h"
#include "bundles/archivist.h"
#include "store/store.h"

namespace halyard::api::bundles::v1 {

using router::invoker::LayeredEndpointFactory;

LayeredEndpointFactory NewListEndpointFactory(std::shared_ptr<store::Store> cstore,
                                              std::shared_ptr<permissions::PermissionChecker> pc);
LayeredEndpointFactory NewGetEndpointFactory(std::shared_ptr<store::Store> cstore,
                                             std::shared_ptr<permissions::PermissionChecker> pc);
LayeredEndpointFactory NewDeleteEndpointFactory(std::shared_ptr<store::Store> cstore,
                                                std::shared_ptr<permissions::PermissionChecker> pc);
LayeredEndpointFactory NewDownloadEndpointFactory(std::shared_ptr<store::Store> cstore,
                                                  std::shared_ptr<permissions::PermissionChecker> pc);
LayeredEndpointFactory NewUploadEndpointFactory(std::shared_ptr<store::Store> cstore,
                                                std::shared_ptr<permissions::PermissionChecker> pc,
                                                std::shared_ptr<::halyard::apps::runas::OwnersService> owners,
                                                std::shared_ptr<::halyard::bundles::ArchivistFactory> archivists);

}  // namespace halyard::api::bundles::v1
