/*
 * Finds a job's numbered trace files and reads them in two independent ways. TotalFileSize and
 * CountTotal go over all the files for the totals, reading forwards, while Next hands out one line
 * per call, walking each file from its end through reverseLines. Both paths put lines through
 * MatchesFilters and drop blank and over-long ones by the same limit, so that the count and the
 * stream agree on what a line is. The list of files is fixed when the reader is made; each file is
 * opened only when its turn comes, so it may have vanished by then.
 */
#include "api/jobs/v1/traces_reader.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include <re2/re2.h>

#include "util/fd_closer.h"
#include "util/file_info.h"
#include "util/filepath.h"
#include "util/fmt.h"
#include "util/nlohmann_json.h"
#include "zqlog/logger.h"

namespace halyard::api::jobs::v1 {

namespace {

constexpr size_t kBlock = 8192;
// A line longer than this is passed over: content must not make the server
// hold its whole file.
constexpr size_t kMaxLine = 16 << 20;

// 12 is the length of prefix and suffix together, so "trace-.jsonl" passes here and is turned away
// later for having no number.
bool matchesGlob(std::string_view name) {
  return name.size() >= 12 && name.starts_with("trace-") && name.ends_with(".jsonl");
}

}  // namespace

Result<int64_t> ParseTraceFileNumber(std::string_view name) {
  static const RE2 re(R"(^trace-(\d+)\.jsonl$)");
  std::string digits;
  if (!RE2::FullMatch(name, re, &digits)) {
    return std::unexpected(Errorf("filename does not match pattern trace-N.jsonl: %s", name));
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The pattern admits digits only, so what can fail here is the range: 9223372036854775808 is one
  // more than an int64_t holds.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected(Errorf("failed to parse number from %s: %w", name, errors::New("value out of range")));
  }
  return n;
}

Result<std::vector<TraceFile>> DiscoverTraceFiles(const JobDirectory& dir, zqlog::Logger& lgr) {
  auto names = dir.Names();
  if (!names) return std::unexpected(Errorf("failed to glob trace files: %w", names.error()));
  std::vector<TraceFile> files;
  for (const std::string& name : *names) {
    if (!matchesGlob(name) || name == "traces-latest.jsonl") continue;
    auto n = ParseTraceFileNumber(name);
    if (!n) {
      lgr.Warnf("Skipping file with unexpected name: %s", name);
      continue;
    }
    files.push_back({name, *n});
  }
  // Compares numbers, not names: as text "trace-2" would sort above "trace-10", and older lines
  // would come out first.
  std::sort(files.begin(), files.end(), [](const TraceFile& a, const TraceFile& b) { return a.number > b.number; });
  return files;
}

// The non-empty lines of one file, last first.
class TracesReader::reverseLines {
 public:
  explicit reverseLines(int fd) : fd_(fd) {
    struct stat st {};
    // The size is taken once, so lines appended later are not seen by this reading. If fstat
    // fails, the file reads as empty.
    pos_ = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  }
  // A line, none at the start of the file; a read failure is err.
  std::optional<std::string> Next(std::optional<Error>& err) {
    for (;;) {
      // Bytes are taken from the end of the block and collected in cur_ back to front. A newline
      // therefore closes the line that follows it in the file. at_ survives the return, so the
      // next call goes on just before that newline.
      while (at_ > 0) {
        const char c = block_[--at_];
        if (c != '\n') {
          if (cur_.size() < kMaxLine) {
            cur_.push_back(c);
          } else {
            tooLong_ = true;
          }
          continue;
        }
        if (auto line = take()) return line;
      }
      // The first line of a file has no newline before it, so reaching offset 0 is what ends it.
      // Once it has been handed out cur_ is empty, and the next call returns none.
      if (pos_ == 0) return take();
      // Steps back by one block, or by what is left. A file of 20,000 bytes is read as 8,192 at
      // offset 11,808, 8,192 at 3,616 and finally 3,616 at 0. cur_ is kept across blocks, so a
      // line may span several.
      const size_t n = static_cast<size_t>(std::min<int64_t>(pos_, kBlock));
      pos_ -= static_cast<int64_t>(n);
      size_t got = 0;
      // pread may return fewer bytes than asked. The block must be full before it is scanned from
      // its end, or stale bytes would be taken for content. A return of 0 means the file is now
      // shorter than pos_ had assumed.
      while (got < n) {
        const ssize_t r = ::pread(fd_.get(), block_.data() + got, n - got, pos_ + static_cast<int64_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          err = r < 0 ? util::NewPathError("read", "trace file", errno) : errors::New("trace file shrank while read");
          return std::nullopt;
        }
        got += static_cast<size_t>(r);
      }
      at_ = n;
    }
  }

