// The engine's pre-render step: the engine serves its directory as it is,
// so no mode is ever pre-rendered.
#pragma once

#include <memory>

#include "worker/preflight.h"

namespace halyard::engine {

// The no-op runner for every mode, the interactive documents included.
std::shared_ptr<worker::PreflightFactory> NewEnginePreflightFactory();

}  // namespace halyard::engine
