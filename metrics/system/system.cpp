/*
 * Turns the kernel's text figures into the readings that the metrics pollers consume. A HostReader
 * delivers raw values in seconds, bytes and pages; System converts them to milliseconds, MiB and
 * percentages and passes a reader's error on unchanged. The /proc reader opens its files anew on
 * each call and keeps nothing but the root path, so every reading stands alone. Rates come from
 * two separate readings, which the caller keeps and gives to ComputeCPUInterval; MergeCPUIntervals
 * then averages the results over processors.
 */
#include "metrics/system/system.h"

#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "util/fmt.h"

namespace halyard::metrics::system {
namespace {

using namespace std::chrono_literals;

// The "name value" lines of a /proc file as a map (the kB of meminfo
// stays behind the value).
Result<std::map<std::string, uint64_t>> readFigures(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected(Errorf("open %s: cannot read", path));
  std::map<std::string, uint64_t> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    uint64_t value = 0;
    // Lines without a number in second place are skipped rather than failing the whole file.
    if (!(fields >> name >> value)) continue;
    // Dropping the colon lets one parser serve both "MemTotal: 8388608 kB" and vmstat's "pswpin
    // 17".
    if (!name.empty() && name.back() == ':') name.pop_back();
    out[name] = value;
  }
  return out;
}

// A missing name counts as 0, so a file that opens but lacks an entry yields a zero figure, not an
// error.
uint64_t figure(const std::map<std::string, uint64_t>& m, const std::string& name) {
  auto it = m.find(name);
  return it == m.end() ? 0 : it->second;
}

class procReader final : public HostReader {
 public:
  explicit procReader(std::string root) : root_(std::move(root)) {}

  Result<std::vector<CPUTimes>> PerCPUTimes() override {
    const std::string path = root_ + "/stat";
    std::ifstream in(path);
    if (!in) return std::unexpected(Errorf("open %s: cannot read", path));
    // The kernel counts in clock ticks; at 100 ticks per second, a field of 250 becomes 2.5
    // seconds.
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::vector<CPUTimes> out;
    std::string line;
    while (std::getline(in, line)) {
      // "cpuN user nice system idle iowait irq softirq steal ..."; the
      // line of the whole host ("cpu ") is not a processor's.
      if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] == ' ') continue;
      std::istringstream fields(line);
      std::string name;
      uint64_t v[8] = {};
      fields >> name;
      // All eight columns must be present, or the whole reading fails. Further columns on the line
      // are ignored.
      for (uint64_t& x : v) fields >> x;
      if (!fields) return std::unexpected(Errorf("cannot parse %s line %q", path, line));
      auto s = [&](int i) { return static_cast<double>(v[i]) / tick; };
      // The file lists nice before system, so System takes index 2 and Nice index 1.
      out.push_back({.User = s(0), .System = s(2), .Nice = s(1), .Idle = s(3), .Iowait = s(4), .IRQ = s(5),
                     .SoftIRQ = s(6), .Steal = s(7)});
    }
    // An empty list is reported as an error, so a successful result holds at least one processor.
    if (out.empty()) return std::unexpected(Errorf("no processor lines in %s", path));
    return out;
  }

  Result<VirtualMemory> Virtual() override {
    auto m = readFigures(root_ + "/meminfo");
    if (!m) return std::unexpected(m.error());
    VirtualMemory v;
    v.Total = figure(*m, "MemTotal") * 1024;
    v.Free = figure(*m, "MemFree") * 1024;
    v.Buffers = figure(*m, "Buffers") * 1024;
    // Reclaimable slab memory counts as cache, which moves it from used to available.
    v.Cached = (figure(*m, "Cached") + figure(*m, "SReclaimable")) * 1024;
    const uint64_t unused = v.Free + v.Buffers + v.Cached;
    // The figures are unsigned, so the comparison keeps Used at 0 where the subtraction would wrap
    // around.
    v.Used = v.Total > unused ? v.Total - unused : 0;
    return v;
  }

  Result<SwapMemory> SwapFigures() override {
    auto m = readFigures(root_ + "/meminfo");
    if (!m) return std::unexpected(m.error());
    // Both files are needed: without vmstat the call fails even when meminfo gave the sizes.
    auto vm = readFigures(root_ + "/vmstat");
    if (!vm) return std::unexpected(vm.error());
    SwapMemory s;
    s.Total = figure(*m, "SwapTotal") * 1024;
    s.Free = figure(*m, "SwapFree") * 1024;
    s.Used = s.Total > s.Free ? s.Total - s.Free : 0;
    // These two are page counts and, unlike the sizes above, are not scaled by 1024.
    s.Sin = figure(*vm, "pswpin");
    s.Sout = figure(*vm, "pswpout");
    return s;
  }

 private:
  std::string root_;
};

// Cuts off the fraction: 0.0625 seconds become 62.
uint64_t millis(double seconds) { return static_cast<uint64_t>(seconds * 1000); }

}  // namespace

std::shared_ptr<HostReader> NewProcReader(std::string procRoot) {
  return std::make_shared<procReader>(std::move(procRoot));
}

