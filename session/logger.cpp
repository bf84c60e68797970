/*
 * Builds timestamped log lines and provides the writers they go to. SessionLogger completes the
 * line first and then hands it over in a single Write under its mutex, which also guards replacing
 * the output. The writers can be nested, as a tee takes any two of them.
 */
#include "session/logger.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "util/file_info.h"

namespace halyard::session {

std::string Timestamp() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  ::gmtime_r(&ts.tv_sec, &tm);
  char buf[48];
  // struct tm counts years from 1900 and months from 0. The fraction is padded to nine digits: 42
  // ns prints as ".000000042".
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d.%09ld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(ts.tv_nsec));
  return buf;
}

void SessionLogger::SetOutput(std::shared_ptr<io::Writer> output) {
  std::lock_guard lock(mutex_);
  output_ = std::move(output);
}

void SessionLogger::write(const std::string& message) {
  std::string line = Timestamp() + " [halyard-session] " + message + "\n";
  // The lock covers only the output; a failed write is dropped, so logging never fails its caller.
  std::lock_guard lock(mutex_);
  (void)output_->Write(line);
}

namespace {

class fdWriter final : public io::Writer {
 public:
  explicit fdWriter(int fd) : fd_(fd) {}
  io::IOResult Write(std::string_view p) override {
    size_t done = 0;
    while (done < p.size()) {
      ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {done, util::NewPathError("write", "fd/" + std::to_string(fd_), errno)};
      // The kernel may take only part of the data; the loop goes on from there.
      done += static_cast<size_t>(n);
    }
    return {done, std::nullopt};
  }

 private:
  int fd_;
};

class teeWriter final : public io::Writer {
 public:
  teeWriter(std::shared_ptr<io::Writer> a, std::shared_ptr<io::Writer> b) : a_(std::move(a)), b_(std::move(b)) {}
  io::IOResult Write(std::string_view p) override {
    // A closed helper output must not cost the job file its copy.
    io::IOResult ra = a_->Write(p);
    io::IOResult rb = b_->Write(p);
    // Checked only after both writes, so a's error wins when both fail.
    if (!ra) return ra;
    return rb;
  }

 private:
  std::shared_ptr<io::Writer> a_;
  std::shared_ptr<io::Writer> b_;
};

}  // namespace

std::shared_ptr<io::Writer> FdWriter(int fd) { return std::make_shared<fdWriter>(fd); }

std::shared_ptr<io::Writer> TeeWriter(std::shared_ptr<io::Writer> a, std::shared_ptr<io::Writer> b) {
  return std::make_shared<teeWriter>(std::move(a), std::move(b));
}

}  // namespace halyard::session
