#include "util/stdlog.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

namespace halyard::util::stdlog {
namespace {

std::atomic<int> outputFd{STDERR_FILENO};

std::mutex& writeMutex() {
  static std::mutex mu;
  return mu;
}

void writeLine(std::string_view line) {
  std::lock_guard lock(writeMutex());
  const int fd = outputFd.load();
  // One write carries the line; the loop only finishes a write that a
  // signal or a full pipe cut short.
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string Stamp(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void Println(std::string_view text) { writeLine(Stamp(text)); }

void Fatal(std::string_view text) {
  writeLine(Stamp(text));
  ::_exit(1);
}

int SetOutputFd(int fd) { return outputFd.exchange(fd); }

}  // namespace halyard::util::stdlog
