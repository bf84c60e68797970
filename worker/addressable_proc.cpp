/*
 * Adapts a process record to the Process interface, adding a local server address and an optional
 * content session token refresher. The factory supplies the port holder, and a later session call
 * starts the refresher and keeps it in the object.
 */
#include "worker/addressable_proc.h"

#include <utility>

#include "util/ports.h"

namespace halyard::worker {

AddressableProc::AddressableProc(std::shared_ptr<job::common_proc::Proc> proc,
                                 std::shared_ptr<job::hostport::HostPorter> server,
                                 std::shared_ptr<store::Store> store)
    : proc_(std::move(proc)), server_(std::move(server)), store_(std::move(store)) {}

std::shared_ptr<job::hostport::ConfiguredHostPorter> AddressableProc::GetServerHostPorter() {
  // Each call wraps the same server_, so repeated calls report one address.
  return job::hostport::NewRemoteIdHostPorter("local", server_);
}

Status AddressableProc::RunSessionPings(const Context& ctx, CancelFunc, std::shared_ptr<job::jogger::Logger> logger,
                                        std::shared_ptr<instrumentation::appmetrics::MetricsWriter>,
                                        std::shared_ptr<instrumentation::appmetrics::ConnCounter>) {
  // A null store means no token is kept; it is not an error.
  if (!store_) return Ok();
  auto refresher = job::session::NewContentTokenRefresher(logger, proc_->JobDir(), proc_->AppId(), proc_->AppGUID(),
                                                          proc_->JobKey().String());
  if (!refresher) return Ok();
  // A refresher that fails to run is only logged and then dropped, so the process carries on
  // without a token.
  if (auto st = refresher->Run(ctx); !st) {
    if (logger) logger->Warnf("Failed to start content session token refresher: %v", st.error());
    return Ok();
  }
  // Taken after Run, so mu_ covers just the handover; a second successful call replaces the
  // earlier refresher.
  std::lock_guard lock(mu_);
  refresher_ = std::move(refresher);
  return Ok();
}

std::shared_ptr<AddressableProc> NewAddressableProc(std::shared_ptr<job::common_proc::Proc> proc,
                                                    std::shared_ptr<store::Store> store) {
  auto server = job::hostport::NewLocalHostPorter(util::DefaultPortFinder());
  return std::make_shared<AddressableProc>(std::move(proc), std::move(server), std::move(store));
}

}  // namespace halyard::worker
