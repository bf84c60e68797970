/*
 * Rounds instants to interval multiples, lists the bucket starts of a range and picks a width that
 * suits its length.
 */
#include "util/time_buckets.h"

namespace halyard::util {
namespace {

// Bounds the result for a tiny interval over a long range; the latest buckets are the ones
// dropped.
constexpr size_t kMaxBuckets = 1000;

}  // namespace

TimePoint RoundDownToInterval(TimePoint t, Duration interval) {
  if (interval.ns <= 0) return t;
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Integer division drops the remainder: with an interval of 300, 431 becomes 300 and -431
  // becomes -300.
  int64_t rounded = ns / interval.ns * interval.ns;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(rounded)));
}

std::vector<TimePoint> GenerateTimeBuckets(TimePoint from, TimePoint to, Duration interval) {
  std::vector<TimePoint> buckets;
  if (from > to || interval.ns <= 0) return buckets;
  const auto step = std::chrono::duration_cast<TimePoint::duration>(interval.chrono());
  // The first bucket may start before from, so that it covers from.
  for (TimePoint t = RoundDownToInterval(from, interval); t <= to && buckets.size() < kMaxBuckets; t += step) {
    buckets.push_back(t);
  }
  return buckets;
}

Duration DetermineBucketInterval(TimePoint from, TimePoint to) {
  using std::chrono::hours;
  using std::chrono::minutes;
  constexpr auto day = hours(24);
  auto span = to - from;
  // Tested first, since a negative span would also pass the two-hour check.
  if (span < TimePoint::duration::zero()) return day;
  if (span < hours(2)) return minutes(5);
  if (span < hours(12)) return minutes(30);
  if (span < hours(48)) return hours(1);
  if (span < 10 * day) return hours(6);
  if (span < 60 * day) return day;
  if (span < 180 * day) return 7 * day;
  return 30 * day;
}

}  // namespace halyard::util
