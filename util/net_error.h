// A failed network operation that keeps its system error, so that callers
// can tell refused, reset and timed-out connections from final failures.
#pragma once

#include <string>
#include <utility>

#include "util/errors.h"
#include "util/file_info.h"

namespace halyard::util {

// "dial tcp 127.0.0.1:80: connect: connection refused", or
// "read tcp 127.0.0.1:80: i/o timeout".
class netOpError final : public ErrorDetail {
 public:
  netOpError(std::string op, std::string addr, std::string call, int err, bool timeout)
      : op_(std::move(op)), addr_(std::move(addr)), call_(std::move(call)), errno_(err), timeout_(timeout) {}
  std::string Message() const override {
    std::string m = op_ + " tcp " + addr_ + ": ";
    if (timeout_) return m + "i/o timeout";
    if (!call_.empty()) m += call_ + ": ";
    return m + ErrnoText(errno_);
  }
  int Errno() const { return errno_; }
  bool Timeout() const { return timeout_; }

 private:
  std::string op_, addr_, call_;
  int errno_;
  bool timeout_;
};

}  // namespace halyard::util
