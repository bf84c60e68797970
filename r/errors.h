// Sentinel errors of the R runtime package.
#pragma once

#include "util/errors.h"

namespace halyard::r {

// "Unable to find a compatible version of R": every matching failure of
// the R holder wraps it.
extern const Error ErrNoMatchingInstallation;

}  // namespace halyard::r
