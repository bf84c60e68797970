/*
 * Reads the kernel's /proc files anew on each Collect and appends one family with a single
 * unlabelled sample for each figure it obtains. The collector has no fields, so concurrent scrapes
 * share nothing. Names lists all the figures, even those a scrape leaves out, which keeps the
 * registry's duplicate check independent of what could be read.
 */
#include "prom/process_collector.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace halyard::prom {
namespace {

// Names and Collect both take the metric name from these constants, so the two cannot drift apart.
struct figure {
  const char* name;
  const char* help;
  MetricType type;
};

constexpr figure kCPU{"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                      MetricType::kCounter};
constexpr figure kOpenFDs{"process_open_fds", "Number of open file descriptors.", MetricType::kGauge};
constexpr figure kMaxFDs{"process_max_fds", "Maximum number of open file descriptors.", MetricType::kGauge};
constexpr figure kVirtual{"process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::kGauge};
constexpr figure kVirtualMax{"process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.",
                             MetricType::kGauge};
constexpr figure kResident{"process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::kGauge};
constexpr figure kStart{"process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                        MetricType::kGauge};

void add(std::vector<Family>& out, const figure& f, double v) {
  out.push_back(Family{f.name, f.help, f.type, {Sample{{}, v}}});
}

// Boot time in seconds since the epoch, from the word after "btime" in /proc/stat; 0 when there is
// no such word.
double bootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  double v = 0;
  while (in >> key) {
    if (key == "btime") {
      in >> v;
      return v;
    }
  }
  return 0;
}

// The soft limit of a /proc/self/limits row; +Inf for "unlimited".
bool limit(const std::string& row, double& out) {
  std::ifstream in("/proc/self/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(row)) continue;
    // The row's name holds blanks itself, so it is cut off before splitting. From "Max open files
    // 1024 4096 files" the first word left is 1024, the soft limit.
    std::istringstream rest(line.substr(row.size()));
    std::string soft;
    rest >> soft;
    out = soft == "unlimited" ? std::numeric_limits<double>::infinity() : std::stod(soft);
    return true;
  }
  return false;
}

class processCollector final : public Collector {
 public:
  std::vector<std::string> Names() const override {
    return {kCPU.name, kOpenFDs.name, kMaxFDs.name, kVirtual.name, kVirtualMax.name, kResident.name, kStart.name};
  }

  void Collect(std::vector<Family>& out) const override {
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command, which may hold blanks and brackets.
    const size_t close = stat.rfind(')');
    if (close != std::string::npos) {
      // Skips the bracket and the blank after it. For "42 (a) b) S 1" the last bracket counts, and
      // the words start at "S".
      std::istringstream fields(stat.substr(close + 2));
      std::vector<std::string> f;
      for (std::string x; fields >> x;) f.push_back(x);
      // Field 3 (state) is f[0]; utime 14, stime 15, starttime 22, vsize 23, rss 24.
      if (f.size() > 21) {
        // The index is the field number less 3, and times are in clock ticks: 250 user and 50
        // system ticks at 100 per second give 3 seconds.
        add(out, kCPU, (std::stod(f[11]) + std::stod(f[12])) / tick);
        // The start is counted in ticks since boot, hence the boot time is added: 1000 + 500 / 100
        // = 1005.
        add(out, kStart, bootTime() + std::stod(f[19]) / tick);
        add(out, kVirtual, std::stod(f[20]));
        // The resident size is in pages: 300 pages of 4096 bytes are 1228800 bytes.
        add(out, kResident, std::stod(f[21]) * static_cast<double>(::sysconf(_SC_PAGESIZE)));
      }
    }
    if (DIR* d = ::opendir("/proc/self/fd")) {
      double n = 0;
      while (const dirent* e = ::readdir(d)) {
        // Leaves out "." and "..", which readdir returns along with the numbered descriptors.
        if (e->d_name[0] != '.') n++;
      }
      ::closedir(d);
      add(out, kOpenFDs, n - 1);  // less the descriptor of the listing itself
    }
    double v = 0;
    // v is written only when the row is found, so a missing row adds no family instead of a zero.
    if (limit("Max open files", v)) add(out, kMaxFDs, v);
    if (limit("Max address space", v)) add(out, kVirtualMax, v);
  }
};

}  // namespace

std::shared_ptr<Collector> NewProcessCollector() { return std::make_shared<processCollector>(); }

}  // namespace halyard::prom
