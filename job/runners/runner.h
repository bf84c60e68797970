// The runners' shared surface: one launcher job description started on the
// deployment's back end, recorded as a job row, and seen by its caller as a
// Process until it ends. Content workers, render and report runners obtain
// their runner from the runner context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "job/hostport/hostport.h"
#include "job/jobtag/jobtag.h"
#include "job/jogger/jogger.h"
#include "jobopt/jobopt.h"
#include "launcher/job.h"
#include "store/job_record.h"
#include "store/storetypes/ids.h"
#include "util/channel.h"
#include "util/context.h"
#include "util/errors.h"

namespace halyard {
namespace config {
class Configuration;
}
namespace store {
class Store;
}
namespace util::crypt {
class CA;
}
namespace auth::passcache {
class PassGetter;
}
namespace zqlog {
class DebugLogger;
}
}  // namespace halyard

namespace halyard::job::runners {

using TimePoint = std::chrono::system_clock::time_point;

// A started job as its caller sees it. The runner's waiting task is the only
// writer of the outcome; Done is closed once it is final.
class Process {
 public:
  Process(int64_t jobId, int processId, std::string remoteId, TimePoint startTime, std::function<Status()> stop,
          std::function<Status()> kill);

  const int64_t JobId;
  // The content process as the in-session helper reported it; 0 for none.
  const int ProcessId;
  const std::string RemoteId;
  const TimePoint StartTime;
  // Closed, never written, when the job has ended.
  const std::shared_ptr<util::Channel<bool>> Done;

  // The outcome; before Done closes: no error, 0 and the zero time.
  std::optional<halyard::Error> Error() const;
  int ExitCode() const;
  TimePoint EndTime() const;
  // Blocks until Done closes; false when timeout passes first.
  bool WaitDone(std::optional<Duration> timeout = std::nullopt) const;

  // The back end's gentle and hard stop; callable at any time, also after
  // the end (the back end's answer is returned).
  [[nodiscard]] Status Stop() const { return stop_(); }
  [[nodiscard]] Status Kill() const { return kill_(); }

  // Sets the outcome once, runs release, then closes Done.
  void finish(std::optional<halyard::Error> err, int exitCode, TimePoint endTime,
              const std::function<void()>& release = {});

