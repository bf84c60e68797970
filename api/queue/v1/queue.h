// GET /__api__/v1/queue: a page of the work queue's items of chosen queues,
// compact, for administrators.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"
#include "store/store.h"

namespace halyard::api::queue::v1 {

// queue_names splits at every "," into "default", "git", "memberships" or
// "job-finalizer" (else 25); absent or empty means all four.
router::invoker::LayeredEndpointFactory NewGetFactory(std::shared_ptr<store::Store> store);

}  // namespace halyard::api::queue::v1
