// The host pollers: processor, memory and swap readings of metrics/system
// turned into monitor events on a bus of their own, which the web start-up
// feeds into the main bus.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "metrics/events/multiplexer.h"
#include "metrics/system/system.h"
#include "util/channel.h"
#include "zqlog/logger.h"

namespace halyard::metrics {

using TickChannel = std::shared_ptr<util::Channel<std::chrono::system_clock::time_point>>;

// Each poller polls once at once and again on every tick of its channel,
// and ends when its channel closes.
struct SystemTickers {
  TickChannel CPU;
  TickChannel RAM;
  TickChannel Swap;
};

// The host bus with its three pollers. The first processor poll only keeps
// its reading; later ones send one event per processor, then the total.
std::shared_ptr<events::Multiplexer> AttachSystem(std::shared_ptr<zqlog::Logger> logger,
                                                  std::shared_ptr<system::System> sys, SystemTickers tickers);

// {"cpu", i} for each interval in order, then {"system", "CPU"} with the
// average of all and "cores", the number of intervals.
std::vector<std::shared_ptr<const events::MonitorEvent>> NewCPUEvent(const std::vector<system::CPUInterval>& intervals);
std::shared_ptr<const events::MonitorEvent> NewRAMEvent(const system::Memory& memory);
std::shared_ptr<const events::MonitorEvent> NewSwapEvent(const system::Swap& swap);

// The processor poll's state, apart from its task for tests: readings
// paired by processor index with the previous ones.
class CPUPoll {
 public:
  CPUPoll(std::shared_ptr<zqlog::Logger> logger, std::shared_ptr<system::System> sys)
      : logger_(std::move(logger)), sys_(std::move(sys)) {}
  // The events of one poll. Nothing on the first reading, on a failed one
  // (the previous reading stays) or when the number of processors changed
  // (the new reading is kept for the next poll).
  std::vector<std::shared_ptr<const events::MonitorEvent>> Poll();

 private:
  std::shared_ptr<zqlog::Logger> logger_;
  std::shared_ptr<system::System> sys_;
  std::vector<system::CPU> previous_;
};

}  // namespace halyard::metrics
