// One process the job manager started on this host behind the in-session
// helper, with its job row. The caller must call Wait (usually in a task of
// its own); Close blocks until Wait has finished.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "job/jobtag/jobtag.h"
#include "jobopt/jobopt.h"
#include "store/storetypes/ids.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::job {

class Job {
 public:
  virtual ~Job() = default;
  virtual int64_t AppId() const = 0;
  virtual store::storetypes::BundleId BundleId() const = 0;
  // Kills the process, waits for Wait to finish and finalizes a row still
  // marked running. Never fails.
  virtual Status Close() = 0;
  // End minus start; -1 s while either is unknown.
  virtual ::halyard::Duration Duration() const = 0;
  // The zero time while the job runs.
  virtual std::chrono::system_clock::time_point EndTime() const = 0;
  // What waiting for the process returned.
  virtual std::optional<::halyard::Error> Error() const = 0;
  // -1 until Wait learns a valid exit code.
  virtual int ExitCode() const = 0;
  // Waited for and ended by exiting, not by a signal.
  virtual bool Exited() const = 0;
  // The attachment stored in the job directory.
  [[nodiscard]] virtual Status GetAttachment(nlohmann::json& destination) const = 0;
  virtual store::storetypes::JobKey Key() const = 0;
  [[nodiscard]] virtual Status Kill() = 0;
  // The started process; 0 before the hand-off succeeded.
  virtual int PPid() const = 0;
  // The content process.
  virtual int Pid() const = 0;
  // "can't signal an unstarted job" without a started process.
  [[nodiscard]] virtual Status Signal(int sig) = 0;
  virtual std::chrono::system_clock::time_point StartTime() const = 0;
  // SIGINT.
  [[nodiscard]] virtual Status Stop() = 0;
  virtual jobtag::Tag Tag() const = 0;
  virtual store::storetypes::VariantId VariantId() const = 0;
  // Waits for the process, stores its end time and exit code, and ends the
  // job context.
  [[nodiscard]] virtual Status Wait() = 0;
};

// What a launch may be told besides its job.
using Options = jobopt::Options;
using Option = jobopt::Option;

}  // namespace halyard::job
