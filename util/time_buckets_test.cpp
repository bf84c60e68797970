/*
 * Covers the bucket functions at their edges (rounded starts, the cap, exact interval thresholds)
 * and then the session timestamps, which share the TimePoint and Duration types. Fixed instants
 * are passed in nearly everywhere, so results do not depend on the clock.
 */
#include "util/time_buckets.h"

#include <gtest/gtest.h>

#include <mutex>

#include "util/io_adaptors.h"
#include "util/session_timestamps.h"

namespace halyard::util {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// A time on one fixed UTC day, so the 24-hour rounding lands on At(0, 0).
TimePoint At(int h, int m, int s = 0) {
  return sys_days{year_month_day{std::chrono::year(2024), std::chrono::month(3), std::chrono::day(5)}} +
         std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(s);
}

TEST(TimeBuckets, StartAtRoundedFromAndIncludeTo) {
  // 10:07 rounds down to 10:05, and 10:30 is itself a multiple, so it is included. With 10:29 as
  // the end, the last start is 10:25.
  auto buckets = GenerateTimeBuckets(At(10, 7), At(10, 30), 5min);
  EXPECT_EQ(buckets, (std::vector<TimePoint>{At(10, 5), At(10, 10), At(10, 15), At(10, 20), At(10, 25), At(10, 30)}));
  EXPECT_EQ(GenerateTimeBuckets(At(10, 7), At(10, 29), 5min).back(), At(10, 25));
}

TEST(TimeBuckets, EmptyOrCappedRanges) {
  EXPECT_TRUE(GenerateTimeBuckets(At(11, 0), At(10, 0), 5min).empty());
  EXPECT_TRUE(GenerateTimeBuckets(At(10, 0), At(11, 0), Duration(0)).empty());
  // Uncapped this would be 82801 points. The last one kept has index 999, which is 16 minutes 39
  // seconds after midnight.
  auto many = GenerateTimeBuckets(At(0, 0), At(23, 0), 1s);
  ASSERT_EQ(many.size(), 1000u);
  EXPECT_EQ(many.back(), At(0, 16, 39));
}

TEST(TimeBuckets, RoundDown) {
  EXPECT_EQ(RoundDownToInterval(At(10, 7, 31), 5min), At(10, 5));
  EXPECT_EQ(RoundDownToInterval(At(10, 7, 31), 24h), At(0, 0));
  EXPECT_EQ(RoundDownToInterval(At(10, 7, 31), Duration(-1)), At(10, 7, 31));
}

TEST(TimeBuckets, IntervalByWidthOfRange) {
  struct Case {
    Duration span;
    Duration want;
  } cases[] = {
      {Duration(-1), 24h},         {Duration(0), 5min},        {2h - 1s, 5min},       {2h, 30min},
      {12h, 1h},                   {48h, 6h},                  {24h * 10, 24h},       {24h * 60, 24h * 7},
      {24h * 180 - 1s, 24h * 7},   {24h * 180, 24h * 30},      {24h * 1000, 24h * 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.span.ns);
    TimePoint from = At(0, 0);
    EXPECT_EQ(DetermineBucketInterval(from, from + std::chrono::duration_cast<TimePoint::duration>(c.span.chrono())),
              c.want);
  }
}

TEST(SessionTimestamps, ExpireAfterWholeSecondsOfLifetime) {
  ValueMap session;
  MarkSessionKeyTimestamp(session, "auth", TimePoint(1000s + 900ms));
  // The 900 ms are dropped when the mark is stored.
  EXPECT_EQ(session["auth"].AsInt(), 1000);
  struct Case {
    TimePoint now;
    Duration lifetime;
    bool expired;
  } cases[] = {
      {TimePoint(1060s), 60s, false},
      {TimePoint(1061s), 60s, true},
      {TimePoint(1061s), 60s + 999ms, true},  // fractions of a second do not count
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSessionKeyExpired(session, "auth", c.lifetime, c.now), c.expired);
  }
  MarkSessionKeyNow(session, "now");
  EXPECT_FALSE(IsSessionKeyExpired(session, "now", 60s));
}

TEST(SessionTimestamps, MissingOrForeignValuesAreExpired) {
  std::vector<std::string> warnings;
  std::mutex m;
  SetWarningSink([&](const std::string& line) {
    std::lock_guard lock(m);
    warnings.push_back(line);
  });
  // Both values look like 1000, but neither is stored as a 64-bit integer, so they count as
  // expired.
  ValueMap session{{"text", Value("1000")}, {"small", Value(int32_t{1000})}};
  EXPECT_TRUE(IsSessionKeyExpired(session, "missing", 24h, TimePoint(1000s)));
  EXPECT_TRUE(IsSessionKeyExpired(session, "text", 24h, TimePoint(1000s)));
  EXPECT_TRUE(IsSessionKeyExpired(session, "small", 24h, TimePoint(1000s)));
  // The sink refers to the locals above and must be removed before they go out of scope.
  SetWarningSink(nullptr);
  // The missing key expires silently; the two foreign values warn.
  EXPECT_EQ(warnings, (std::vector<std::string>{"Warning: Unable to parse session key 'text' as int64",
                                                "Warning: Unable to parse session key 'small' as int64"}));
}

}  // namespace
}  // namespace halyard::util
