// The built-in defaults of the two editions: the server's catalogue values
// plus what it takes from the environment, and the engine's own table.
#pragma once

#include <memory>

#include "util/errors.h"

namespace halyard::config {

class Configuration;

// Catalogue defaults, the node name, the Kubernetes and haste variables
// (removed from the environment so children do not inherit them), the
// temporary directory and the ten scheduler entries.
Result<std::shared_ptr<Configuration>> NewDefaultOnPremisesConfiguration();
// A zero record with the engine edition's values.
Result<std::shared_ptr<Configuration>> NewDefaultEngineConfiguration();

}  // namespace halyard::config
