// The host's own name, as the kernel reports it.
#pragma once

#include <string>

#include "util/errors.h"

namespace halyard::util {

// Fails with "hostname: <reason>".
[[nodiscard]] Result<std::string> Hostname();

}  // namespace halyard::util
