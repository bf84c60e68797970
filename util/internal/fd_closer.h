// The fd guard now lives in util/fd_closer.h; this name stays for util's own
// files that still spell it util::internal::FdCloser.
#pragma once

#include "util/fd_closer.h"

namespace halyard::util::internal {
using util::FdCloser;
}  // namespace halyard::util::internal
