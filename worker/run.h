// Turning one app spec into one content process for one worker, and
// waiting until that process answers HTTP.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "instrumentation/appmetrics/appmetrics.h"
#include "job/jogger/jogger.h"
#include "readiness/readiness.h"
#include "util/channel.h"
#include "util/context.h"
#include "worker/process.h"
#include "worker/worker.h"

namespace halyard::worker {

// A worker is tried soon after it starts, at pauses growing from 2 ms to
// 20 ms, so that a process that is up in a fraction of a second is reached
// within about 20 ms of listening; after 5 s, every 250 ms.
inline constexpr readiness::RetryPauses connectPauses{Duration(std::chrono::milliseconds(2)),
                                                      Duration(std::chrono::milliseconds(20)),
                                                      Duration(std::chrono::seconds(5)),
                                                      Duration(std::chrono::milliseconds(250))};
inline constexpr Duration connectTimeout{std::chrono::seconds(1)};

struct exitStatus {
  int code = 0;
  std::optional<Error> err;
};

struct connResult {
  std::string host;
  int port = 0;
  std::optional<Error> err;
};

struct jobInfo {
  JobKey key;
  JobSecret secret;
};

struct RunResult {
  SignalChannel CloseChannel;
  // Written once, before CloseChannel is closed.
  std::shared_ptr<exitStatus> ExitStatus;
  std::shared_ptr<util::Channel<connResult>> connChannel;
  std::function<Status()> StopFunc;
  std::function<Status()> KillFunc;
  int ProcID = 0;
  jobInfo job;
  std::string defaultErrorDescription;

  // Host and port once the process answers, or the start's failure.
  [[nodiscard]] Result<std::pair<std::string, int>> Wait();
};

// Launches the process and starts its exit watch and connection wait;
// never waits for the process to listen.
[[nodiscard]] Result<RunResult> Run(const Context& ctx, std::shared_ptr<job::jogger::Logger> jobLogger,
                                    std::shared_ptr<ProcessCreator> processCreator, const AppSpec& appSpec,
                                    const std::string& sharedSecret, const WorkerId& workerId,
                                    std::shared_ptr<Worker> wrk);

// "exited normally with code 0", "exited unexpectedly with code 139, signal
// 11 (SIGSEGV)", ...
std::string messageForExitCode(int exitCode);

}  // namespace halyard::worker
