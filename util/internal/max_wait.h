// The longest wait util's blocking calls honour, shared by contexts and
// channel selects.
#pragma once

#include <cstdint>

namespace halyard::util::internal {

// Past a century (in nanoseconds) a timeout is as good as none, and adding
// it to the clock must not overflow.
inline constexpr int64_t kMaxWait = int64_t{100} * 365 * 24 * 3600 * 1000000000;

}  // namespace halyard::util::internal
