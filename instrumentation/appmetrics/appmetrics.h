// The per-job resource series: one JSON line per sample in "metrics.jsonl"
// in the job's directory, written by the session pinger and closed when the
// job's process ends. Content can write to that directory, so the file is
// only ever opened relative to the directory and never through a link.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "otel/metrics/job.h"
#include "util/errors.h"

namespace halyard::config {
struct OpenTelemetryConfig;
}

namespace halyard::instrumentation::appmetrics {

inline constexpr std::string_view MetricsFileName = "metrics.jsonl";

// The sample and the writer and counter interfaces are the job
// metrics' own; this package gives the file writer and the counter of a
// worker's connections.
using MetricSample = otel::metrics::MetricSample;
using MetricsWriter = otel::metrics::MetricsWriter;
using NoOpMetricsWriter = otel::metrics::NoOpMetricsWriter;
using ConnCounter = otel::metrics::ConnCounter;
using NoOpConnCounter = otel::metrics::NoOpConnCounter;

// The line of a sample without its newline: keys in field order, the
// timestamp as RFC 3339 in local time.
std::string EncodeSample(const MetricSample& sample);

class FuncConnCounter final : public ConnCounter {
 public:
  explicit FuncConnCounter(std::function<int()> f) : CountFunc(std::move(f)) {}
  int64_t Count() const override { return CountFunc(); }
  bool HasConnCount() const override { return true; }
  std::function<int()> CountFunc;
};

// Size-rotating writer of one file inside a directory held open by
// descriptor. Rotated files are gzip-compressed beside it as
// "<stem>-<UTC time>.jsonl.gz"; the oldest beyond maxBackups are removed.
class RotatingFile {
 public:
  RotatingFile(int dirfd, std::string name, int64_t maxBytes, int maxBackups);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends data, rotating first when it would take the file past the limit.
  [[nodiscard]] Status Write(std::string_view data);
  // Moves the current file aside (when there is one) and starts a fresh one.
  [[nodiscard]] Status Rotate();
  // Whether the file this writer appends to is still the one under its name.
  bool CurrentExists() const;
  [[nodiscard]] Status Close();

 private:
  [[nodiscard]] Status openCurrent();
  [[nodiscard]] Status compress(const std::string& from, const std::string& to);
  void pruneBackups();

  int dirfd_;
  std::string name_;
  int64_t maxBytes_;
  int maxBackups_;
  int fd_ = -1;
  int64_t size_ = 0;
};

class AppMetricsWriter final : public MetricsWriter {
 public:
  explicit AppMetricsWriter(std::unique_ptr<RotatingFile> file) : logger_(std::move(file)) {}
  Status Close() override;
  Status Write(const MetricSample& sample) override;

 private:
  std::unique_ptr<RotatingFile> logger_;
  std::mutex mu_;
};

// Fails with "job directory does not exist: %s" when jobDir is missing. The
// file itself appears on the first write.
[[nodiscard]] Result<std::shared_ptr<AppMetricsWriter>> NewAppMetricsWriter(const std::string& jobDir,
                                                                            const config::OpenTelemetryConfig& cfg);
// The same with explicit limits.
[[nodiscard]] Result<std::shared_ptr<AppMetricsWriter>> NewAppMetricsWriter(const std::string& jobDir,
                                                                            int64_t maxSizeMb, int maxBackups);

}  // namespace halyard::instrumentation::appmetrics
