// Running a short child to completion while its output is collected: a text
// buffer safe for concurrent writers, and one loop that feeds the child's
// input, reads both output streams in the order they arrive and enforces a
// time limit.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/child_process.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::util {

// A text buffer guarded by its own lock.
class SyncBuffer {
 public:
  void Append(std::string_view p) {
    std::lock_guard lock(m_);
    text_.append(p);
  }
  std::string String() const {
    std::lock_guard lock(m_);
    return text_;
  }

 private:
  mutable std::mutex m_;
  std::string text_;
};

// Where a captured child's output goes; any buffer may be null. Standard
// output goes to stdout_buf and combined, standard error to stderr_buf and
// combined, in the order read.
struct CaptureBuffers {
  SyncBuffer* stdout_buf = nullptr;
  SyncBuffer* stderr_buf = nullptr;
  SyncBuffer* combined = nullptr;
};

// The ends of a child's standard input: fds[0] to write, fds[1] for the
// child, both close-on-exec. A socket pair rather than a pipe, so that
// WriteChildInput to a child that has exited fails with EPIPE instead of
// raising SIGPIPE, which kills a program that does not ignore it.
[[nodiscard]] Status NewChildInput(int (&fds)[2]);
// One write of data to the writing end that never waits and never raises
// SIGPIPE; the result and errno are those of send(2).
ssize_t WriteChildInput(int fd, std::string_view data);

// The time limit of RunCaptured passed and the child was killed.
extern const Error ErrTimeLimit;

// Starts cmd through Spawn with stdin (nullopt: /dev/null) on its standard
// input, collects its output into bufs and waits for it: Ok for exit status
// 0, the start failure, the ExitError, or, when time_limit is above zero and
// passes first, ErrTimeLimit after the child was killed with SIGKILL (its
// whole process group when it leads one: CmdOwnProcessGroup). A
// child that exits without reading all of stdin_text raises no SIGPIPE in
// the caller: the rest is dropped and its exit decides the result.
[[nodiscard]] Status RunCaptured(const Command& cmd, const std::optional<std::string>& stdin_text,
                                 const CaptureBuffers& bufs, Duration time_limit);

}  // namespace halyard::util
