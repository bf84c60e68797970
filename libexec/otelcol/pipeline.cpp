/*
 * Carries telemetry requests, held as OTLP-shaped JSON, through a chain of processors and on to
 * exporters that write files, post over HTTP or store elsewhere. Consume edits a copy of the
 * request on the caller's thread, then either sends it directly or merges it into a pending batch
 * that a worker thread flushes by size or age. Processors listed after the first batch step run at
 * send time, on the merged batch. The pending batch, its item count and its start time are shared
 * between threads under one mutex, which is released before exporting. Stop must run before the
 * members go away, so the destructor calls it.
 */
#include "libexec/otelcol/pipeline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "libexec/otelcol/clickhouse.h"
#include "otel/otlp/exporter.h"
#include "util/fmt.h"

namespace halyard::otelcol {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The names of the nested lists down to the items of each signal.
struct Levels {
  const char* scopes;
  const char* items;
};

Levels levelsOf(Signal s) {
  switch (s) {
    case Signal::kTraces:
      return {"scopeSpans", "spans"};
    case Signal::kLogs:
      return {"scopeLogs", "logRecords"};
    case Signal::kMetrics:
      break;
  }
  return {"scopeMetrics", "metrics"};
}

// Calls f on every item (span, log record, metric) of the request.
template <class F>
void eachItem(Signal s, json& request, F&& f) {
  // f receives the whole item array of one scope, by reference, so a caller can replace the array
  // as well as edit its items. Resources or scopes without the expected lists are skipped, since
  // find on a JSON value that is not an object returns end().
  const Levels l = levelsOf(s);
  auto rs = request.find(std::string(ResourceKey(s)));
  if (rs == request.end() || !rs->is_array()) return;
  for (json& r : *rs) {
    auto ss = r.find(l.scopes);
    if (ss == r.end() || !ss->is_array()) continue;
    for (json& scope : *ss) {
      auto items = scope.find(l.items);
      if (items == scope.end() || !items->is_array()) continue;
      f(*items);
    }
  }
}

// Removes scope and resource entries left without items.
void prune(Signal s, json& request) {
  const Levels l = levelsOf(s);
  auto rs = request.find(std::string(ResourceKey(s)));
  if (rs == request.end() || !rs->is_array()) return;
  // Survivors are moved into new arrays rather than erased in place. A resource with two scopes
  // holding 0 and 3 spans keeps only the second scope; one whose scopes are all empty, or that has
  // no scope list, is dropped whole.
  json kept = json::array();
  for (json& r : *rs) {
    auto ss = r.find(l.scopes);
    if (ss == r.end() || !ss->is_array()) continue;
    json scopes = json::array();
    for (json& scope : *ss) {
      auto items = scope.find(l.items);
      if (items != scope.end() && items->is_array() && !items->empty()) scopes.push_back(std::move(scope));
    }
    if (scopes.empty()) continue;
    r[l.scopes] = std::move(scopes);
    kept.push_back(std::move(r));
  }
  *rs = std::move(kept);
}

// The attribute's value as the condition compares it; null when absent.
json attributeValue(const json& span, const std::string& key) {
  auto attrs = span.find("attributes");
  if (attrs == span.end() || !attrs->is_array()) return nullptr;
  for (const json& kv : *attrs) {
    // The first entry with the key decides, even when its value turns out to be of a kind not
    // handled below, which yields null.
    if (kv.value("key", "") != key) continue;
    const json v = kv.value("value", json::object());
    if (auto b = v.find("boolValue"); b != v.end()) return *b;
    if (auto str = v.find("stringValue"); str != v.end()) return *str;
    // OTLP's JSON form carries 64-bit integers as strings, so the text is parsed to let it compare
    // with a numeric condition. Text that does not parse or overflows counts as absent.
    if (auto i = v.find("intValue"); i != v.end()) {
      try {
        return std::stoll(i->get<std::string>());
      } catch (const std::exception&) {
        return nullptr;
      }
    }
    if (auto d = v.find("doubleValue"); d != v.end()) return *d;
    return nullptr;
  }
  return nullptr;
}

// An absent attribute compares as null, so a condition with equal set to false and the value "x"
// matches both a span whose attribute is "y" and a span without the attribute. Numbers compare by
// value across types: integer 5 equals 5.0.
bool matches(const SpanCondition& c, const json& span) {
  const json v = attributeValue(span, c.key);
  const bool same = v.is_number() && c.value.is_number() ? v.get<double>() == c.value.get<double>() : v == c.value;
  return c.equal == same;
}

class nopExporter final : public Exporter {
 public:
  void Export(const Context&, Signal, const json&) override {}
};

// JSON lines, one request per line; the file is moved aside as
// "<name>-<UTC time><ext>" before it would pass its size, and the oldest
// backups beyond the count or age bound are removed.
class fileExporter final : public Exporter {
 public:
  fileExporter(ExporterConfig c, LogFunc log) : c_(std::move(c)), log_(std::move(log)) {}
  ~fileExporter() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void Export(const Context&, Signal, const json& request) override {
    // Serialized before taking the lock to keep the critical section short. dump() without
    // indentation escapes newlines inside strings, so a request stays on one line.
    const std::string line = request.dump() + "\n";
    std::lock_guard lock(mu_);
    // A failed open leaves fd_ negative, so this request is dropped and the next Export tries
    // again.
    if (fd_ < 0 && !open()) return;
    struct stat st{};
    const auto limit = static_cast<off_t>(c_.maxMegabytes) * 1024 * 1024;
    // An empty file is never rotated, so a line larger than the limit still gets written, alone at
    // first. With maxMegabytes 1 the limit is 1048576 bytes: at 1048500 bytes, a 76-byte line
    // still fits and a 77-byte line rotates first. Zero turns rotation off.
    if (c_.maxMegabytes > 0 && ::fstat(fd_, &st) == 0 && st.st_size > 0 &&
        st.st_size + static_cast<off_t>(line.size()) > limit) {
      rotate();
      if (fd_ < 0 && !open()) return;
    }
    size_t done = 0;
    // write may accept only part of the line, so the loop continues from the first unwritten byte
    // and retries when a signal interrupts it.
    while (done < line.size()) {
      const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        log_("error", Sprintf("cannot write %s: %s", c_.path, std::strerror(errno)));
        return;
      }
      done += static_cast<size_t>(n);
    }
  }

