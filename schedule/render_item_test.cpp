/*
 * Checks the queue payload's JSON text and what the reader accepts: an absent or null id reads as
 * 0, while a quoted number, an array or non-JSON text gives no item.
 */
#include "schedule/render_item.h"

#include <gtest/gtest.h>

namespace halyard::schedule {
namespace {

TEST(RenderItemTest, RoundTripsAndRefusesOtherShapes) {
  EXPECT_EQ(MarshalRenderItem({42}), "{\"ScheduleId\":42}");
  struct Case {
    std::string payload;
    bool ok;
    int64_t id;
  };
  const Case cases[] = {
      {"{\"ScheduleId\":42}", true, 42}, {"{}", true, 0},      {"{\"ScheduleId\":null}", true, 0},
      {"{\"ScheduleId\":\"7\"}", false, 0}, {"[1]", false, 0}, {"not json", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto item = UnmarshalRenderItem(c.payload);
    // Stops on a mismatch, before an empty result could be dereferenced.
    ASSERT_EQ(item.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(item->ScheduleId, c.id);
    }
  }
}

}  // namespace
}  // namespace halyard::schedule
