/*
 * Turns host readings into gauge events: each poll reads the system object, converts the result
 * into name and value pairs and sends them into one channel that feeds a bus. AttachSystem ties a
 * tick channel to its poll by position in two arrays, and one detached thread runs the polls, so
 * they never overlap and a send that blocks delays the others. Memory and swap readings stand
 * alone, while a processor event needs two readings, the earlier of which CPUPoll keeps between
 * calls.
 */
#include "metrics/host_pollers.h"

#include <array>
#include <string>
#include <thread>

#include "util/thread_name.h"

namespace halyard::metrics {
namespace {

using events::EventPtr;
using events::MonitorData;

std::shared_ptr<const events::MonitorEvent> gauge(std::vector<MonitorData> data, events::EventSource source) {
  return events::NewMonitorEvent(
      events::NewMonitorSnapshot(std::move(data), "", std::string(events::SnapshotGauge)), std::move(source), true);
}

std::vector<MonitorData> cpuIntervalToMonitorData(const system::CPUInterval& i) {
  return {{"user", i.User}, {"sys", i.Sys},         {"nice", i.Nice},        {"idle", i.Idle},
          {"wait", i.Wait}, {"irq", i.IRQ},         {"softirq", i.SoftIRQ}, {"steal", i.Steal}};
}

// Braced initialisation allows no implicit narrowing from uint64_t to double, hence the cast;
// values above 2^53 may be rounded.
double f(uint64_t v) { return static_cast<double>(v); }

using PollFunc = std::function<void(const events::EventChannelPtr&)>;

// The three pollers share one thread and one channel into their bus: each
// polls at once, then on every tick of its own channel, and is done when that
// channel closes; the thread ends with the last.
events::EventChannelPtr runPollers(std::array<TickChannel, 3> ticks, std::array<PollFunc, 3> polls) {
  events::EventChannelPtr out = events::NewEventChannel();
  std::thread([ticks = std::move(ticks), polls = std::move(polls), out]() mutable {
    util::NameThisThread("halyard-poll");
    // The first polls run in array order before the loop looks at a tick, so a tick sent meanwhile
    // is not taken until all three are done.
    for (const PollFunc& poll : polls) poll(out);
    // A closed channel's case is taken by one nothing is sent to.
    size_t open = ticks.size();
    while (open > 0) {
      const util::SelectResult r =
          util::Select({util::RecvCase(ticks[0]), util::RecvCase(ticks[1]), util::RecvCase(ticks[2])});
      if (r.index < 0) continue;
      const auto i = static_cast<size_t>(r.index);
      if (r.status == util::RecvStatus::kClosed) {
        // A closed channel stays ready, so leaving it in place would make Select return it again
        // and count it off more than once. The replacement also keeps the positions: after
        // ticks[0] closes, open falls from 3 to 2 and index 1 still means polls[1].
        ticks[i] = util::MakeChannel<std::chrono::system_clock::time_point>(0);
        open--;
      } else {
        polls[i](out);
      }
    }
    out->Close();
  }).detach();
  return out;
}

// A poll sending one event per good reading; a failed one is logged.
template <class Read, class Make>
PollFunc readingPoll(std::shared_ptr<zqlog::Logger> logger, std::string_view failure, Read read, Make make) {
  // failure is a string_view, which owns nothing, so the text behind it has to outlive the polling
  // thread; the callers pass string literals, which do.
  return [logger = std::move(logger), failure, read, make](const events::EventChannelPtr& out) {
    auto reading = read();
    if (!reading) {
      logger->Errorf(failure, reading.error());
      return;
    }
    out->Send(make(*reading));
  };
}

}  // namespace

std::vector<std::shared_ptr<const events::MonitorEvent>> NewCPUEvent(const std::vector<system::CPUInterval>& intervals) {
  std::vector<std::shared_ptr<const events::MonitorEvent>> out;
  // One place per processor and one for the total: two intervals give {cpu, 0}, {cpu, 1} and
  // {system, CPU} with cores 2.
  out.reserve(intervals.size() + 1);
  for (size_t i = 0; i < intervals.size(); i++) {
    out.push_back(gauge(cpuIntervalToMonitorData(intervals[i]),
                        {std::string(events::SourceCPU), std::to_string(i)}));
  }
  std::vector<MonitorData> total = cpuIntervalToMonitorData(system::MergeCPUIntervals(intervals));
  total.push_back({"cores", static_cast<double>(intervals.size())});
  out.push_back(gauge(std::move(total), {std::string(events::SourceSystem), "CPU"}));
  return out;
}

std::shared_ptr<const events::MonitorEvent> NewRAMEvent(const system::Memory& m) {
  return gauge({{"ram", f(m.RAM)},
                {"total", f(m.Total)},
                {"used", f(m.Used)},
                {"free", f(m.Free)},
                {"actualused", f(m.ActualUsed)},
                {"actualfree", f(m.ActualFree)},
                {"usedpercent", m.UsedPercent},
                {"freepercent", m.FreePercent}},
               {std::string(events::SourceSystem), "RAM"});
}

std::shared_ptr<const events::MonitorEvent> NewSwapEvent(const system::Swap& s) {
  return gauge({{"total", f(s.Total)},
                {"used", f(s.Used)},
                {"free", f(s.Free)},
                {"pagein", f(s.PageIn)},
                {"pageout", f(s.PageOut)}},
               {std::string(events::SourceSystem), "SWAP"});
}

std::vector<std::shared_ptr<const events::MonitorEvent>> CPUPoll::Poll() {
  auto readings = sys_->GetCPU();
  if (!readings) {
    logger_->Errorf("Error collecting CPU statistics: %s", readings.error());
    return {};
  }
  std::vector<std::shared_ptr<const events::MonitorEvent>> out;
  // A processor brought on or off line between two readings has nothing
  // to pair with; the next poll compares like with like.
  if (!previous_.empty() && previous_.size() == readings->size()) {
    std::vector<system::CPUInterval> intervals;
    intervals.reserve(readings->size());
    for (size_t i = 0; i < readings->size(); i++) {
      intervals.push_back(system::ComputeCPUInterval(previous_[i], (*readings)[i]));
    }
    out = NewCPUEvent(intervals);
  }
  // Replaced only after the intervals are computed, since they read the old values, and also when
  // the counts differ. Readings of 1, 2 and 2 processors thus send nothing, nothing and then three
  // events.
  previous_ = std::move(*readings);
  return out;
}

std::shared_ptr<events::Multiplexer> AttachSystem(std::shared_ptr<zqlog::Logger> logger,
                                                  std::shared_ptr<system::System> sys, SystemTickers tickers) {
  std::shared_ptr<events::Multiplexer> bus = events::NewMultiplexer();
  // Held by shared pointer so that every copy of the std::function works on the same previous
  // reading; a CPUPoll captured by value would be duplicated with each copy.
  auto cpu = std::make_shared<CPUPoll>(logger, sys);
  // Tickers and polls are matched by position alone, so the order processor, memory, swap has to
  // be the same in both lists.
  bus->Add(runPollers({std::move(tickers.CPU), std::move(tickers.RAM), std::move(tickers.Swap)},
                      {[cpu](const events::EventChannelPtr& out) {
                         for (const auto& e : cpu->Poll()) out->Send(e);
                       },
                       readingPoll(logger, "Error collecting RAM statistics: %s", [sys] { return sys->GetMemory(); },
                                   NewRAMEvent),
                       readingPoll(logger, "Error collecting swap statistics: %s", [sys] { return sys->GetSwap(); },
                                   NewSwapEvent)}));
  return bus;
}

}  // namespace halyard::metrics
