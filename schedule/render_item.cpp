#include "schedule/render_item.h"

#include <nlohmann/json.hpp>

#include "util/fmt.h"
#include "util/json.h"

namespace halyard::schedule {

std::string MarshalRenderItem(const RenderItem& item) { return Sprintf("{\"ScheduleId\":%d}", item.ScheduleId); }

Result<RenderItem> UnmarshalRenderItem(std::string_view payload) {
  auto j = util::ParseJSON(payload);
  if (!j) return Unexpected(j.error());
  if (!j->is_object()) return Unexpected(Errorf("json: cannot unmarshal %s into Go value of type schedule.RenderItem",
                                                j->type_name()));
  RenderItem item;
  auto it = j->find("ScheduleId");
  if (it == j->end() || it->is_null()) return item;
  if (!it->is_number_integer()) {
    return Unexpected(Errorf("json: cannot unmarshal %s into Go struct field RenderItem.ScheduleId of type int64",
                             it->type_name()));
  }
  item.ScheduleId = it->get<int64_t>();
  return item;
}

}  // namespace halyard::schedule
