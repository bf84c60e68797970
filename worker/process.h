// The contract between the schedulers and whatever starts a content
// process: the process, its creator, the ordered creator list, the job tags
// of the interactive modes and the environment-build allowance.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "instrumentation/appmetrics/appmetrics.h"
#include "job/hostport/hostport.h"
#include "job/jobtag/jobtag.h"
#include "job/jogger/jogger.h"
#include "launcher/job.h"
#include "metrics/events/multiplexer.h"
#include "util/channel.h"
#include "util/close_scope.h"
#include "util/context.h"
#include "worker/appspec/app_spec.h"
#include "worker/worker.h"

namespace halyard::config {
class Configuration;
}

namespace halyard::worker {

class Process {
 public:
  virtual ~Process() = default;
  virtual SignalChannel CloseChannel() = 0;
  virtual std::optional<Error> GetError() = 0;
  virtual int ExitCode() = 0;
  virtual std::shared_ptr<job::hostport::ConfiguredHostPorter> GetServerHostPorter() = 0;
  virtual JobKey GetJobKey() = 0;
  virtual JobSecret GetJobSecret() = 0;
  // Fails with ErrProcessFinished once the process has ended.
  [[nodiscard]] virtual Status Kill() = 0;
  virtual int ProcID() = 0;
  // The per-process background duties for the life of ctx.
  [[nodiscard]] virtual Status RunSessionPings(const Context& ctx, CancelFunc cancel,
                                               std::shared_ptr<job::jogger::Logger> logger,
                                               std::shared_ptr<instrumentation::appmetrics::MetricsWriter> metricsWriter,
                                               std::shared_ptr<instrumentation::appmetrics::ConnCounter> connCounter) = 0;
  // Fails with ErrProcessFinished once the process has ended.
  [[nodiscard]] virtual Status Stop() = 0;
};

// A process that has not been started yet: a process factory makes one
// from the host porters of the server's and the session's side.
class StartableProcess : public Process {
 public:
  [[nodiscard]] virtual Result<std::shared_ptr<Process>> Start(const Context& ctx,
                                                               std::shared_ptr<job::jogger::Logger> logger,
                                                               int64_t appId, const std::string& appGuid,
                                                               store::storetypes::VariantId variantId,
                                                               store::storetypes::BundleId bundleId, JobKey jobKey,
                                                               JobSecret jobSecret, job::jobtag::Tag tag,
                                                               const launcher::Job& job) = 0;
};

// "os: process already finished": a stop or kill of an ended process.
extern const Error ErrProcessFinished;
bool IsProcessFinished(const Error& err);

class ProcessCreator {
 public:
  virtual ~ProcessCreator() = default;
  virtual bool CanCreate(const AppSpec& spec) = 0;
  [[nodiscard]] virtual Result<std::shared_ptr<Process>> Create(const Context& ctx,
                                                                std::shared_ptr<job::jogger::Logger> logger,
                                                                const AppSpec& spec, const std::string& sharedSecret,
                                                                const WorkerId& workerId,
                                                                std::shared_ptr<util::CloseScope> scope,
                                                                std::shared_ptr<events::PrescientEmitter> bus) = 0;
};

// The optional step a creator runs before Create (pre-rendering).
class ProcessPreflight {
 public:
  virtual ~ProcessPreflight() = default;
  [[nodiscard]] virtual Status Preflight(std::shared_ptr<job::jogger::Logger> logger, const AppSpec& spec) = 0;
};

// Creators in registration order with a fallback; filled once at start-up.
class ProcessCreators {
 public:
  void Register(std::shared_ptr<ProcessCreator> creator) { creators_.push_back(std::move(creator)); }
  void SetFallback(std::shared_ptr<ProcessCreator> fallback) { fallback_ = std::move(fallback); }
  // The first creator accepting spec, else the fallback (which may be null).
  std::shared_ptr<ProcessCreator> Lookup(const AppSpec& spec) const;

 private:
  std::vector<std::shared_ptr<ProcessCreator>> creators_;
  std::shared_ptr<ProcessCreator> fallback_;
};

// "Unsupported Content", "This server cannot run %s content.", 502: what a
// request gets when no creator serves its content.
Error NewUnsupportedContentError(apptypes::AppMode mode);

// The job tag of an interactive mode; "unknown" with "Unsupported
// interactive worker app mode: %s (%d)" for any other.
std::pair<std::string, std::optional<Error>> appModeToJobTag(apptypes::AppMode mode);

// The seconds a Python start may wait for an environment built elsewhere.
[[nodiscard]] Result<Duration> computeMaxEnvironmentBuildDuration(const config::Configuration& cfg,
                                                                 Duration initTimeout);

}  // namespace halyard::worker
