// Closes a file descriptor on every way out of a scope, for util's file and
// socket code.
#pragma once

#include <unistd.h>

namespace halyard::util::internal {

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
  // Closes now and returns close(2)'s result, for callers that report it.
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace halyard::util::internal
