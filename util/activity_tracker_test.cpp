#include "util/activity_tracker.h"

#include <gtest/gtest.h>

#include <vector>

#include "util/blocking.h"

namespace halyard::util {
namespace {

using namespace std::chrono_literals;

class RecordingMarker final : public ActivityMarker {
 public:
  Status Mark(int64_t id) override {
    marked.push_back(id);
    if (fail) return Unexpected(errors::New("database is locked"));
    return Ok();
  }
  std::vector<int64_t> marked;
  bool fail = false;
};

TEST(ActivityTracker, MarksEachIdentifierOncePerAge) {
  auto marker = std::make_shared<RecordingMarker>();
  std::chrono::steady_clock::time_point now{};
  auto tracker = NewActivityTracker(marker, 15min, 1min, [&] { return now; });
  EXPECT_TRUE(tracker->Track(1));
  EXPECT_TRUE(tracker->Track(1));
  EXPECT_TRUE(tracker->Track(2));
  now += 14min;
  EXPECT_TRUE(tracker->Track(1));
  EXPECT_EQ(marker->marked, (std::vector<int64_t>{1, 2}));
  now += 2min;  // past age plus the largest jitter
  EXPECT_TRUE(tracker->Track(1));
  EXPECT_EQ(marker->marked, (std::vector<int64_t>{1, 2, 1}));
}

// What one tracker recorded says nothing of another's identifiers, nor of
// a tracker made after it, though the same thread asks both.
TEST(ActivityTracker, EachTrackerMarksItsOwnIdentifiers) {
  std::chrono::steady_clock::time_point now{};
  auto clock = [&] { return now; };
  auto first = std::make_shared<RecordingMarker>();
  auto a = NewActivityTracker(first, 15min, 1min, clock);
  EXPECT_TRUE(a->Track(1));
  EXPECT_TRUE(a->Track(1));
  for (int made = 0; made < 2; made++) {
    auto marker = std::make_shared<RecordingMarker>();
    auto b = NewActivityTracker(marker, 15min, 1min, clock);
    EXPECT_TRUE(b->Track(1));
    EXPECT_TRUE(b->Track(1));
    EXPECT_EQ(marker->marked, (std::vector<int64_t>{1}));
  }
  EXPECT_TRUE(a->Track(1));
  EXPECT_EQ(first->marked, (std::vector<int64_t>{1}));
  // More identifiers in turn than a thread keeps, then past the due times.
  for (int64_t id = 2; id < 10; id++) EXPECT_TRUE(a->Track(id));
  for (int64_t id = 1; id < 10; id++) EXPECT_TRUE(a->Track(id));
  EXPECT_EQ(first->marked.size(), 9u);
  now += 17min;
  for (int64_t id = 1; id < 10; id++) EXPECT_TRUE(a->Track(id));
  EXPECT_EQ(first->marked.size(), 18u);
}

TEST(ActivityTracker, ReturnsTheMarkerFailure) {
  auto marker = std::make_shared<RecordingMarker>();
  marker->fail = true;
  auto tracker = NewActivityTracker(marker, 15min, 1min);
  auto st = tracker->Track(7);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "database is locked");
  EXPECT_TRUE(tracker->Track(7));  // the due time was still recorded
  EXPECT_EQ(marker->marked.size(), 1u);
}

// A mark due on the I/O thread is left for the run off it: nothing is
// recorded there, so that run marks. One not due answers there.
TEST(ActivityTracker, ADueMarkWouldBlockOnTheIOThreadAndIsMadeOffIt) {
  auto marker = std::make_shared<RecordingMarker>();
  auto tracker = NewActivityTracker(marker, 15min, 1min);
  {
    NonBlockingScope nonBlocking;
    auto st = tracker->Track(3);
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), ErrWouldBlock));
  }
  EXPECT_TRUE(marker->marked.empty());
  EXPECT_TRUE(tracker->Track(3));
  EXPECT_EQ(marker->marked, (std::vector<int64_t>{3}));
  NonBlockingScope nonBlocking;
  EXPECT_TRUE(tracker->Track(3));
  EXPECT_EQ(marker->marked.size(), 1u);
}

}  // namespace
}  // namespace halyard::util
