// How the schedule runner's log lines and span attributes write times:
// 2024-03-04 09:00:00 +0000 UTC, with a fraction of the second only when it
// is not zero.
#pragma once

#include <chrono>
#include <string>

namespace halyard::schedule {

std::string TimeText(std::chrono::system_clock::time_point t);

}  // namespace halyard::schedule