 private:
  // Ends the current line and resets the state for the next one. None here means only that the
  // line was blank or too long; Next goes on scanning unless the start of the file is reached.
  std::optional<std::string> take() {
    const bool skip = cur_.empty() || tooLong_;
    tooLong_ = false;
    if (skip) {
      cur_.clear();
      return std::nullopt;
    }
    std::string line(cur_.rbegin(), cur_.rend());
    cur_.clear();
    return line;
  }

  util::FdCloser fd_;
  int64_t pos_ = 0;
  std::array<char, kBlock> block_{};
  size_t at_ = 0;
  std::string cur_;
  bool tooLong_ = false;
};

Result<std::unique_ptr<TracesReader>> TracesReader::New(std::shared_ptr<JobDirectory> dir, int64_t offset,
                                                        int64_t limit, std::string traceID, int64_t since,
                                                        std::shared_ptr<zqlog::Logger> lgr) {
  if (offset < 0) return std::unexpected(Errorf("offset must be non-negative, got %d", offset));
  if (limit < 0) return std::unexpected(Errorf("limit must be non-negative, got %d", limit));
  if (since < 0) return std::unexpected(Errorf("since must be non-negative, got %d", since));
  HY_TRY_ASSIGN(auto files, DiscoverTraceFiles(*dir, *lgr));
  // The constructor is private, which rules out std::make_unique. Discovery has to come before dir
  // and lgr are moved from.
  return std::unique_ptr<TracesReader>(new TracesReader(std::move(dir), offset, limit, std::move(traceID), since,
                                                        std::move(lgr), std::move(files)));
}

TracesReader::TracesReader(std::shared_ptr<JobDirectory> dir, int64_t offset, int64_t limit, std::string traceID,
                           int64_t since, std::shared_ptr<zqlog::Logger> lgr, std::vector<TraceFile> files)
    : dir_(std::move(dir)),
      offset_(offset),
      limit_(limit),
      traceID_(std::move(traceID)),
      since_(since),
      lgr_(std::move(lgr)),
      files_(std::move(files)) {}

// Defined here because the unique_ptr member can destroy a reverseLines only where that class is
// complete; the header merely declares it.
TracesReader::~TracesReader() = default;

Result<int64_t> TracesReader::TotalFileSize() const {
  int64_t total = 0;
  for (const TraceFile& f : files_) {
    auto size = dir_->RegularSize(f.name);
    if (!size) {
      return std::unexpected(Errorf("failed to stat trace file %s: %w", util::JoinPath(dir_->Path(), f.name),
                                    size.error()));
    }
    total += size->value_or(0);
  }
  return total;
}

// Unlike Next, which logs a read error and moves on, this fails as a whole, since a partial count
// would look like a true total. Files that vanished or are not regular are still skipped.
Result<int64_t> TracesReader::CountTotal() const {
  int64_t count = 0;
  for (const TraceFile& f : files_) {
    const std::string path = util::JoinPath(dir_->Path(), f.name);
    auto fd = dir_->OpenRegular(f.name);
    if (!fd && errors::Is(fd.error(), ErrNotRegularFile)) {
      lgr_->Warnf("Skipping trace file that is not a regular file: %s", path);
      continue;
    }
    if (!fd) return std::unexpected(Errorf("failed to read trace file %s: %w", path, fd.error()));
    if (*fd < 0) {
      lgr_->Warnf("Trace file disappeared during count: %s", path);
      continue;
    }
    util::FdCloser closer(*fd);
    std::array<char, kBlock> buf;
    std::string line;
    bool tooLong = false;
    // Closes one line. Blank lines are dropped before the filters see them, as reverseLines does.
    const auto done = [&] {
      if (!line.empty() && !tooLong && MatchesFilters(line)) count++;
      line.clear();
      tooLong = false;
    };
    for (;;) {
      const ssize_t n = ::read(*fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(Errorf("failed to read trace file %s: %w", path, util::NewPathError("read", path, errno)));
      if (n == 0) break;
      std::string_view got(buf.data(), static_cast<size_t>(n));
      while (!got.empty()) {
        const size_t nl = got.find('\n');
        const std::string_view part = got.substr(0, nl);
        // A line may arrive in parts from several blocks. One of exactly kMaxLine bytes is still
        // kept, the same bound as in reverseLines. Past it tooLong stays set until the newline, so
        // the line is dropped and not counted in shortened form.
        if (line.size() + part.size() <= kMaxLine) {
          line.append(part);
        } else {
          tooLong = true;
        }
        if (nl == std::string_view::npos) break;
        done();
        got.remove_prefix(nl + 1);
      }
    }
    // Counts a last line that has no newline at its end.
    done();
  }
  return count;
}

bool TracesReader::MatchesFilters(std::string_view line) const {
  if (traceID_.empty() && since_ == 0) return true;
  // With only a trace identifier the line is not parsed: it matches if the identifier occurs
  // anywhere in its text. This spares the JSON work, and a malformed line containing the
  // identifier passes too.
  if (since_ == 0) return line.find(traceID_) != std::string_view::npos;
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    lgr_->Warnf("Failed to parse trace line for filtering: %v", "invalid JSON");
    return false;
  }
  // Gives the array under key, or null when o is not an object or the value is missing or of
  // another type, so unexpected shapes are passed over without an exception. The pointer refers
  // into j.
  const auto list = [](const nlohmann::json& o, const char* key) -> const nlohmann::json* {
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    return it != o.end() && it->is_array() ? &*it : nullptr;
  };
  const nlohmann::json* resources = list(j, "resourceSpans");
  if (resources == nullptr) return false;
  for (const auto& rs : *resources) {
    const nlohmann::json* scopes = list(rs, "scopeSpans");
    if (scopes == nullptr) continue;
    for (const auto& ss : *scopes) {
      const nlohmann::json* spans = list(ss, "spans");
      if (spans == nullptr) continue;
      // One span must meet both conditions. A line whose span of the wanted trace starts too early
      // does not match, even if a span of another trace starts late enough.
      for (const auto& span : *spans) {
        if (!span.is_object()) continue;
        if (!traceID_.empty()) {
          auto id = span.find("traceId");
          if (id == span.end() || !id->is_string() || id->get<std::string>() != traceID_) continue;
        }
        auto start = span.find("startTimeUnixNano");
        if (start == span.end() || !start->is_string()) continue;
        const std::string& text = start->get_ref<const std::string&>();
        int64_t ns = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ns);
        // since_ is compared in nanoseconds and is inclusive. Text with trailing characters or a
        // value beyond int64_t does not count as a start time.
        if (ec == std::errc() && end == text.data() + text.size() && ns >= since_) return true;
      }
    }
  }
  return false;
}

