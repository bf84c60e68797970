// Closes a file descriptor on every way out of a scope, for file and socket
// code (the dialer's callers among them).
#pragma once

#include <unistd.h>

namespace halyard::util {

class FdCloser {
 public:
  // A negative fd is never closed.
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Hands the descriptor over without closing it.
  [[nodiscard]] int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and returns close(2)'s result, for callers that report it.
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace halyard::util
