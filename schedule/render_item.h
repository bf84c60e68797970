// The payload of a "ScheduledRender" queue item, written by the schedule
// runner and read by the scheduled render worker and the queue stress tool.
#pragma once

#include <string>
#include <string_view>

#include "store/storetypes/ids.h"
#include "util/errors.h"

namespace halyard::schedule {

struct RenderItem {
  store::storetypes::ScheduleRecordId ScheduleId;
};

// {"ScheduleId":42}: that one key and no white space.
std::string MarshalRenderItem(const RenderItem& item);
// Takes the key without regard to case and ignores others; a missing key
// reads as schedule 0. Fails only on text that is not a JSON object or a
// key whose value is not a whole number.
[[nodiscard]] Result<RenderItem> UnmarshalRenderItem(std::string_view payload);

}  // namespace halyard::schedule
