// The counter of requests refused for capacity or authorisation, shared by
// the API error writer and the content worker scheduler.
#pragma once

#include <string_view>

#include "util/context.h"

namespace halyard::otel::rejection {

// Adds one to "requests.rejected" (meter "halyard/otel/metrics/rejection")
// with "rejection.reason" then "rejection.type". Never fails or blocks; the
// counter is made once, on the first call, even when first calls race.
void IncrementRequestRejected(const Context& ctx, std::string_view reason, std::string_view rejectionType);

}  // namespace halyard::otel::rejection
