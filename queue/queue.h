// The work queue's roles: producers add work, workers do one item of it,
// and the finder says which worker a type gets. StoreQueue (store_queue.h)
// is the one queue; QueueConsumer (consumer.h) hands its items to workers.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "jobopt/jobopt.h"
#include "queue/item_type.h"
#include "store/storetypes/sql_value.h"
#include "util/channel.h"
#include "util/context.h"
#include "util/errors.h"

namespace halyard::queue {

// One leased row as a consumer sees it.
struct Item {
  int64_t Id = 0;
  std::string Queue;
  ItemType Type = ItemType::ScheduledRender;
  int64_t Priority = 0;
  std::string Permit;
  store::Bytes Payload;
  store::Bytes Metadata;
  std::chrono::system_clock::time_point CreatedTime{};
};

// The producing half of the queue; producers hold only this.
class Producer {
 public:
  virtual ~Producer() = default;
  // AddWithMetadata without metadata; a skipped duplicate is no error.
  [[nodiscard]] virtual Status Add(const Context& ctx, ItemType t, const store::Bytes& payload) = 0;
  // True (and no error) when equal work is already pending or leased.
  [[nodiscard]] virtual Result<bool> AddWithMetadata(const Context& ctx, ItemType t, const store::Bytes& payload,
                                                     const store::Bytes& metadata) = 0;
};

// One polling task of Get: it puts at most one leased item into items and
// ends; closing interrupt ends it sooner. Call join once done with it: it
// ends the polling and waits for an attempt under way.
struct Poll {
  std::shared_ptr<util::Channel<Item>> items;
  std::shared_ptr<util::Channel<bool>> interrupt;
  std::function<void()> join;  // null when the item was taken at once
};

// The whole queue, as consumers use it.
class Queue : public Producer {
 public:
  // Starts one polling task for the queue name, taking rows of priority
  // values up to maxPriority, and returns at once.
  virtual Poll Get(const std::string& queueName, int64_t maxPriority) = 0;
  // Moves the lease to the database's now plus d; store::QueueNoEntry when
  // the permit no longer holds the row.
  [[nodiscard]] virtual Status Heartbeat(int64_t id, const std::string& permit, Duration d) = 0;
  // Deletes the row; store::QueueNoEntry when the permit no longer holds it.
  [[nodiscard]] virtual Status Complete(int64_t id, const std::string& permit) = 0;
};

// Does one item. ctx ends when the server stops or the item's lease is
// lost, so a worker that can take long should watch it. Either result
// deletes the item: failed work is not retried.
class Worker {
 public:
  virtual ~Worker() = default;
  [[nodiscard]] virtual Status Run(const Context& ctx, const store::Bytes& payload,
                                   const std::vector<jobopt::Option>& options) = 0;
};

// Fails every item with "DiscardWorker received item: %s", so that work of a
// type without a worker is deleted rather than left to block its queue.
class DiscardWorker final : public Worker {
 public:
  [[nodiscard]] Status Run(const Context& ctx, const store::Bytes& payload,
                           const std::vector<jobopt::Option>& options) override;
};

using WorkerFactory = std::function<std::unique_ptr<Worker>()>;

// Filled once at start-up, only read afterwards.
class WorkerFactoryFinder {
 public:
  void Register(ItemType t, WorkerFactory f) { factories_[t] = std::move(f); }
  bool Has(ItemType t) const { return factories_.contains(t); }
  // A new worker of the registered factory, or a DiscardWorker.
  std::unique_ptr<Worker> Get(ItemType t) const;

 private:
  std::map<ItemType, WorkerFactory> factories_;
};

}  // namespace halyard::queue
