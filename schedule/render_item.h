// The payload of a scheduled-render queue item: which schedule to run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace halyard::schedule {

struct RenderItem {
  int64_t ScheduleId = 0;
};

// {"ScheduleId":N}.
std::string MarshalRenderItem(const RenderItem& item);
// A JSON object; a missing "ScheduleId" leaves 0, a non-integer fails.
[[nodiscard]] Result<RenderItem> UnmarshalRenderItem(std::string_view payload);

}  // namespace halyard::schedule
