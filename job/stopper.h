// Ending a job by its stored row on whichever back end runs it; the runner
// context picks one. The launcher and cluster stoppers come with their
// back ends.
#pragma once

#include <functional>
#include <memory>

#include "store/job_record.h"
#include "util/errors.h"
#include "zqlog/debug_logger.h"

namespace halyard::job {

class Stopper {
 public:
  virtual ~Stopper() = default;
  [[nodiscard]] virtual Status Stop(const zqlog::DebugLogger& debugLogger, const store::JobRecord& record) = 0;
};

using SignalFunc = std::function<Status(int64_t pid, int sig)>;
using DescendsFunc = std::function<bool(int64_t pid)>;

// SIGKILL to the row's started process, but only while that process is a
// child of this server: after a restart the stored pid names some other
// process, and the job died with the server anyway. Otherwise the job counts
// as stopped.
std::shared_ptr<Stopper> NewNativeStopper(SignalFunc signalPid = {}, DescendsFunc ours = {});

}  // namespace halyard::job
