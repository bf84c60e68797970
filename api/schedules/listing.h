// GET /__api__/v1/experimental/schedules: the runs planned across the
// server in a window, for administrators.
#pragma once

#include "api/router/invoker/invoker.h"
#include "api/schedules/schedules.h"

namespace halyard::api::schedules {

// The window's checks in order: start or end unparsable 136, "detailed"
// not a boolean 25, only one of them 140, neither with detailed 12 (neither
// without it lists nothing), a start more than five years ahead or more
// than 300 s behind 137, a window past 366 days 139, an end before the
// start 138; then any role but administrator 22. Schedules without a run in
// the window are left out; "runs" is null unless detailed, and empty for
// the minute and hour kinds.
router::invoker::InvokerFactory NewListFactory(ScheduleServices services);

}  // namespace halyard::api::schedules
