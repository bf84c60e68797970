// Measurements of the child from /proc: the figures of the ping reply and
// the standard process metrics under the "child" namespace.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <string>

#include "prom/registry.h"
#include "util/errors.h"

namespace halyard::session {

// One measurement of the child; also the body of the ping reply.
struct MetricsDTO {
  int64_t Pid = 0;
  int64_t StartTimeSeconds = 0;
  int64_t MeasurementTimeSeconds = 0;
  int64_t IdleExpiryTimeSeconds = 0;
  double CPUTotalSeconds = 0;
  double CPURecentFractionUsed = 0;
  uint64_t ResidentMemoryBytes = 0;

  // The seven keys in order, compact, without a newline.
  std::string JSON() const;
  // {Pid:1 StartTimeSeconds:2 ...}
  std::string String() const;
};

// The latest measurement, shared by the monitor and the ping handlers.
class MetricsHolder {
 public:
  MetricsDTO Get() const {
    std::shared_lock lock(mutex_);
    return data_;
  }
  void Set(const MetricsDTO& m) {
    std::unique_lock lock(mutex_);
    data_ = m;
  }

 private:
  mutable std::shared_mutex mutex_;
  MetricsDTO data_;
};

// What /proc/PID/stat says of a process.
struct ProcStat {
  double userSeconds = 0;
  double systemSeconds = 0;
  double ioWaitSeconds = 0;  // aggregated block I/O delay
  double startTimeSeconds = 0;  // since the Unix epoch
  uint64_t virtualBytes = 0;
  uint64_t residentBytes = 0;
};
[[nodiscard]] Result<ProcStat> ReadProcStat(pid_t pid);

class ProcessCollector {
 public:
  // "Unable to construct process collector: %w" when the process is gone,
  // "Unable to obtain process creation time: %w" when its start is unreadable.
  [[nodiscard]] static Result<ProcessCollector> New(pid_t pid);
  [[nodiscard]] Result<MetricsDTO> Collect();

 private:
  pid_t pid_ = 0;
  int64_t startTime_ = 0;
  std::chrono::system_clock::time_point lastCollectionTime_{};
  bool collected_ = false;
  double lastCPUTotalSeconds_ = 0;
};

// The standard process metrics of pid, each named "child_process_...".
std::shared_ptr<prom::Collector> NewChildProcessCollector(pid_t pid);

}  // namespace halyard::session
