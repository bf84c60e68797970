/*
 * Reads CPU, memory, descriptor, limit and network figures of a process from the text files under
 * /proc and reports them in two ways. ProcessCollector remembers the last measurement, so each
 * Collect can also tell the CPU share used since the one before; it takes no lock, so calls on one
 * collector must not overlap. The metrics collector keeps only the pid and reads everything afresh
 * at each scrape. Both rest on ReadProcStat, which turns clock ticks into seconds and pages into
 * bytes.
 */
#include "session/process_metrics.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "util/file_info.h"
#include "util/fmt.h"
#include "util/json.h"

namespace halyard::session {

namespace {

Result<std::string> readProc(const std::string& path) {
  std::ifstream in(path);
  // A stream that fails to open is not bound to set errno, hence the fallback to ENOENT.
  if (!in) return Unexpected(util::NewPathError("open", path, errno != 0 ? errno : ENOENT));
  std::stringstream ss;
  // An empty file sets the fail bit on ss, but str() still gives an empty string, so the result is
  // a success without text.
  ss << in.rdbuf();
  return ss.str();
}

double bootTime() {
  // The lambda runs at the first call only; its result, 0 included, is kept for the life of the
  // program.
  static const double boot = [] {
    auto text = readProc("/proc/stat");
    if (!text) return 0.0;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("btime ")) return std::stod(line.substr(6));
    }
    return 0.0;
  }();
  return boot;
}

// "Max open files" and "Max address space" soft limits; +Inf for unlimited.
std::pair<double, double> readLimits(pid_t pid) {
  // A file that can't be read, or a line that is absent, leaves its limit at 0.
  double files = 0, space = 0;
  auto text = readProc(Sprintf("/proc/%d/limits", pid));
  if (!text) return {files, space};
  std::istringstream in(*text);
  std::string line;
  // The kernel pads the limit's name to a fixed width, so values start at column 26 and the first
  // word there is the soft limit: "1024 524288 files" gives 1024.
  auto soft = [](const std::string& l, size_t at) {
    std::istringstream f(l.substr(at));
    std::string v;
    f >> v;
    return v == "unlimited" ? std::numeric_limits<double>::infinity() : std::stod(v);
  };
  while (std::getline(in, line)) {
    if (line.starts_with("Max open files")) files = soft(line, 26);
    if (line.starts_with("Max address space")) space = soft(line, 26);
  }
  return {files, space};
}

