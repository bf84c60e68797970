// The server's pre-flight factory: interactive documents (modes 2 and 13)
// are pre-rendered once per bundle, as the settings allow; a ".preflight"
// marker in the bundle directory records a successful pre-render.
#pragma once

#include <memory>

#include "worker/preflight.h"
#include "worker/render/prerender.h"

namespace halyard::worker::render {

// Builds both pre-render runners once; the settings
// Applications.BriscaProsedownPrerendering and BriscaScrivelPrerendering are
// read each time a runner is asked for.
std::shared_ptr<PreflightFactory> NewPreflightFactory(PrerenderDeps deps);

// Runs runner unless the bundle directory holds the marker, then writes the
// marker owned by the item's runtime owners. Starts of one bundle are
// serialised, so only the first renders; a failure leaves no marker.
std::shared_ptr<PreflightRunner> NewMarkedPreflightRunner(std::shared_ptr<job::mounts::OwnersService> owners,
                                                          std::shared_ptr<PreflightRunner> runner);

}  // namespace halyard::worker::render
