// Following a job the launcher accepted to its end: two waits on its status
// stream, its output stream traced meanwhile by a task of its own, a final
// fetch that decides the result, and the exit code the server records.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "launcher/client.h"
#include "launcher/context.h"
#include "launcher/job.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::zqlog {
class Logger;
}

namespace halyard::launcher {

struct JobOutput {
  std::string Output;
  // "stdout", "stderr" or "mixed".
  std::string OutputType;
};

// "nonzero exit status: %d".
class ExitCodeError final : public ErrorDetail {
 public:
  explicit ExitCodeError(int64_t code) : Code(code) {}
  std::string Message() const override;
  int64_t Code;
};

// "status error: (STATUS)" with the status in lower case, then " MESSAGE".
class StatusError final : public ErrorDetail {
 public:
  StatusError(JobStatus status, std::string message) : Status(std::move(status)), StatusMessage(std::move(message)) {}
  std::string Message() const override;
  JobStatus Status;
  std::string StatusMessage;
};
halyard::Error NewStatusError(const JobStatusObject& event);

// Whether a status message is one of the cluster's unrecoverable events
// (five RE2 patterns, searched anywhere).
bool IsUnrecoverableErrorStatusMessage(std::string_view message);

// What ends a wait: done, not done, or a StatusError for an unrecoverable
// event when errOnUnrecoverableStatus.
class StatusChecker {
 public:
  explicit StatusChecker(bool errOnUnrecoverableStatus) : errOnUnrecoverableStatus_(errOnUnrecoverableStatus) {}
  [[nodiscard]] Result<bool> CheckNotPending(const JobStatusObject& event) const;
  [[nodiscard]] Result<bool> CheckDone(const JobStatusObject& event) const;

 private:
  bool errOnUnrecoverableStatus_;
};
StatusChecker NewDefaultStatusChecker(const Config& cfg);

// The receiver of a job's output; only the output task calls it.
class JobOutputTracer {
 public:
  virtual ~JobOutputTracer() = default;
  virtual void Close() = 0;
  virtual void Trace(const JobOutput& output) = 0;
};
using TraceFunc = std::function<void(const JobOutput&)>;
// Passes every piece unchanged.
std::shared_ptr<JobOutputTracer> NewJobOutputTracer(TraceFunc fn);
// Passes whole lines, each with its piece's type; Close passes the unfinished
// last lines (stdout, stderr, mixed). Types other than the three keep their
// type for whole lines, and their rest joins the stderr fragment.
std::shared_ptr<JobOutputTracer> NewLineJobOutputTracer(TraceFunc fn);

// The grace the output task gets once the waiting has ended; tests shorten it.
extern Duration outputWaitTimeout;

using StatusTest = std::function<Result<bool>(const JobStatusObject&)>;
// Reads the status stream under ctx until test answers done (Ok), fails, or
// the stream ends (io::ErrEOF); cancellation returns ctx's own error at once.
[[nodiscard]] Status WaitForStatus(const halyard::Context& ctx, const Config& cfg, Client& client,
                                   const std::string& jobId, const StatusTest& test);
// Reads the output stream under ctx into fn until it ends.
[[nodiscard]] Status TraceOutput(const halyard::Context& ctx, const Config& cfg, Client& client,
                                 const std::string& jobId, const TraceFunc& fn);

// Follows the job to its end: no error for exit code 0, an ExitCodeError, a
// StatusError, or a wait failure joined with the final status. A job still
// running when the job context ended (cancelled or past its deadline) is
// killed before the result is returned, so nothing runs on unwatched.
[[nodiscard]] Status TraceAndWaitToFinishWithContext(const halyard::Context& jobCtx, const Config& cfg, Client& client,
                                                     const std::string& jobId, JobOutputTracer& tracer);
[[nodiscard]] Status TraceAndWaitToFinish(const Config& cfg, Client& client, const std::string& jobId,
                                          JobOutputTracer& tracer);

// 0 for success, an ExitCodeError's code, 137 for "Killed", 258 for a
// cancellation, 256 otherwise; the flag is always set.
std::pair<int, bool> GetExitCode(const Status& result);

// CreateJob, then TraceAndWaitToFinish of the accepted job.
[[nodiscard]] Status RunAndTraceJob(std::shared_ptr<zqlog::Logger> logger, const Config& cfg, Client& client,
                                    const Job& job, const std::string& sharedGroup, JobOutputTracer& tracer);

}  // namespace halyard::launcher
