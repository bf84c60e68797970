// Repeats a system call while a signal interrupts it.
#pragma once

#include <cerrno>

namespace halyard::util::internal {

template <class F>
auto RetryEintr(F&& call) {
  decltype(call()) rc;
  do {
    rc = call();
  } while (rc == -1 && errno == EINTR);
  return rc;
}

}  // namespace halyard::util::internal
