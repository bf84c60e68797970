// The content and variant search endpoints: the query parameters checked
// and bounded, sort and order translated for the engine, and each page of
// results written with its number and the total of all pages.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"
#include "search/engine.h"
#include "store/store.h"

namespace halyard::api::apps::v1 {

// GET /search/content: content records, with any of the five expansions.
router::invoker::LayeredEndpointFactory NewSearchEndpointFactory(std::shared_ptr<store::Store> store,
                                                                 std::shared_ptr<search::Engine> engine);
// GET /search/variants: report variants with their failure and skip
// figures and, with the include "schedule", their schedules.
router::invoker::LayeredEndpointFactory NewVariantsSearchEndpointFactory(std::shared_ptr<store::Store> store,
                                                                         std::shared_ptr<search::Engine> engine);

}  // namespace halyard::api::apps::v1
