#include "schedule/time_text.h"

#include "util/timefmt.h"

namespace halyard::schedule {

std::string TimeText(std::chrono::system_clock::time_point t) { return util::FormatTime(t, "2006-01-02 15:04:05.999999999 -0700 MST", true); }

}  // namespace halyard::schedule
