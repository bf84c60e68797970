#include "logger/access/access_log.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "logger/access/lines.h"
#include "util/fmt.h"
#include "util/timer_service.h"
#include "zqlog/logger.h"

namespace halyard::logger::access {

Status AccessLogFormat::UnmarshalText(std::string_view text) {
  std::string up(text);
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (up != AccessLogFormatCommon && up != AccessLogFormatCombined && up != AccessLogFormatJSON) {
    std::vector<std::string> allowed = {std::string(AccessLogFormatCommon), std::string(AccessLogFormatCombined),
                                        std::string(AccessLogFormatJSON)};
    return Unexpected(Errorf("invalid AccessLogFormat value '%s'. Allowed values are %v", text, allowed));
  }
  text_ = std::move(up);
  return Ok();
}

// Shared with the flush timer, which may fire after the logger is gone.
//
// Each thread gathers its lines in a shard of its own: one lock and one
// buffer shared by every I/O thread moved their cache lines between cores on
// each request. A line is stamped with the monotonic clock under its shard's
// lock, and a flush takes the lines stamped up to the moment it began, from
// every shard, in stamp order: a connection's next request is logged after
// its previous one, whichever thread logs it, so its lines stay in order.
struct AccessLogger::batch {
  struct mark {
    int64_t stamp;  // steady clock, nanoseconds
    size_t end;     // where the line ends in lines
  };
  struct shard {
    std::mutex mu;
    std::string lines;
    std::vector<mark> marks;
  };
  // What one flush takes from one shard.
  struct piece {
    std::string lines;
    std::vector<mark> marks;
    size_t next = 0;
  };

  explicit batch(std::shared_ptr<io::Writer> w) : writer(std::move(w)), id(nextID().fetch_add(1) + 1) {}

  static std::atomic<uint64_t>& nextID() {
    static std::atomic<uint64_t> n{0};
    return n;
  }
  static int64_t now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // The calling thread's shard, made on its first line. A thread remembers
  // the shards of its last few loggers; one it forgets stays registered
  // until a flush finds it empty.
  shard& mine() {
    struct known {
      uint64_t id;
      std::shared_ptr<shard> s;
    };
    thread_local std::vector<known> cache;
    for (const known& k : cache) {
      if (k.id == id) return *k.s;
    }
    auto s = std::make_shared<shard>();
    {
      std::lock_guard lock(shardsMu);
      shards.push_back(s);
    }
    if (cache.size() >= 4) cache.erase(cache.begin());
    cache.push_back({id, s});
    return *s;
  }

  // Returns whether the shard's buffer has reached a batch.
  bool append(std::string_view line) {
    shard& s = mine();
    std::lock_guard lock(s.mu);
    s.lines.append(line);
    s.marks.push_back({now(), s.lines.size()});
    return s.lines.size() >= kBatchBytes;
  }

  // Arms the one flush timer unless one is pending.
  void arm(const std::shared_ptr<batch>& self) {
    if (armed.load(std::memory_order_relaxed) || armed.exchange(true)) return;
    util::Timers().After(Duration(std::chrono::seconds(1)), [b = self] { b->flush(b); });
  }

