/*
 * Puts an ownership check in front of a kill: the row's pid goes to the predicate first, and the
 * signal function runs only after a yes. Both functions can be injected; empty ones get working
 * defaults.
 */
#include "job/stopper.h"

#include <signal.h>
#include <unistd.h>

#include "job/signal.h"

namespace halyard::job {

namespace {

class nativeStopper final : public Stopper {
 public:
  nativeStopper(SignalFunc signalPid, DescendsFunc ours) : signalPid_(std::move(signalPid)), ours_(std::move(ours)) {}
  Status Stop(const zqlog::DebugLogger& debugLogger, const store::JobRecord& record) override {
    // A null pid becomes 0, which POSIX kill reads as the caller's whole process group, so the
    // predicate must turn it down.
    const int64_t ppid = record.PPid.Valid ? record.PPid.Int64 : 0;
    if (!ours_(ppid)) {
      debugLogger.Debugf("Native job with pid %d is not a process of this server; it is considered stopped", ppid);
      return Ok();
    }
    debugLogger.Debugf("Stopping native job with pid %d", ppid);
    return signalPid_(ppid, SIGKILL);
  }

 private:
  SignalFunc signalPid_;
  DescendsFunc ours_;
};

}  // namespace

std::shared_ptr<Stopper> NewNativeStopper(SignalFunc signalPid, DescendsFunc ours) {
  if (!signalPid) signalPid = SignalPid;
  if (!ours) ours = [](int64_t pid) { return descendsFrom(pid, ::getpid()); };
  return std::make_shared<nativeStopper>(std::move(signalPid), std::move(ours));
}

}  // namespace halyard::job
