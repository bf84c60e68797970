// GET /__api__/variants/:id/overrides, /renderings and /schedules: what
// hangs off a variant, read only.
#pragma once

#include "api/router/invoker/invoker.h"
#include "api/variants/variant_endpoint.h"

namespace halyard::api::variants {

// {"id", "version", "values"} of the variant's overrides (0 and "" when it
// has none); API error 39 for content that is not a rendered document.
router::invoker::InvokerFactory NewOverridesFactory(VariantServices services);
// The variant's renderings, its current one marked "active"; any failure
// to read the caller is API error 24.
router::invoker::InvokerFactory NewRenderingsFactory(VariantServices services);
// The variant's schedules with their times as wall clock in each
// schedule's zone; a zone that cannot be loaded fails the listing.
router::invoker::InvokerFactory NewSchedulesFactory(VariantServices services);

}  // namespace halyard::api::variants
