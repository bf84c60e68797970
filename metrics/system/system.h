// Readings of the host's processor times, memory and swap for the host
// pollers of the metrics bus. The figures come from a HostReader: the
// kernel's /proc files in the server, a stand-in in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/context.h"
#include "util/errors.h"
#include "util/leak_checker.h"

namespace halyard::metrics::system {

// One processor's cumulative times in whole milliseconds.
struct CPU {
  uint64_t User = 0;
  uint64_t Sys = 0;
  uint64_t Nice = 0;
  uint64_t Idle = 0;
  uint64_t Wait = 0;
  uint64_t IRQ = 0;
  uint64_t SoftIRQ = 0;
  uint64_t Steal = 0;
  uint64_t Total = 0;
  std::chrono::system_clock::time_point Time{};
};

// Shares (0 to 1) of a processor's time between two readings.
struct CPUInterval {
  double User = 0;
  double Sys = 0;
  double Nice = 0;
  double Idle = 0;
  double Wait = 0;
  double IRQ = 0;
  double SoftIRQ = 0;
  double Steal = 0;
  friend bool operator==(const CPUInterval&, const CPUInterval&) = default;
};

struct Memory {
  uint64_t RAM = 0;  // whole MiB
  uint64_t Total = 0;
  uint64_t Used = 0;
  uint64_t Free = 0;
  uint64_t ActualUsed = 0;
  uint64_t ActualFree = 0;
  double UsedPercent = 0;
  double FreePercent = 0;
};

struct Swap {
  uint64_t Total = 0;
  uint64_t Used = 0;
  uint64_t Free = 0;
  uint64_t PageIn = 0;
  uint64_t PageOut = 0;
};

// The host statistics as the kernel reports them.
struct CPUTimes {  // seconds
  double User = 0, System = 0, Nice = 0, Idle = 0, Iowait = 0, IRQ = 0, SoftIRQ = 0, Steal = 0;
};
struct VirtualMemory {  // bytes
  uint64_t Total = 0, Free = 0, Used = 0, Buffers = 0, Cached = 0;
};
struct SwapMemory {
  uint64_t Total = 0, Used = 0, Free = 0;  // bytes
  uint64_t Sin = 0, Sout = 0;              // pages swapped in and out
};

class HostReader {
 public:
  virtual ~HostReader() = default;
  // One entry per processor, in processor order.
  [[nodiscard]] virtual Result<std::vector<CPUTimes>> PerCPUTimes() = 0;
  [[nodiscard]] virtual Result<VirtualMemory> Virtual() = 0;
  [[nodiscard]] virtual Result<SwapMemory> SwapFigures() = 0;
};

// Reads stat, meminfo and vmstat under procRoot ("/proc" on a real host).
std::shared_ptr<HostReader> NewProcReader(std::string procRoot = "/proc");

class System {
 public:
  System(std::shared_ptr<HostReader> reader, std::shared_ptr<util::LeakChecker> lc)
      : reader_(std::move(reader)), lc_(std::move(lc)) {}

  // One reading per processor; the reader's failure unchanged.
  [[nodiscard]] Result<std::vector<CPU>> GetCPU();
  [[nodiscard]] Result<Memory> GetMemory();
  [[nodiscard]] Result<Swap> GetSwap();

 private:
  std::shared_ptr<HostReader> reader_;
  std::shared_ptr<util::LeakChecker> lc_;
};

// A reader of the host's /proc. Its leak checker is closed when ctx has
// already ended as its start-up task runs, 100 ms after New.
std::shared_ptr<System> New(const Context& ctx);
// The same over another reader.
std::shared_ptr<System> NewWithReader(const Context& ctx, std::shared_ptr<HostReader> reader);

// Shares of each time between two readings of one processor. A total that
// did not advance gives all shares 0: the division would make not-a-number
// values that no JSON consumer can carry.
CPUInterval ComputeCPUInterval(const CPU& earlier, const CPU& later);

// The field-wise average; all zeros for an empty list.
CPUInterval MergeCPUIntervals(const std::vector<CPUInterval>& intervals);

}  // namespace halyard::metrics::system
