// One reading of a job's stored traces ("trace-N.jsonl", the highest N
// newest): lines newest first, read backwards in 8 KiB blocks, passed over
// by an offset counted before filtering, bounded by a limit, filtered by
// trace identifier and start time. Files are opened through JobDirectory:
// one that is not a regular file reads as absent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/jobs/v1/job_dir.h"
#include "util/errors.h"

namespace halyard::zqlog {
class Logger;
}

namespace halyard::api::jobs::v1 {

// N of "trace-N.jsonl"; "filename does not match pattern trace-N.jsonl: %s"
// or "failed to parse number from %s: %w" otherwise.
[[nodiscard]] Result<int64_t> ParseTraceFileNumber(std::string_view name);

struct TraceFile {
  std::string name;
  int64_t number = 0;
};

// The trace files of dir, highest N first; other names matching
// "trace-*.jsonl" are skipped with a warning, "traces-latest.jsonl" silently.
[[nodiscard]] Result<std::vector<TraceFile>> DiscoverTraceFiles(const JobDirectory& dir, zqlog::Logger& lgr);

class TracesReader {
 public:
  // Refuses a negative offset, limit or since; a limit of 0 has no bound,
  // an empty traceID (lower case otherwise) and a since of 0 no filter.
  [[nodiscard]] static Result<std::unique_ptr<TracesReader>> New(std::shared_ptr<JobDirectory> dir, int64_t offset,
                                                                 int64_t limit, std::string traceID, int64_t since,
                                                                 std::shared_ptr<zqlog::Logger> lgr);
  ~TracesReader();

  bool Empty() const { return files_.empty(); }
  // The bytes of all trace files, a vanished one counting 0.
  [[nodiscard]] Result<int64_t> TotalFileSize() const;
  // The non-empty lines of all files that pass the filters, ignoring
  // offset and limit.
  [[nodiscard]] Result<int64_t> CountTotal() const;
  bool MatchesFilters(std::string_view line) const;
  // The next line to write (without its "\n"), none at the end: the limit
  // reached or every file read. Failures of a file are logged and the next
  // one is read.
  std::optional<std::string> Next();

 private:
  class reverseLines;
  TracesReader(std::shared_ptr<JobDirectory> dir, int64_t offset, int64_t limit, std::string traceID, int64_t since,
               std::shared_ptr<zqlog::Logger> lgr, std::vector<TraceFile> files);

  std::shared_ptr<JobDirectory> dir_;
  int64_t offset_;
  int64_t limit_;
  std::string traceID_;
  int64_t since_;
  std::shared_ptr<zqlog::Logger> lgr_;
  std::vector<TraceFile> files_;
  size_t fileAt_ = 0;
  std::unique_ptr<reverseLines> current_;
  int64_t processed_ = 0;
  int64_t written_ = 0;
};

}  // namespace halyard::api::jobs::v1