std::optional<std::string> TracesReader::Next() {
  while (limit_ == 0 || written_ < limit_) {
    // A file is opened only once the one before it is used up, so at most one is held open.
    // fileAt_ moves on before the open, which is why each continue below leads to the next file
    // and not to the same one again.
    if (!current_) {
      if (fileAt_ == files_.size()) return std::nullopt;
      const TraceFile& f = files_[fileAt_++];
      const std::string path = util::JoinPath(dir_->Path(), f.name);
      auto fd = dir_->OpenRegular(f.name);
      if (!fd && errors::Is(fd.error(), ErrNotRegularFile)) {
        lgr_->Warnf("Skipping trace file that is not a regular file: %s", path);
        continue;
      }
      if (!fd) {
        lgr_->Warnf("Error reading trace file %s: %v", path, fd.error());
        continue;
      }
      if (*fd < 0) {
        lgr_->Warnf("Trace file disappeared during read: %s", path);
        continue;
      }
      current_ = std::make_unique<reverseLines>(*fd);
    }
    std::optional<Error> err;
    std::optional<std::string> line = current_->Next(err);
    // None means that this file is finished, by reaching its start or by an error. Lines already
    // returned from it stand, and fileAt_ - 1 is its index because fileAt_ has already advanced.
    if (!line) {
      if (err) lgr_->Warnf("Error reading trace file %s: %v", util::JoinPath(dir_->Path(), files_[fileAt_ - 1].name), *err);
      current_.reset();
      continue;
    }
    // The offset uses up lines before the filters are asked. With offset 3 and a trace filter, the
    // three newest lines go whatever their trace, and the filter applies from the fourth on.
    if (processed_ < offset_) {
      processed_++;
      continue;
    }
    if (!MatchesFilters(*line)) continue;
    processed_++;
    written_++;
    return line;
  }
  return std::nullopt;
}

}  // namespace halyard::api::jobs::v1
