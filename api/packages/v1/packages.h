// GET /__api__/v1/packages: the R and Python packages recorded with
// deployed bundles, one page at a time, optionally of one package name.
// Routed only while package auditing is on.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"
#include "store/store.h"

namespace halyard::api::packages::v1 {

// Administrators only (22; 24 without a user). page_number and page_size
// at least 1 (25), page_size without an upper bound; asc_order must be a
// boolean but the order is always ascending. A Python name matches in its
// normalised form, an R name exactly.
router::invoker::LayeredEndpointFactory NewListFactory(std::shared_ptr<store::Store> store);

}  // namespace halyard::api::packages::v1
