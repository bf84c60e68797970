// The driver's two loggers: whole lines on standard error behind
// "[halyard-scrivel] ", without date or time, since the job machinery
// stamps the lines it captures.
#pragma once

#include <string>
#include <string_view>

#include "util/fmt.h"

namespace halyard::scriveldriver {

class Logger {
 public:
  explicit Logger(int fd, bool enabled = true) : fd_(fd), enabled_(enabled) {}

  // Writes "[halyard-scrivel] MESSAGE\n" when enabled; formats nothing
  // otherwise.
  template <class... Args>
  void Printf(std::string_view format, const Args&... args) {
    if (!enabled_) return;
    Line(Sprintf(format, args...));
  }
  // Writes one message as it stands.
  void Line(std::string_view message);
  void SetEnabled(bool enabled) { enabled_ = enabled; }

 private:
  int fd_;
  bool enabled_;
};

}  // namespace halyard::scriveldriver
