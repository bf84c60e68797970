// GET /__api__/v1/usagereport lists the tracked features and whether each
// was ever used; POST /__api__/v1/usagereport/:key marks one as used.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"
#include "store/store.h"

namespace halyard::api::feature_usage {

// Publishers and administrators (22 below, 24 without a user): every
// feature by name with `used`.
router::invoker::LayeredEndpointFactory NewListFactory(std::shared_ptr<store::Store> store);

// Any signed-in user; always 204, a name without a row changing nothing.
router::invoker::LayeredEndpointFactory NewMarkFactory(std::shared_ptr<store::Store> store);

}  // namespace halyard::api::feature_usage
