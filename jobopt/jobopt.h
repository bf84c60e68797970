// Job options: what a queued or scheduled run tells the job it starts. The
// work-queue consumer and the schedulers make them; the job manager and the
// runners apply them.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace halyard::jobopt {

struct Options {
  std::chrono::system_clock::time_point QueuedTime{};
  std::string QueueName;
  std::chrono::system_clock::time_point ScheduledTime{};
  std::string Metadata;  // bytes
};

using Option = std::function<void(Options&)>;

Option QueuedTime(std::chrono::system_clock::time_point t);
Option QueueName(std::string name);
Option ScheduledTime(std::chrono::system_clock::time_point t);
Option Metadata(std::string bytes);

// An empty record with each option applied, in order (empty ones skipped).
Options Apply(const std::vector<Option>& options);

}  // namespace halyard::jobopt
