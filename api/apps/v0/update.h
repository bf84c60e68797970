// POST /__api__/applications/:id: the settings update of the unversioned
// API. The body is laid over the stored record, checked in a fixed order,
// and written in one transaction with its audit entry, only the columns the
// endpoint owns, so that a deployment landing meanwhile keeps its bundle and
// build. Running processes follow on a background task.
#pragma once

#include "api/apps/v1/update.h"
#include "api/router/invoker/invoker.h"

namespace halyard::api::apps::v0 {

// Administrators, owners and editors (API error 21 otherwise). The answer
// is the full record as stored after the update.
router::invoker::InvokerFactory NewUpdateAppFactory(v1::UpdateEndpointServices services);

}  // namespace halyard::api::apps::v0
