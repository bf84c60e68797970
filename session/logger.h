// The two loggers of the in-session helper: whole lines behind a UTC
// timestamp and "[halyard-session]", each written with one call under the
// logger's lock so that lines of different tasks never mix.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "util/fmt.h"
#include "util/io.h"

namespace halyard::session {

// The current UTC time as "YYYY/MM/DD hh:mm:ss.nnnnnnnnn".
std::string Timestamp();

class SessionLogger {
 public:
  SessionLogger(std::shared_ptr<io::Writer> output, bool enabled) : output_(std::move(output)), enabled_(enabled) {}

  // Writes "TIME [halyard-session] MESSAGE\n" when enabled; formats nothing
  // when disabled.
  template <class... Args>
  void Printf(std::string_view format, const Args&... args) {
    if (!enabled_.load()) return;
    write(Sprintf(format, args...));
  }
  void SetEnabled(bool enabled) { enabled_.store(enabled); }
  bool Enabled() const { return enabled_.load(); }
  void SetOutput(std::shared_ptr<io::Writer> output);

 private:
  void write(const std::string& message);

  std::mutex mutex_;
  std::shared_ptr<io::Writer> output_;
  std::atomic<bool> enabled_;
};

// A writer on a file descriptor that the caller keeps open.
std::shared_ptr<io::Writer> FdWriter(int fd);
// Writes every piece to each writer in turn, all of them even when one
// fails; the first failure is reported.
std::shared_ptr<io::Writer> TeeWriter(std::shared_ptr<io::Writer> a, std::shared_ptr<io::Writer> b);

}  // namespace halyard::session