int openFds(pid_t pid) {
  DIR* d = ::opendir(Sprintf("/proc/%d/fd", pid).c_str());
  if (d == nullptr) return 0;
  int n = 0;
  while (struct dirent* e = ::readdir(d)) {
    // Descriptors appear as numbers, so the dot test drops just "." and "..".
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// The IP octets of the process's network namespace.
std::pair<double, double> netOctets(pid_t pid) {
  auto text = readProc(Sprintf("/proc/%d/net/netstat", pid));
  if (!text) return {0, 0};
  std::istringstream in(*text);
  std::string names, values;
  // The file comes in pairs of lines, names and then values, so reading two at a time keeps them
  // matched.
  while (std::getline(in, names) && std::getline(in, values)) {
    if (!names.starts_with("IpExt:")) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    double rx = 0, tx = 0;
    // Both lines are walked in step, each value belonging to the name at the same position:
    // "IpExt: InNoRoutes InOctets" over "IpExt: 0 500" gives rx 500. The leading labels pair with
    // each other and match neither name.
    while (n >> name && v >> value) {
      if (name == "InOctets") rx = std::stod(value);
      if (name == "OutOctets") tx = std::stod(value);
    }
    return {rx, tx};
  }
  return {0, 0};
}

class childProcessCollector final : public prom::Collector {
 public:
  explicit childProcessCollector(pid_t pid) : pid_(pid) {}
  // Keep these names in step with the families that Collect adds.
  std::vector<std::string> Names() const override {
    return {"child_process_cpu_seconds_total", "child_process_open_fds", "child_process_max_fds",
            "child_process_virtual_memory_bytes", "child_process_virtual_memory_max_bytes",
            "child_process_resident_memory_bytes", "child_process_start_time_seconds",
            "child_process_network_receive_bytes_total", "child_process_network_transmit_bytes_total"};
  }
  void Collect(std::vector<prom::Family>& out) const override {
    auto st = ReadProcStat(pid_);
    if (!st) return;  // the child is gone: nothing to report
    // These helpers report failure as zeros, so a child that ends after the stat read still yields
    // every family.
    auto [maxFds, maxSpace] = readLimits(pid_);
    auto [rx, tx] = netOctets(pid_);
    auto add = [&](const char* name, const char* help, prom::MetricType type, double v) {
      out.push_back(prom::Family{name, help, type, {prom::Sample{{}, v}}});
    };
    using prom::MetricType;
    // I/O wait is left out here, while ProcessCollector::Collect counts it in its total.
    add("child_process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::kCounter,
        st->userSeconds + st->systemSeconds);
    add("child_process_open_fds", "Number of open file descriptors.", MetricType::kGauge, openFds(pid_));
    add("child_process_max_fds", "Maximum number of open file descriptors.", MetricType::kGauge, maxFds);
    add("child_process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::kGauge,
        static_cast<double>(st->virtualBytes));
    add("child_process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.",
        MetricType::kGauge, maxSpace);
    add("child_process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::kGauge,
        static_cast<double>(st->residentBytes));
    add("child_process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
        MetricType::kGauge, st->startTimeSeconds);
    add("child_process_network_receive_bytes_total", "Number of bytes received by the process over the network.",
        MetricType::kCounter, rx);
    add("child_process_network_transmit_bytes_total", "Number of bytes sent by the process over the network.",
        MetricType::kCounter, tx);
  }

 private:
  pid_t pid_;
};

}  // namespace

std::string MetricsDTO::JSON() const {
  return Sprintf(
      "{\"child_process_pid\":%d,\"child_process_start_time_seconds\":%d,"
      "\"child_process_measurement_time_seconds\":%d,\"child_process_idle_expiry_time_seconds\":%d,"
      "\"child_process_cpu_seconds_total\":%s,\"child_process_cpu_recent_fraction_used\":%s,"
      "\"child_process_resident_memory_bytes\":%d}",
      Pid, StartTimeSeconds, MeasurementTimeSeconds, IdleExpiryTimeSeconds, util::FormatJSONFloat(CPUTotalSeconds),
      util::FormatJSONFloat(CPURecentFractionUsed), ResidentMemoryBytes);
}

std::string MetricsDTO::String() const {
  return Sprintf(
      "{Pid:%d StartTimeSeconds:%d MeasurementTimeSeconds:%d IdleExpiryTimeSeconds:%d CPUTotalSeconds:%v "
      "CPURecentFractionUsed:%v ResidentMemoryBytes:%d}",
      Pid, StartTimeSeconds, MeasurementTimeSeconds, IdleExpiryTimeSeconds, CPUTotalSeconds, CPURecentFractionUsed,
      ResidentMemoryBytes);
}

Result<ProcStat> ReadProcStat(pid_t pid) {
  HY_TRY_ASSIGN(std::string text, readProc(Sprintf("/proc/%d/stat", pid)));
  // The command name may hold spaces and parentheses: fields start after the last ")".
  size_t close = text.rfind(')');
  if (close == std::string::npos) return Unexpected(Errorf("unexpected format of /proc/%d/stat", pid));
  // Skips the parenthesis and the space after it, so the first word read is the state.
  std::istringstream in(text.substr(close + 2));
  std::vector<std::string> f;
  std::string field;
  while (in >> field) f.push_back(field);
  // f[0] is field 3 (state) of proc(5).
  auto at = [&](int procField) -> double {
    // Field 14, the user time, is thus f[11]. A field past the end reads as 0.
    size_t i = static_cast<size_t>(procField - 3);
    return i < f.size() ? std::stod(f[i]) : 0.0;
  };
  // 22 words reach up to field 24, the resident pages; field 42 may still be absent and then
  // counts as 0.
  if (f.size() < 22) return Unexpected(Errorf("unexpected format of /proc/%d/stat", pid));
  static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  static const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  ProcStat s;
  s.userSeconds = at(14) / ticks;
  s.systemSeconds = at(15) / ticks;
  s.ioWaitSeconds = at(42) / ticks;
  // Field 22 counts ticks since boot, so adding the boot time gives seconds since the epoch.
  s.startTimeSeconds = bootTime() + at(22) / ticks;
  s.virtualBytes = static_cast<uint64_t>(at(23));
  // Field 24 is in pages, unlike field 23, which is already in bytes: 1000 pages of 4096 give
  // 4096000.
  s.residentBytes = static_cast<uint64_t>(at(24) * page);
  return s;
}

Result<ProcessCollector> ProcessCollector::New(pid_t pid) {
  // Signal 0 delivers nothing and only tests for existence. Other errors, such as EPERM, mean the
  // process is there.
  if (::kill(pid, 0) != 0 && errno == ESRCH) {
    return Unexpected(Errorf("Unable to construct process collector: %w", errors::New("process does not exist")));
  }
  auto st = ReadProcStat(pid);
  if (!st) return Unexpected(Errorf("Unable to obtain process creation time: %w", st.error()));
  ProcessCollector c;
  c.pid_ = pid;
  c.startTime_ = static_cast<int64_t>(st->startTimeSeconds);
  return c;
}

Result<MetricsDTO> ProcessCollector::Collect() {
  auto now = std::chrono::system_clock::now();
  auto st = ReadProcStat(pid_);
  // Returning before the state changes lets the next successful call measure from the last good
  // one.
  if (!st) return Unexpected(Errorf("Unable to measure process timing: %w", st.error()));
  double total = st->userSeconds + st->systemSeconds + st->ioWaitSeconds;
  double delta = collected_ ? total - lastCPUTotalSeconds_ : total;
  // Before the first measurement the elapsed time is the largest duration.
  double elapsed = collected_ ? std::chrono::duration<double>(now - lastCollectionTime_).count()
                              : static_cast<double>(std::numeric_limits<int64_t>::max()) / 1e9;
  // A total going from 10 to 12 seconds within 4 gives 0.5, and several busy threads can exceed 1.
  // A first call with 10 seconds gives about 1e-9. The wall clock may be set back, and a negative
  // span then gives 0.
  double fraction = elapsed >= 0 ? delta / elapsed : 0;
  lastCollectionTime_ = now;
  lastCPUTotalSeconds_ = total;
  collected_ = true;
  MetricsDTO m;
  m.Pid = pid_;
  m.StartTimeSeconds = startTime_;
  m.MeasurementTimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  m.CPUTotalSeconds = total;
  m.CPURecentFractionUsed = fraction;
  m.ResidentMemoryBytes = st->residentBytes;
  return m;
}

std::shared_ptr<prom::Collector> NewChildProcessCollector(pid_t pid) { return std::make_shared<childProcessCollector>(pid); }

}  // namespace halyard::session
