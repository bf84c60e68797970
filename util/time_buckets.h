// Time buckets for usage charts: the bucket width for a range, and the
// bucket start times within it (at most 1000).
#pragma once

#include <chrono>
#include <vector>

#include "util/value.h"

namespace halyard::util {

using TimePoint = std::chrono::system_clock::time_point;

// t cut down to a multiple of interval since the Unix epoch (toward zero);
// t unchanged when interval is not positive.
TimePoint RoundDownToInterval(TimePoint t, Duration interval);

// from rounded down, then every interval up to and including to, at most
// 1000 points; empty when from is after to or interval is not positive.
std::vector<TimePoint> GenerateTimeBuckets(TimePoint from, TimePoint to, Duration interval);

// The bucket width for the span to - from: 5 minutes under 2 hours, 30
// minutes under 12 hours, 1 hour under 48 hours, 6 hours under 10 days,
// 1 day under 60 days (and for a reversed range), 7 days under 180 days,
// 30 days beyond.
Duration DetermineBucketInterval(TimePoint from, TimePoint to);

}  // namespace halyard::util
