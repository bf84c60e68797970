// The view of one job that the job API shows: its row, the tails of its
// output files aligned to a common starting moment, and the first explained
// error the log parser finds in them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "logparser/logparser.h"
#include "store/executor.h"
#include "store/storetypes/ids.h"
#include "util/errors.h"

namespace halyard::zqlog {
class Logger;
}

namespace halyard::job {

using TimePoint = std::chrono::system_clock::time_point;

struct JobDetails {
  int64_t PPid = 0;
  int64_t Pid = 0;
  store::storetypes::JobKey Key;
  int64_t AppId = 0;
  store::storetypes::VariantId VariantId;
  store::storetypes::BundleId BundleId;
  std::optional<TimePoint> StartTime;
  std::optional<TimePoint> EndTime;
  std::string Tag;
  bool Finalized = false;
  std::string HostName;
  // None is the zero time: neither tail was cut.
  std::optional<TimePoint> Origin;
  std::string Stdout;
  std::string Stderr;
  std::optional<logparser::LoggedError> LoggedError;
  int64_t ExitCode = 0;

  // The fields in order, then "start_time" and "end_time" in Unix seconds.
  std::string MarshalJSON() const;
};

// The most of each output file that is shown.
inline constexpr int64_t kJobTailBytes = 10240;

// Reads the row (no such job: API error 4), the tails of "job.stdout" and
// "job.stderr" in jobDir without following links, and the parser's error for
// the job's tag. A read failure other than a missing file is logged and
// leaves that tail empty.
[[nodiscard]] Result<JobDetails> NewJobDetails(zqlog::Logger& logger, store::StatementRunner& db, int64_t appId,
                                               const store::storetypes::JobKey& key, std::string_view jobDir);

// The first valid session-helper time stamp anywhere in text, with its
// offset. Matches of the layout that are no valid time are plain text.
struct FoundStamp {
  size_t offset = 0;
  TimePoint time;
};
std::optional<FoundStamp> findTimestamp(std::string_view text, size_t from = 0);

// text from its first stamped line that is not before moment; empty when
// there is none.
std::string trimLog(std::string_view text, TimePoint moment);

}  // namespace halyard::job