 private:
  bool open() {
    // O_APPEND continues an existing file after a restart, O_NOFOLLOW refuses a symbolic link as
    // the final path component, and mode 0600 limits a newly created file to its owner.
    fd_ = ::open(c_.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) log_("error", Sprintf("cannot open %s: %s", c_.path, std::strerror(errno)));
    return fd_ >= 0;
  }

  // Called with mu_ held and fd_ open. It leaves fd_ at -1, so the caller has to reopen the path,
  // which creates a fresh file once the old one has been renamed.
  void rotate() {
    ::close(fd_);
    fd_ = -1;
    const fs::path p(c_.path);
    const std::string stem = p.stem().string() + "-";
    const std::string ext = p.extension().string();
    fs::path backup;
    // rename would replace an existing backup, so a new stamp is taken until the name is free.
    do {
      backup = p.parent_path() / (stem + stamp() + ext);
    } while (fs::exists(backup));
    std::error_code ec;
    fs::rename(p, backup, ec);
    if (ec) log_("error", Sprintf("cannot rotate %s: %s", c_.path, ec.message()));

    // The stamp sorts by time, so name order is age order.
    std::vector<fs::path> backups;
    for (const auto& e : fs::directory_iterator(p.parent_path(), ec)) {
      const std::string name = e.path().filename().string();
      // The stem includes the trailing dash, so the live file itself does not match: for
      // "traces.json" the prefix is "traces-".
      if (name.starts_with(stem) && name.ends_with(ext) && e.is_regular_file()) backups.push_back(e.path());
    }
    std::sort(backups.begin(), backups.end());
    const auto oldest = fs::file_time_type::clock::now() - std::chrono::hours(24) * c_.maxDays;
    for (size_t i = 0; i < backups.size(); ++i) {
      // With five backups and maxBackups 3, indexes 0 and 1 see 5 and 4 remaining and are removed;
      // index 2 sees 3 and stays. A bound of zero disables that check, here and for the age below.
      const bool tooMany = c_.maxBackups > 0 && backups.size() - i > static_cast<size_t>(c_.maxBackups);
      const bool tooOld = c_.maxDays > 0 && fs::last_write_time(backups[i], ec) < oldest;
      if (tooMany || tooOld) fs::remove(backups[i], ec);
    }
  }

