/*
 * Writes and reads the small JSON payload of a render queue item; the reader accepts more
 * spellings than the writer makes.
 */
#include "schedule/render_item.h"

#include "util/nlohmann_json.h"
#include "util/text_helpers.h"

namespace halyard::schedule {

std::string MarshalRenderItem(const RenderItem& item) {
  return "{\"ScheduleId\":" + std::to_string(item.ScheduleId.Int64()) + "}";
}

Result<RenderItem> UnmarshalRenderItem(std::string_view payload) {
  nlohmann::json doc = nlohmann::json::parse(payload, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Unexpected(errors::New("render item is not a JSON object"));
  RenderItem item;
  for (const auto& [key, value] : doc.items()) {
    // Key case is ignored and other keys are skipped. The value must be a JSON integer: 7 passes,
    // 7.0 and "7" do not.
    if (!util::EqualFoldASCII(key, "ScheduleId")) continue;
    if (!value.is_number_integer()) return Unexpected(errors::New("render item's ScheduleId is not a whole number"));
    item.ScheduleId = store::storetypes::ScheduleRecordId(value.get<int64_t>());
  }
  return item;
}

}  // namespace halyard::schedule
