// GET /__api__/v1/server_settings/{r,python,scrivel,tensorflow}: every
// installation of one runtime in every execution environment, for
// publishers choosing a version.
#pragma once

#include <memory>

#include "api/router/invoker/invoker.h"
#include "cruntime/environments.h"

namespace halyard::api::serversettings {

enum class Runtime { kR, kPython, kScrivel, kTensorFlow };

// Publishers and administrators (a viewer or a service token 22, nobody
// signed in 24). One entry per installation per environment, in the order
// the environments give them, nothing merged; the Python reply adds
// `api_enabled`. A failure to list the environments is a plain error (500).
router::invoker::LayeredEndpointFactory NewRuntimeInfoFactory(std::shared_ptr<cruntime::Environments> environments,
                                                              Runtime runtime);

}  // namespace halyard::api::serversettings