  // UTC to the microsecond, so that names sort by age.
  static std::string stamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H-%M-%S", &tm);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    // The zero padding keeps name order equal to time order: 1500 microseconds becomes ".001500",
    // which sorts before ".100000".
    return Sprintf("%s.%06d", std::string(text), us);
  }

  ExporterConfig c_;
  LogFunc log_;
  // Held across the size check, rotation and write, so lines from concurrent Export calls cannot
  // interleave and fd_ cannot change under a writer.
  std::mutex mu_;
  int fd_ = -1;
};

// Encodes the request as protobuf and posts it to a path built from the signal's name. The client
// is built per call, so concurrent calls share no connection state here. A failure is logged and
// not reported to the pipeline.
class httpExporter final : public Exporter {
 public:
  httpExporter(ExporterConfig c, LogFunc log) : c_(std::move(c)), log_(std::move(log)) {}

  void Export(const Context& ctx, Signal s, const json& request) override {
    otel::otlp::ExporterOptions o;
    o.URL = c_.endpoint + "/v1/" + std::string(SignalName(s));
    otel::otlp::HTTPExporter e(o);
    if (Status st = e.Export(ctx, EncodeProtobuf(s, request)); !st) log_("warn", st.error().Message());
  }

 private:
  ExporterConfig c_;
  LogFunc log_;
};

}  // namespace

std::shared_ptr<Exporter> NewExporter(const ExporterConfig& c, LogFunc log) {
  switch (c.type) {
    case ExporterConfig::Type::kFile:
      return std::make_shared<fileExporter>(c, std::move(log));
    case ExporterConfig::Type::kOTLPHTTP:
      return std::make_shared<httpExporter>(c, std::move(log));
    case ExporterConfig::Type::kClickHouse:
      return NewClickHouseExporter(c.clickhouse, std::move(log));
    case ExporterConfig::Type::kNop:
      break;
  }
  return std::make_shared<nopExporter>();
}

// Edits the request in place, and only for traces; other signals and batch entries pass through
// unchanged. A filter drops a span when at least one condition matches, while the remaining path
// strips the listed attribute keys. Pruning afterwards removes containers that the filter emptied.
void ApplyProcessor(const ProcessorConfig& p, Signal s, json& request) {
  if (s != Signal::kTraces || p.type == ProcessorConfig::Type::kBatch) return;
  eachItem(s, request, [&](json& spans) {
    if (p.type == ProcessorConfig::Type::kFilter) {
      json kept = json::array();
      for (json& span : spans) {
        const bool drop = std::any_of(p.dropSpans.begin(), p.dropSpans.end(),
                                      [&](const SpanCondition& c) { return matches(c, span); });
        if (!drop) kept.push_back(std::move(span));
      }
      spans = std::move(kept);
      return;
    }
    for (json& span : spans) {
      auto attrs = span.find("attributes");
      if (attrs == span.end() || !attrs->is_array()) continue;
      json kept = json::array();
      for (json& kv : *attrs) {
        const std::string key = kv.value("key", "");
        if (std::find(p.deleteKeys.begin(), p.deleteKeys.end(), key) == p.deleteKeys.end()) {
          kept.push_back(std::move(kv));
        }
      }
      *attrs = std::move(kept);
    }
  });
  prune(s, request);
}

// Metrics are counted by data point, not by metric: a gauge with 3 points plus a sum with 2 gives
// 5, and a metric without points adds nothing. The copy is needed because eachItem takes a mutable
// request.
size_t CountItems(Signal s, const json& request) {
  size_t n = 0;
  json copy = request;
  eachItem(s, copy, [&](json& items) {
    if (s != Signal::kMetrics) {
      n += items.size();
      return;
    }
    for (const json& m : items) {
      for (const char* kind : {"gauge", "sum", "histogram", "exponentialHistogram", "summary"}) {
        if (auto d = m.find(kind); d != m.end()) n += d->value("dataPoints", json::array()).size();
      }
    }
  });
  return n;
}

