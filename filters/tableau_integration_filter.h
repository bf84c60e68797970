// Lets the analytics product use the server as an analytics extension: it
// answers the product's GET /info itself and turns its POST /evaluate into a
// request for the "evaluate" endpoint beside the API route its body names,
// authenticated with the API key given as the basic-authentication password.
// Runs before the authentication filters, so the rewritten request is then
// authenticated and routed like any other.
#pragma once

#include <memory>

#include "config/configuration.h"
#include "services/filter.h"
#include "store/store.h"

namespace halyard::filters {

// Fails with "invalid JSON:\n<text>" when the /info answer does not parse.
// Only requests whose user agent holds "tableau" (any case) are looked at.
// Never blocks but on an /evaluate request, where it returns
// util::ErrWouldBlock inside a util::NonBlockingScope.
// Refusals are bare 401 (credentials) or 400 (body) answers, their reasons
// in the region's debug log; a body past 16 MiB is API error 121.
[[nodiscard]] Result<services::Filter> NewTableauIntegrationFilter(std::shared_ptr<zqlog::DebugLogger> debug,
                                                                   std::shared_ptr<store::Store> db,
                                                                   std::shared_ptr<const config::Configuration> cfg);

// Whether the filter acts on r (GET /info, POST /evaluate); it passes every
// other request on untouched.
bool IsAnalyticsExtensionRequest(const http::Request& r, const services::RequestEnv& env);

}  // namespace halyard::filters
