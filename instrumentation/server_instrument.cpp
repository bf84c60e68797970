/*
 * Records one server run from start to exit. Startup first closes a previous run that is still
 * active, then opens the new one and hands its id to a worker thread. That thread stores
 * heartbeats until the context ends and then writes the exit, which Join waits for.
 */
#include "instrumentation/server_instrument.h"

#include <chrono>

#include "util/detached.h"

namespace halyard::instrumentation {

ServerInstrument::~ServerInstrument() { util::JoinLater(std::move(task_)); }

Status ServerInstrument::Startup() {
  auto previous = store::GetServerUptimeActive(*istore_, hostkey_);
  if (!previous) return Unexpected(previous.error());
  if (*previous) {
    const store::ServerUptimeInfo& run = **previous;
    if (Status st = store::ServerForceExited(*istore_, run.HostKey); !st) return st;
    auto n = store::BriscaAppUsageForceEndedByServer(*istore_, run.Id, run.LastHeartbeat);
    if (!n) return Unexpected(n.error());
    if (*n > 0) logger_->Infof("Records for %d brisca apps were forced as ended for host '%s'.", *n, hostkey_);
  }
  // Comes after the old run is closed, since two active runs of one host make the next Startup
  // fail. The thread starts last, so a failed Startup leaves Join nothing to wait for.
  auto id = store::ServerStarted(*istore_, hostkey_);
  if (!id) return Unexpected(id.error());
  task_ = std::thread([this, id = *id] { heartbeatWorker(id); });
  return {};
}

void ServerInstrument::Join() {
  if (task_.joinable()) task_.join();
}

void ServerInstrument::heartbeatWorker(int64_t id) {
  // A null channel skips the loop and goes straight to waiting for the context.
  while (heartbeat_) {
    // Ends with ctx, or with a ticker that closed (which also ends with ctx).
    if (!heartbeat_->Receive(ctx_).ok()) break;
    if (Status st = store::ServerHeartbeat(*istore_, id, std::chrono::system_clock::now()); !st) {
      logger_->Errorf("Error storing server heartbeat: %s", st.error());
    }
  }
  (void)ctx_.Wait();
  logger_->Infof("Caught context done; marking session in instrumentation db as finished.");
  if (Status st = shutdown(id); !st) logger_->Errorf("Error storing server exit time: %s", st.error());
  logger_->Infof("Session finished successfully.");
}

Status ServerInstrument::shutdown(int64_t id) {
  // One timestamp serves both calls, so the sessions end at the moment the run exits.
  const auto now = std::chrono::system_clock::now();
  auto n = store::BriscaAppUsageForceEndedByServer(*istore_, id, now);
  if (!n) return Unexpected(n.error());
  if (*n > 0) logger_->Infof("Records for %d brisca apps were marked as ended for host '%s'.", *n, hostkey_);
  return store::ServerExited(*istore_, id, now);
}

}  // namespace halyard::instrumentation
