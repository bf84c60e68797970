// Starting a job's process on this host: the descriptor-3 channel owned by
// the job directory's owner, the child with its input written and its output
// copied into writers, the content process id it reports, and the kill of a
// launch that never reported one. The job manager and the native runners
// share these steps.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "job/session/key_channel.h"
#include "util/child_process.h"
#include "util/errors.h"
#include "util/io.h"
#include "util/value.h"

namespace halyard::job {

// How long output is still copied after the child has ended, for
// descendants that inherited its output streams.
inline constexpr std::chrono::seconds kOutputGrace{5};

// The descriptor-3 socket pair with the payload key written into it, the
// helper's end given to the owner of jobDir so that the helper can still
// use it after dropping to the job's account. Errors: "unable to create
// pipe: %s", "unable to determine ownership of job directory %s: %s",
// "unable to chown pipe: %s". The caller closes both ends.
[[nodiscard]] Result<session::KeyChannel> NewPidChannel(std::string_view key, const std::string& jobDir);

struct LocalCommand {
  // Program, arguments, the whole environment, working directory and
  // credentials; the parent-death signal SIGKILL is added.
  util::Command cmd;
  std::string stdinText;
  // Each line of output goes here as written; null discards.
  std::shared_ptr<io::Writer> stdout;
  std::shared_ptr<io::Writer> stderr;
  // Becomes the child's descriptor 3 when not negative; the caller keeps it.
  int fd3 = -1;
};

// A started child. Its input is fed and its output copied by a task of its
// own until the child and everything holding its output streams are gone.
class LocalProcess {
 public:
  ~LocalProcess();
  pid_t Pid() const { return pid_; }
  // Waits for the child to end and its output to be drained (at most
  // kOutputGrace longer): Ok for status 0, else util's ExitError. Only the first call waits; later ones return
  // the same result.
  [[nodiscard]] Status Wait();
  // Sends sig to the child; "os: process already finished" once it has
  // been waited for.
  [[nodiscard]] Status Signal(int sig);

 private:
  friend Result<std::unique_ptr<LocalProcess>> StartLocalProcess(LocalCommand c);
  LocalProcess() = default;

  pid_t pid_ = -1;
  std::thread copier_;
  std::future<void> copierDone_;
  int stopW_ = -1;
  std::mutex m_;
  bool reaped_ = false;
  std::once_flag waited_;
  Status result_;
};

// Starts c through util::Spawn. The start's error is returned as it is.
[[nodiscard]] Result<std::unique_ptr<LocalProcess>> StartLocalProcess(LocalCommand c);

// Waits up to limit for the 8-byte content process id on serverEnd. A
// writer in a process namespace below ours reports the id its namespace
// gives; the id returned is ours (0 when that process has already gone),
// found among the writer's children. With started, the process the job was
// started as, such a writer counts only inside the job's own namespace (that
// of the first process at or below started in a namespace not ours); else
// 0. A read failure is "Unable to obtain session child process identifier:
// %s"; nothing in time is "The session child process identifier did not
// arrive".
[[nodiscard]] Result<int64_t> AwaitContentPid(int serverEnd, Duration limit, int64_t started = 0);

// The end of a launch that cannot go on: logs "Terminating incompletely
// launched process: %s" with why at error level through logError, kills the
// process, and logs "Process termination erred: %s" when the kill fails for
// a reason other than the process having finished. logError takes a
// format and its one argument.
void TerminateIncompleteLaunch(LocalProcess& process, const Error& why,
                               const std::function<void(std::string_view format, const Error& arg)>& logError);

}  // namespace halyard::job