Pipeline::Pipeline(PipelineConfig c, const Config& all, std::vector<std::shared_ptr<Exporter>> exporters, LogFunc log)
    : c_(std::move(c)), exporters_(std::move(exporters)), log_(std::move(log)) {
  // The first batch entry splits the list. For filter, batch, delete, batch, the filter goes to
  // before_, while the delete and the second batch go to after_, where ApplyProcessor ignores the
  // batch.
  for (const std::string& id : c_.processors) {
    const ProcessorConfig& p = all.processors.at(id);
    if (p.type == ProcessorConfig::Type::kBatch && !batched_) {
      batched_ = true;
      batch_ = p;
      continue;
    }
    (batched_ ? after_ : before_).push_back(p);
  }
  // Started last, once the processor lists and batch settings that run() reads are complete.
  if (batched_) thread_ = std::thread([this] { run(); });
}

Pipeline::~Pipeline() { Stop(Context::Background()); }

void Pipeline::Consume(const json& request) {
  json r = request;
  for (const ProcessorConfig& p : before_) ApplyProcessor(p, c_.signal, r);
  const size_t n = CountItems(c_.signal, r);
  // Nothing left after filtering, so no empty request reaches the batch or an exporter. A nonzero
  // count also guarantees that the resource array used below exists.
  if (n == 0) return;
  {
    std::lock_guard lock(mu_);
    if (batched_ && !stopping_) {
      const bool first = items_ == 0;
      if (first) since_ = std::chrono::steady_clock::now();
      json& list = pending_[std::string(ResourceKey(c_.signal))];
      for (json& resource : r[std::string(ResourceKey(c_.signal))]) list.push_back(std::move(resource));
      // Whole requests are merged without splitting, so sendBatchSize is a threshold and not a
      // cap: 90 pending plus 40 new items with a size of 100 go out as 130.
      items_ += n;
      // The first item starts the batch's clock; a full batch goes at once.
      if (first || items_ >= batch_.sendBatchSize) cv_.notify_all();
      return;
    }
  }
  // Reached without a batch step, or once stopping has begun and the worker can no longer be
  // relied on to flush. The lock is already released, so a slow exporter does not block other
  // callers.
  send(Context::Background(), std::move(r));
}

void Pipeline::send(const Context& ctx, json request) {
  for (const ProcessorConfig& p : after_) ApplyProcessor(p, c_.signal, request);
  // The processors after the batch step may have removed everything, so the count is taken again.
  if (CountItems(c_.signal, request) == 0) return;
  for (const auto& e : exporters_) e->Export(ctx, c_.signal, request);
}

void Pipeline::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (items_ == 0) {
      cv_.wait(lock);
      continue;
    }
    // A wakeup before the deadline loops back to recheck the count and stopping_. The deadline is
    // fixed by the batch's first item: with a 5 s timeout, a wakeup at 2 s leaves 3 s to wait.
    // Items that arrived during an export are noticed here even though their notification found no
    // waiter.
    if (items_ < batch_.sendBatchSize && cv_.wait_until(lock, since_ + batch_.timeout) == std::cv_status::no_timeout) {
      continue;
    }
    json r = std::move(pending_);
    pending_ = json::object();
    items_ = 0;
    // Exporting without the lock lets Consume fill the next batch meanwhile.
    lock.unlock();
    send(Context::Background(), std::move(r));
    lock.lock();
  }
}

void Pipeline::Stop(const Context& ctx) {
  json r;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    // Taking the batch under the same lock that sets stopping_ ensures that the worker cannot send
    // it too.
    r = std::move(pending_);
    items_ = 0;
    cv_.notify_all();
  }
  // Joined after releasing mu_, which the worker needs to finish its loop. Waiting first also
  // means a batch already being exported goes out before the remainder, which is sent under the
  // caller's context.
  if (thread_.joinable()) thread_.join();
  if (!r.is_null() && !r.empty()) send(ctx, std::move(r));
}

}  // namespace halyard::otelcol
