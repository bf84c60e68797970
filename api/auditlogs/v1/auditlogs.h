// GET /__api__/v1/audit/actions, the catalogue of audit actions with their
// documentation, and GET /__api__/v1/search/auditlogs, the audit log
// searched with the query language, a page and an order. Administrators
// only.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"
#include "search/engine.h"
#include "store/store.h"

namespace halyard::api::auditlogs::v1 {

// The actions not documented "NoDoc", in byte order of their names.
router::invoker::LayeredEndpointFactory NewGetAuditActionsFactory();

// API error 25 for an order other than "", "asc" or "desc" and for a page
// number or size out of bounds; the engine's own failures answer 500.
router::invoker::LayeredEndpointFactory NewSearchFactory(std::shared_ptr<store::Store> store,
                                                         std::shared_ptr<search::Engine> engine);

}  // namespace halyard::api::auditlogs::v1
