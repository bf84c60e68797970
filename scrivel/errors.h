// Sentinel errors of the Scrivel runtime package.
#pragma once

#include "util/errors.h"

namespace halyard::scrivel {

// "Unable to find a compatible version of Scrivel": every matching failure of
// the Scrivel holder wraps it.
extern const Error ErrNoMatchingInstallation;

}  // namespace halyard::scrivel
