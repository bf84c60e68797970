// The queue over the database's queue table, shared by every server on it:
// producers add rows, each consumer's polling task leases one, and a
// sweeper frees leases their holders stopped renewing.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "queue/queue.h"
#include "store/store.h"
#include "util/channel.h"
#include "zqlog/debug_logger.h"
#include "zqlog/logger.h"

namespace halyard::queue {

class StoreQueue final : public Queue {
 public:
  // wait: how long a polling task sleeps after finding nothing;
  // warnInterval: the least time between two backlog warnings.
  StoreQueue(std::shared_ptr<zqlog::Logger> logger, const zqlog::DebugLogger& debugLogger,
             std::shared_ptr<store::Store> store, Duration wait, Duration warnInterval);

  [[nodiscard]] Status Add(const Context& ctx, ItemType t, const store::Bytes& payload) override;
  // Equal work (same type and payload, pending or leased; metadata not
  // compared) gives (true, no error) and a rate-limited backlog warning.
  [[nodiscard]] Result<bool> AddWithMetadata(const Context& ctx, ItemType t, const store::Bytes& payload,
                                             const store::Bytes& metadata) override;
  Poll Get(const std::string& queueName, int64_t maxPriority) override;
  [[nodiscard]] Status Heartbeat(int64_t id, const std::string& permit, Duration d) override;
  [[nodiscard]] Status Complete(int64_t id, const std::string& permit) override;
  // Frees leases that ran out at least age ago, at once and at every tick,
  // until ticks is closed.
  void Sweep(Duration age, util::Channel<std::chrono::system_clock::time_point>& ticks);
  // One pass of Sweep.
  void SweepOnce(Duration age);

 private:
  void maybeWarn(const store::Bytes& payload);

  std::shared_ptr<store::Store> store_;
  Duration wait_;
  std::shared_ptr<zqlog::DebugLogger> dlog_;
  std::shared_ptr<zqlog::Logger> logger_;
  Duration warnInterval_;
  std::mutex warnMu_;
  std::chrono::steady_clock::time_point nextWarn_;
  int64_t warnCount_ = 0;
};

std::shared_ptr<StoreQueue> NewStoreQueue(std::shared_ptr<zqlog::Logger> logger,
                                          const zqlog::DebugLogger& debugLogger, std::shared_ptr<store::Store> store,
                                          Duration wait, Duration warnInterval);

}  // namespace halyard::queue
