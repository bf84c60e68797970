// The legacy work-queue endpoints: GET /__api__/queue lists every item with
// its payload and lease, DELETE /__api__/queue/:id removes an item no
// consumer holds. Administrators only.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"
#include "store/queue.h"
#include "store/store.h"

namespace halyard::api::queue {

// One item of the legacy list: {"id","queue","priority","type","item",
// "permit","heartbeat","hostname","created_time","updated_time"}, the
// payload in base64 and an unknown type "Unknown".
std::string DisplayItemJSON(const store::QueueItem& item);

// Others get API error 19, shown as 4 by the legacy group.
router::invoker::InvokerFactory NewListFactory(std::shared_ptr<store::Store> store);
// Others get API error 20; the store's 4, 100 and 17 pass on.
router::invoker::InvokerFactory NewRemoveFactory(std::shared_ptr<store::Store> store);

}  // namespace halyard::api::queue
