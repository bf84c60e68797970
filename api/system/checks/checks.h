// /__api__/v1/system/checks: administrators request a system-check run for
// a host, list runs, read one with or without its results, and delete one.
// The API never runs a test: the run row is the message to the poller of
// the named host.
#pragma once

#include <chrono>
#include <memory>

#include "api/router/invoker/invoker.h"
#include "store/store.h"

namespace halyard::api::system::checks {

// A named host must have been seen this recently to be asked for a run.
inline constexpr std::chrono::seconds kActiveHostWindow{60};

router::invoker::LayeredEndpointFactory NewListFactory(std::shared_ptr<store::Store> store);
// An absent or null hostname is this server's node name; a named one must
// be an active host (162).
router::invoker::LayeredEndpointFactory NewCreateFactory(std::shared_ptr<store::Store> store);
router::invoker::LayeredEndpointFactory NewGetFactory(std::shared_ptr<store::Store> store, bool includeResults);
router::invoker::LayeredEndpointFactory NewDeleteFactory(std::shared_ptr<store::Store> store);

}  // namespace halyard::api::system::checks
