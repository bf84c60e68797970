// The account switch that the launcher and its Kubernetes plug-in make once
// they hold what only root may read.
#pragma once

#include <string>

#include "util/errors.h"

namespace halyard::kelbrook {

// Takes on the named account's groups, group and user, for good.
[[nodiscard]] Status BecomeUser(const std::string& name);

}  // namespace halyard::kelbrook
