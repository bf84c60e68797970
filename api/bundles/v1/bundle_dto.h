// The bundle as the version-1 API writes it, shared by the bundle endpoints
// and the upload endpoint.
#pragma once

#include <string>

#include "bundles/bundle_service.h"

namespace halyard::api::bundles::v1 {

// One bundle output record as JSON: "id" as a JSON text, "is_container" only
// while EarlyAccess.Containerization is on, "size" 0 when unknown, and the
// metadata object with its keys in byte order.
std::string BundleOutputJSON(const ::halyard::bundles::ExtendedBundle& bundle);

}  // namespace halyard::api::bundles::v1
