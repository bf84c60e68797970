// One line of a job's stored output as a log entry: the 29-byte time stamp
// the in-session helper writes before each line, the filter that hides a
// reactive framework's flush trace lines, a bounded buffer of the latest
// entries per source and the JSON records of the log and tail endpoints.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"
#include "util/io.h"
#include "util/timefmt.h"

namespace halyard::api::jobs::v1 {

struct LogEntry {
  std::string Source;  // "stdout" or "stderr"
  std::optional<util::TimePoint> Timestamp;  // none when the line carries no stamp
  std::string Data;
};

// Holds for the flush trace lines a reactive framework prints to standard
// output.
bool FilterReact(std::string_view line);

struct LogParser {
  std::string Source;
  // A line for which it holds is dropped; empty drops nothing.
  std::function<bool(std::string_view)> Filter;

  // The entry of one raw line (its line break included), or none when the
  // filter drops it.
  std::optional<LogEntry> Parse(std::string_view line) const;
};

// The stamp and the text of a line without its line break. A line without
// a readable stamp is all text; a stamped text past 4096 bytes is cut there
// and gets " ...".
std::pair<std::optional<util::TimePoint>, std::string> ParseLine(std::string_view line);

// Calls action with every line of r, its "\n" included; a last line without
// one too when not empty. Returns the first read failure but the end.
[[nodiscard]] Status EachLine(io::Reader& r, const std::function<void(std::string_view)>& action);

// The size latest entries added (every one with size 0), oldest first.
class LogEntryRing {
 public:
  explicit LogEntryRing(int64_t size) : size_(size) {}
  void Add(LogEntry e);
  std::vector<LogEntry> GetLogEntries() const;

 private:
  std::vector<LogEntry> elements_;
  int64_t size_;
  int64_t currentIndex_ = 0;
  bool replaceElement_ = false;
};

// Stamped entries in time order, unstamped ones after them all.
void SortByTimestamp(std::vector<LogEntry>& entries);

// {"source","timestamp","data"}: the time in RFC 3339 with up to nine
// fraction digits, null without one; <, > and & escaped.
std::string LogEntryJSON(const LogEntry& e);
// {"entries":[...]}.
std::string LogJSON(const std::vector<LogEntry>& entries);

}  // namespace halyard::api::jobs::v1