Result<std::vector<CPU>> System::GetCPU() {
  auto times = reader_->PerCPUTimes();
  if (!times) return std::unexpected(times.error());
  // One timestamp, taken after the read, is shared by all processors of this reading.
  const auto now = std::chrono::system_clock::now();
  std::vector<CPU> out;
  out.reserve(times->size());
  for (const CPUTimes& t : *times) {
    // Total is summed in seconds and converted once, so it can exceed the sum of the converted
    // fields. With User and Idle at 0.0625 each, they give 62 and 62 but Total is 125.
    out.push_back({.User = millis(t.User),
                   .Sys = millis(t.System),
                   .Nice = millis(t.Nice),
                   .Idle = millis(t.Idle),
                   .Wait = millis(t.Iowait),
                   .IRQ = millis(t.IRQ),
                   .SoftIRQ = millis(t.SoftIRQ),
                   .Steal = millis(t.Steal),
                   .Total = millis(t.User + t.System + t.Nice + t.Iowait + t.IRQ + t.SoftIRQ + t.Steal + t.Idle),
                   .Time = now});
  }
  return out;
}

Result<Memory> System::GetMemory() {
  auto v = reader_->Virtual();
  if (!v) return std::unexpected(v.error());
  Memory m;
  m.RAM = v->Total >> 20;
  m.Total = v->Total;
  // Used includes buffers and cache, while ActualUsed below leaves them out.
  m.Used = v->Total - v->Free;
  m.Free = v->Free;
  m.ActualUsed = v->Used;
  m.ActualFree = v->Free + v->Buffers + v->Cached;
  // A total under 1 MiB makes RAM 0; both percentages then stay 0 instead of being divided by
  // zero.
  if (m.RAM > 0) {
    // Both sides are cut to whole MiB before dividing: 4096 of 8192 gives 50.
    m.UsedPercent = static_cast<double>(v->Used >> 20) / static_cast<double>(m.RAM) * 100;
    m.FreePercent = static_cast<double>(m.ActualFree >> 20) / static_cast<double>(m.RAM) * 100;
  }
  return m;
}

Result<Swap> System::GetSwap() {
  auto s = reader_->SwapFigures();
  if (!s) return std::unexpected(s.error());
  return Swap{.Total = s->Total, .Used = s->Used, .Free = s->Free, .PageIn = s->Sin, .PageOut = s->Sout};
}

std::shared_ptr<System> NewWithReader(const Context& ctx, std::shared_ptr<HostReader> reader) {
  std::shared_ptr<util::LeakChecker> lc = util::NewLeakChecker();
  auto sys = std::make_shared<System>(std::move(reader), lc);
  std::thread([ctx, lc] {
    if (ctx.Done()) {
      (void)lc->Close();
      return;
    }
    std::this_thread::sleep_for(100ms);
  }).detach();
  return sys;
}

std::shared_ptr<System> New(const Context& ctx) { return NewWithReader(ctx, NewProcReader()); }

// Expects two readings of the same processor in time order, since the differences are unsigned.
// User going from 1000 to 1750 while Total goes from 10000 to 14000 gives 750 / 4000 = 0.1875.
CPUInterval ComputeCPUInterval(const CPU& earlier, const CPU& later) {
  const uint64_t d = later.Total - earlier.Total;
  if (d == 0) return {};
  const double total = static_cast<double>(d);
  auto share = [total](uint64_t a, uint64_t b) { return static_cast<double>(b - a) / total; };
  return {.User = share(earlier.User, later.User),
          .Sys = share(earlier.Sys, later.Sys),
          .Nice = share(earlier.Nice, later.Nice),
          .Idle = share(earlier.Idle, later.Idle),
          .Wait = share(earlier.Wait, later.Wait),
          .IRQ = share(earlier.IRQ, later.IRQ),
          .SoftIRQ = share(earlier.SoftIRQ, later.SoftIRQ),
          .Steal = share(earlier.Steal, later.Steal)};
}

// Each interval weighs the same, whatever time it covers: User shares of 0.5 and 0.25 average to
// 0.375.
CPUInterval MergeCPUIntervals(const std::vector<CPUInterval>& intervals) {
  CPUInterval sum;
  if (intervals.empty()) return sum;
  for (const CPUInterval& i : intervals) {
    sum.User += i.User;
    sum.Sys += i.Sys;
    sum.Nice += i.Nice;
    sum.Idle += i.Idle;
    sum.Wait += i.Wait;
    sum.IRQ += i.IRQ;
    sum.SoftIRQ += i.SoftIRQ;
    sum.Steal += i.Steal;
  }
  const double n = static_cast<double>(intervals.size());
  // The values are given by position, so their order must match the field order of CPUInterval.
  return {sum.User / n, sum.Sys / n, sum.Nice / n, sum.Idle / n, sum.Wait / n, sum.IRQ / n, sum.SoftIRQ / n,
          sum.Steal / n};
}

}  // namespace halyard::metrics::system
