// GET /__api__/v1/system/hosts: the server processes registered in the
// shared database, or with ?active=true only those alive now.
#pragma once

#include <chrono>
#include <memory>

#include "api/router/invoker/invoker.h"
#include "store/store.h"

namespace halyard::api::system::hosts {

// A host is alive while marked active and seen within this window; its
// heartbeat comes every 30 seconds.
inline constexpr std::chrono::seconds kActiveHostWindow{60};

// Administrators only (22 below, 24 without a user); `active` not a
// boolean is 25. Hosts in the store's order; a store failure is a plain
// error (500).
router::invoker::LayeredEndpointFactory NewListFactory(std::shared_ptr<store::Store> store);

}  // namespace halyard::api::system::hosts