  void flush(const std::shared_ptr<batch>& self) {
    // Batches go out in the order they were cut.
    std::lock_guard write(writeMu);
    armed.store(false);
    const int64_t cut = now();
    bool left = false;
    size_t taken = 0;
    {
      std::lock_guard lock(shardsMu);
      pieces.resize(shards.size());
      for (size_t i = 0; i < shards.size();) {
        shard& s = *shards[i];
        piece& p = pieces[i];
        p.lines.clear();
        p.marks.clear();
        p.next = 0;
        bool gone = false;
        {
          std::lock_guard sl(s.mu);
          size_t n = s.marks.size();
          while (n > 0 && s.marks[n - 1].stamp > cut) --n;
          if (n == s.marks.size()) {
            p.lines.swap(s.lines);
            p.marks.swap(s.marks);
          } else if (n > 0) {
            const size_t bytes = s.marks[n - 1].end;
            p.lines.assign(s.lines, 0, bytes);
            p.marks.assign(s.marks.begin(), s.marks.begin() + static_cast<std::ptrdiff_t>(n));
            s.lines.erase(0, bytes);
            s.marks.erase(s.marks.begin(), s.marks.begin() + static_cast<std::ptrdiff_t>(n));
            for (mark& m : s.marks) m.end -= bytes;
          }
          left = left || !s.lines.empty();
          // Only the list holds it (its thread has ended or forgot it), so
          // no line can come after this look; read under the shard's lock,
          // where a line its thread wrote just before letting go shows.
          gone = s.lines.empty() && p.marks.empty() && shards[i].use_count() == 1;
        }
        if (!p.marks.empty()) ++taken;
        if (gone) {
          shards.erase(shards.begin() + static_cast<std::ptrdiff_t>(i));
          pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
        ++i;
      }
    }
    out.clear();
    if (taken == 1) {
      for (piece& p : pieces) {
        if (!p.marks.empty()) out.swap(p.lines);
      }
    } else if (taken > 1) {
      // A merge of a few shards' runs, each already in stamp order.
      for (;;) {
        piece* first = nullptr;
        for (piece& p : pieces) {
          if (p.next < p.marks.size() && (first == nullptr || p.marks[p.next].stamp < first->marks[first->next].stamp)) {
            first = &p;
          }
        }
        if (first == nullptr) break;
        const size_t begin = first->next == 0 ? 0 : first->marks[first->next - 1].end;
        out.append(first->lines, begin, first->marks[first->next].end - begin);
        ++first->next;
      }
    }
    // One write per batch of whole lines keeps them whole on a shared
    // append-mode file.
    if (!out.empty()) (void)writer->Write(out);
    if (left && self) arm(self);
  }

  std::atomic<bool> armed{false};  // a flush timer is pending
  std::mutex shardsMu;
  std::vector<std::shared_ptr<shard>> shards;
  std::mutex writeMu;  // guards the flush's own buffers too
  std::vector<piece> pieces;
  std::string out;
  std::shared_ptr<io::Writer> writer;
  const uint64_t id;
};

AccessLogger::AccessLogger(std::shared_ptr<io::Writer> writer, LineBuilder build)
    : batch_(std::make_shared<batch>(std::move(writer))), build_(build) {}

AccessLogger::~AccessLogger() { Flush(); }

bool AccessLogger::ShowsURL() const { return build_ != &AppendCommonLogLine && build_ != &AppendCombinedLogLine; }

bool AccessLogger::ShowsRefererAndUserAgent() const {
  return build_ != &AppendCommonLogLine && build_ != &AppendJSONLogLine;
}

void AccessLogger::Log(const RequestValues& values) const {
  if (!batch_) return;
  // One buffer a thread, kept: a line costs no allocation of its own.
  thread_local std::string line;
  line.clear();
  build_(line, values);
  if (batch_->append(line)) {
    batch_->flush(batch_);
  } else {
    batch_->arm(batch_);
  }
}

void AccessLogger::Flush() const {
  if (batch_) batch_->flush(batch_);
}

accessLogHelper NewAccessLogHelper(std::string_view output, AccessLogFormat outputFormat,
                                   std::shared_ptr<zqlog::OutputBuilder> outputBuilder) {
  zqlog::LogOutputType type;
  std::string path;
  if (!type.UnmarshalText(output)) {
    type = zqlog::LogOutputType(zqlog::LogOutputFile);
    path = std::string(output);
  }
  return accessLogHelper(std::move(outputBuilder), std::move(type), std::move(outputFormat), std::move(path));
}

Result<std::shared_ptr<const AccessLogger>> accessLogHelper::ConfigureAccessLog() const {
  if (outputType_.String() == zqlog::LogOutputFile && outputFilePath_.empty()) {
    zqlog::Warnf("Access logging is disabled, empty Logging.AccessLog configured.");
    return std::make_shared<const AccessLogger>();
  }
  HY_TRY_ASSIGN(auto writer, outputBuilder_->Build({zqlog::OutputDest{outputType_, outputFilePath_, ""}}));
  const std::string& dest = outputType_.String() == zqlog::LogOutputFile ? outputFilePath_ : outputType_.String();
  zqlog::Infof("Writing Access log in %s format to %s", outputFormat_.String(), dest);

  AccessLogger::LineBuilder build = AppendCommonLogLine;
  if (outputFormat_.String() == AccessLogFormatJSON) {
    build = AppendJSONLogLine;
  } else if (outputFormat_.String() == AccessLogFormatCombined) {
    build = AppendCombinedLogLine;
  }
  return std::make_shared<const AccessLogger>(std::move(writer), build);
}

}  // namespace halyard::logger::access
