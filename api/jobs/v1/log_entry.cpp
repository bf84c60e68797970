/*
 * Turns raw stored output into log entries, and entries into JSON. EachLine cuts a reader into
 * lines, LogParser::Parse filters them and splits off the stamp through ParseLine, and a
 * LogEntryRing holds the latest of a source. Entries of several sources can then be ordered by
 * SortByTimestamp and written by LogJSON.
 */
#include "api/jobs/v1/log_entry.h"

#include <algorithm>
#include <array>

#include <re2/re2.h>

#include "api/value_json.h"

namespace halyard::api::jobs::v1 {
namespace {

constexpr std::string_view kStampLayout = "2006/01/02 15:04:05.000000000";
// The length of kStampLayout; the two must change together.
constexpr size_t kStampBytes = 29;
constexpr size_t kMaxData = 4096;

}  // namespace

bool FilterReact(std::string_view line) {
  // Unanchored at the front, so the stamp may precede the match, while the tail of the pattern
  // absorbs the line break of a raw line. Static, so it is compiled once.
  static const RE2 re(R"(_\w_flushReact [\w\-_]+ @ [\d\.]+\s*$)");
  return RE2::PartialMatch(line, re);
}

std::pair<std::optional<util::TimePoint>, std::string> ParseLine(std::string_view line) {
  if (line.size() < kStampBytes) return {std::nullopt, std::string(line)};
  auto t = util::ParseTime(kStampLayout, line.substr(0, kStampBytes));
  if (!t) return {std::nullopt, std::string(line)};
  // The byte after the stamp is skipped unchecked, so lines of 29 and 30 bytes both have empty
  // text.
  if (line.size() <= kStampBytes + 1) return {*t, std::string()};
  std::string_view text = line.substr(kStampBytes + 1);
  if (text.size() > kMaxData) return {*t, std::string(text.substr(0, kMaxData)) + " ..."};
  return {*t, std::string(text)};
}

std::optional<LogEntry> LogParser::Parse(std::string_view line) const {
  if (Filter && Filter(line)) return std::nullopt;
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  auto [t, text] = ParseLine(line);
  return LogEntry{Source, t, std::move(text)};
}

Status EachLine(io::Reader& r, const std::function<void(std::string_view)>& action) {
  std::array<char, 4096> buf;
  std::string line;
  for (;;) {
    io::IOResult res = r.Read(buf);
    // Bytes that arrive together with an error are used before the error is looked at.
    std::string_view got(buf.data(), res.n);
    while (!got.empty()) {
      const size_t nl = got.find('\n');
      if (nl == std::string_view::npos) {
        line.append(got);
        break;
      }
      line.append(got.substr(0, nl + 1));
      action(line);
      line.clear();
      got.remove_prefix(nl + 1);
    }
    if (res.err) {
      if (errors::Is(*res.err, io::ErrEOF)) break;
      // An unfinished line is dropped on failure; at the end of input it is still handed on.
      return std::unexpected(*res.err);
    }
  }
  if (!line.empty()) action(line);
  return {};
}

void LogEntryRing::Add(LogEntry e) {
  if (!replaceElement_) {
    elements_.push_back(std::move(e));
    currentIndex_++;
    // Size 0 does not get here, so the buffer keeps growing and the modulo in GetLogEntries is not
    // reached.
    if (size_ != 0 && currentIndex_ == size_) replaceElement_ = true;
    return;
  }
  if (currentIndex_ == size_) currentIndex_ = 0;
  elements_[static_cast<size_t>(currentIndex_)] = std::move(e);
  currentIndex_++;
}

std::vector<LogEntry> LogEntryRing::GetLogEntries() const {
  if (!replaceElement_) return elements_;
  // Oldest first: from the next slot to write round to the last written.
  std::vector<LogEntry> out;
  out.reserve(elements_.size());
  // With size 3 and five entries added, the index is 2: slots 2, 0, 1 hold the third, fourth and
  // fifth. An index equal to the size wraps to 0.
  const size_t at = static_cast<size_t>(currentIndex_ % size_);
  out.insert(out.end(), elements_.begin() + static_cast<std::ptrdiff_t>(at), elements_.end());
  out.insert(out.end(), elements_.begin(), elements_.begin() + static_cast<std::ptrdiff_t>(at));
  return out;
}

void SortByTimestamp(std::vector<LogEntry>& entries) {
  // Stable, so entries with equal times, and those without one, keep their order.
  std::stable_sort(entries.begin(), entries.end(), [](const LogEntry& a, const LogEntry& b) {
    return a.Timestamp && (!b.Timestamp || *a.Timestamp < *b.Timestamp);
  });
}

std::string LogEntryJSON(const LogEntry& e) {
  std::string out = "{\"source\":";
  out += QuoteJSON(e.Source);
  out += ",\"timestamp\":";
  out += e.Timestamp ? QuoteJSON(util::FormatTime(*e.Timestamp, util::kRFC3339Nano, true)) : "null";
  out += ",\"data\":";
  out += QuoteJSON(e.Data);
  out += '}';
  return out;
}

std::string LogJSON(const std::vector<LogEntry>& entries) {
  std::string out = "{\"entries\":[";
  for (size_t i = 0; i < entries.size(); i++) {
    if (i > 0) out += ',';
    out += LogEntryJSON(entries[i]);
  }
  out += "]}";
  return out;
}

}  // namespace halyard::api::jobs::v1
