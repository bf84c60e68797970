// Sentinel errors of the Python runtime package.
#pragma once

#include "util/errors.h"

namespace halyard::python {

// "Unable to find a compatible version of Python": every matching failure
// of the Python holder wraps it.
extern const Error ErrNoMatchingInstallation;

}  // namespace halyard::python
