#include "scrivel-driver/logger.h"

#include <unistd.h>

#include <cerrno>

namespace halyard::scriveldriver {

void Logger::Line(std::string_view message) {
  if (!enabled_) return;
  std::string line = "[halyard-scrivel] ";
  line += message;
  if (line.back() != '\n') line += '\n';
  // One write per line, so lines of the driver and its children never mix.
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace halyard::scriveldriver