 private:
  mutable std::mutex mu_;
  std::optional<halyard::Error> err_;
  int exitCode_ = 0;
  TimePoint endTime_{};
  const std::function<Status()> stop_;
  const std::function<Status()> kill_;
};

// What one job start names.
struct JobIdentity {
  int64_t AppId = 0;
  std::string AppGuid;
  store::storetypes::BundleId BundleId;
  store::storetypes::VariantId VariantId;
  std::string SharedGroup;
  store::storetypes::JobKey JobKey;
  jobtag::Tag Tag;
};

class SynchronousProcessRunner {
 public:
  virtual ~SynchronousProcessRunner() = default;
  // Starts the job and blocks until it has ended. A failed start is a
  // PrestartError with code -1, a failed job a ProcessResultError with the
  // job's exit code. sessionHostPorter may be null.
  [[nodiscard]] virtual Status Run(std::shared_ptr<jogger::Logger> logger,
                                   std::shared_ptr<hostport::HostPorter> sessionHostPorter, const JobIdentity& id,
                                   const launcher::Job& job) = 0;
};

class AsynchronousProcessRunner {
 public:
  virtual ~AsynchronousProcessRunner() = default;
  // StartWithContext with a fresh background context.
  [[nodiscard]] virtual Result<std::shared_ptr<Process>> Start(std::shared_ptr<jogger::Logger> logger,
                                                               const JobIdentity& id, const launcher::Job& job,
                                                               const std::vector<jobopt::Option>& options) = 0;
  // Returns once the job has started; a task of the runner then waits for
  // its end, finalizes its row and closes the Process's Done.
  [[nodiscard]] virtual Result<std::shared_ptr<Process>> StartWithContext(
      const Context& ctx, std::shared_ptr<jogger::Logger> logger, const JobIdentity& id, const launcher::Job& job,
      const std::vector<jobopt::Option>& options) = 0;
};

class ProcessRunner : public SynchronousProcessRunner, public AsynchronousProcessRunner {};

class ProcessRunnerFactory {
 public:
  virtual ~ProcessRunnerFactory() = default;
  virtual std::shared_ptr<ProcessRunner> NewProcessRunner(std::shared_ptr<zqlog::DebugLogger> debugLogger,
                                                          std::shared_ptr<store::Store> store,
                                                          std::shared_ptr<util::crypt::CA> ca,
                                                          std::shared_ptr<auth::passcache::PassGetter> passGetter) = 0;
};

// The row every runner stores before it starts anything: status 0, start
// time now, host name and run-as always present; cluster and image only
// for off-host runners (offHost).
store::JobRecord newJobRecord(const JobIdentity& id, const launcher::Job& job, const jobopt::Options& options,
                              bool offHost);

// A job on this host whose account can read the proxy provider's secret
// file could sign in as anyone: the refusal is written to the job's log (the
// server's and the job's stderr file) and its row, already stored, ends with
// it. Ok when the account cannot read the file.
[[nodiscard]] Status refuseWhenProxySecretReadable(const config::Configuration& cfg, jogger::Logger& logger,
                                                   store::Store& store, store::JobRecord& row, const JobIdentity& id,
                                                   const launcher::Job& job);

// (exit code, known): none (0, known); a process's own end, its status or
// 128 + signal (known); a cancellation, also wrapped, (258, known); anything
// else (-1, not known).
std::pair<int, bool> exitCodeForNativeErr(const std::optional<Error>& err);

// "Job started" with the event fields, at info level with the context.
void emitJobStartEvent(const Context& ctx, jogger::Logger& logger, const std::string& appGuid,
                       const store::storetypes::JobKey& key, const jobtag::Tag& tag);

// "Job completed" or "Job completed with failure", on the calling thread
// (it may read the content's owner from the store).
void emitJobEvent(const Context& ctx, std::shared_ptr<jogger::Logger> logger, std::shared_ptr<store::Store> store,
                  std::optional<Error> jobErr, const std::string& appGuid, const store::storetypes::JobKey& key,
                  const jobtag::Tag& tag, const store::JobRecord& row, TimePoint start, TimePoint end, int exitCode,
                  bool exitCodeKnown);

// The end of a job, the same for every runner: the row finalized (status 2,
// end time, error text, known exit code) and stored, the completion event,
// then the Process's outcome. A failed store update is retried and then
// logged: the job's own outcome stands. unknownExitCode is what the Process
// reports when no code is known; release runs just before Done closes.
// shown, when set, may replace the error the Process reports once the row,
// the metrics and the event have the job's own.
void completeJob(const Context& ctx, std::shared_ptr<jogger::Logger> logger, std::shared_ptr<store::Store> store,
                 Process& process, store::JobRecord& row, const JobIdentity& id, std::optional<Error> waitErr,
                 std::pair<int, bool> exitCode, int unknownExitCode, const std::function<void()>& release,
                 const std::function<void(std::optional<Error>& shown)>& shown = {});

class SessionWatch;

// Watches the session of a started process under jobCtx (the baggage
// "jobKey", "contentGuid" and "jobId" is added): pings its in-session
// helper, so that the helper's idle limit never ends a job whose server is
// alive, and, with OAuth integrations, refreshes the job's session token.
// cancel ends jobCtx; an unanswering helper calls it. Without a session
// host-porter nothing is pinged.
[[nodiscard]] SessionWatch WatchSession(std::shared_ptr<store::Store> store, std::shared_ptr<const util::crypt::CA> ca,
                                        std::shared_ptr<jogger::Logger> logger,
                                        std::shared_ptr<hostport::HostPorter> sessionHostPorter,
                                        const JobIdentity& id, const Process& process, Context jobCtx,
                                        CancelFunc cancel);

// The pings and refresher of WatchSession; they end with End or the watch.
class SessionWatch {
 public:
  SessionWatch() = default;
  // A watch moved from holds nothing, so its end ends nothing.
  SessionWatch(SessionWatch&& o) noexcept
      : cancel_(std::exchange(o.cancel_, {})),
        pings_(std::exchange(o.pings_, {})),
        refresher_(std::move(o.refresher_)) {}
  SessionWatch& operator=(SessionWatch&& o) noexcept {
    if (this != &o) {
      End();
      cancel_ = std::exchange(o.cancel_, {});
      pings_ = std::exchange(o.pings_, {});
      refresher_ = std::move(o.refresher_);
    }
    return *this;
  }
  ~SessionWatch() { End(); }
  // Cancels the job context and waits for the pings to stop.
  void End();

 private:
  friend SessionWatch WatchSession(std::shared_ptr<store::Store>, std::shared_ptr<const util::crypt::CA>,
                                   std::shared_ptr<jogger::Logger>, std::shared_ptr<hostport::HostPorter>,
                                   const JobIdentity&, const Process&, Context, CancelFunc);
  CancelFunc cancel_;
  std::shared_future<void> pings_;
  std::shared_ptr<void> refresher_;
};

// Run of the on-host runners: Start, then a job context of its own carrying
// the baggage, the wait, and the outcome as a ProcessError.
// With a session host-porter the in-session helper is pinged (an
// unanswering helper cancels the job context); with OAuth integrations a
// token refresher keeps the job's session token fresh. Both end with the job.
// With startInJobContext the job starts under the job context (carrying
// jobKey and contentGuid), so that its cancellation also ends the runner's
// own wait.
[[nodiscard]] Status runStarted(AsynchronousProcessRunner& runner, std::shared_ptr<store::Store> store,
                                std::shared_ptr<const util::crypt::CA> ca, std::shared_ptr<jogger::Logger> logger,
                                std::shared_ptr<hostport::HostPorter> sessionHostPorter, const JobIdentity& id,
                                const launcher::Job& job, bool startInJobContext = false);

}  // namespace halyard::job::runners
