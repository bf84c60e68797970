// A content process this server starts directly on the host (no launcher):
// the sandboxed process record plus the loopback address its server side
// listens on.
#pragma once

#include <memory>
#include <mutex>

#include "job/common_proc/proc.h"
#include "job/hostport/hostport.h"
#include "job/session/token_refresher.h"
#include "worker/process.h"

namespace halyard::store {
class Store;
}

namespace halyard::worker {

class AddressableProc final : public Process {
 public:
  AddressableProc(std::shared_ptr<job::common_proc::Proc> proc, std::shared_ptr<job::hostport::HostPorter> server,
                  std::shared_ptr<store::Store> store);

  SignalChannel CloseChannel() override { return proc_->CloseChannel(); }
  std::optional<Error> GetError() override { return proc_->Error(); }
  int ExitCode() override { return proc_->ExitCode(); }
  // The server-side address, known by the remote identifier "local".
  std::shared_ptr<job::hostport::ConfiguredHostPorter> GetServerHostPorter() override;
  JobKey GetJobKey() override { return proc_->JobKey(); }
  JobSecret GetJobSecret() override { return proc_->JobSecret(); }
  Status Kill() override { return proc_->Kill(); }
  int ProcID() override { return proc_->ProcID(); }
  Status Stop() override { return proc_->Stop(); }
  // Nothing fronts a direct process, so nothing is pinged: only the
  // content session token is kept fresh, when the settings ask for it.
  // Never fails.
  Status RunSessionPings(const Context& ctx, CancelFunc cancel, std::shared_ptr<job::jogger::Logger> logger,
                         std::shared_ptr<instrumentation::appmetrics::MetricsWriter> metricsWriter,
                         std::shared_ptr<instrumentation::appmetrics::ConnCounter> connCounter) override;

  const std::shared_ptr<job::common_proc::Proc>& Proc() const { return proc_; }

 private:
  std::shared_ptr<job::common_proc::Proc> proc_;
  std::shared_ptr<job::hostport::HostPorter> server_;
  std::shared_ptr<store::Store> store_;
  std::mutex mu_;
  std::unique_ptr<job::session::TokenRefresher> refresher_;
};

// Takes a free loopback port from the default port authority now; a
// failure to find one surfaces when the address is first used.
std::shared_ptr<AddressableProc> NewAddressableProc(std::shared_ptr<job::common_proc::Proc> proc,
                                                    std::shared_ptr<store::Store> store);

}  // namespace halyard::worker
