// The work queue shared by every server process on every host: consumers
// pop items under a 60-second lease (a GUID permit), renew and complete
// them with that permit, and a sweeper frees leases nobody renewed. Lease
// times come from the database's clock. Operations that open their own
// transaction (push, pop, delete, complete, heartbeat, sweep) fail inside
// one with the nested-transaction error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "store/null_types.h"
#include "store/paging/paging.h"
#include "store/store.h"
#include "store/storetypes/sql_value.h"
#include "util/errors.h"
#include "util/record_fields.h"
#include "util/value.h"

namespace halyard::store {

// How long a pop leases its item.
inline constexpr std::chrono::seconds kQueueLease{60};

// One row of queue.
struct QueueItem {
  int64_t Id = 0;
  std::string Name;
  // Smaller values are served first.
  int64_t Priority = 0;
  int64_t Type = 0;
  // Opaque to the store.
  Bytes Item;
  // NULL when pushed without.
  std::optional<Bytes> Metadata;
  // The lease expiry; NULL until first popped.
  NullTime Heartbeat;
  NullString Hostname;
  // The lease token; NULL while the item is free.
  NullString Permit;
  TimePoint CreatedTime{};
  TimePoint UpdatedTime{};
  NullTime StartedTime;

  static constexpr auto Fields() {
    using R = QueueItem;
    return std::tuple{util::Column("Id", &R::Id, "id", "id"),
                      util::Column("Name", &R::Name, "name", "name"),
                      util::Column("Priority", &R::Priority, "priority", "priority"),
                      util::Column("Type", &R::Type, "type", "type"),
                      util::Column("Item", &R::Item, "item", "item"),
                      util::Column("Metadata", &R::Metadata, "metadata", "metadata,omitempty"),
                      util::Column("Heartbeat", &R::Heartbeat, "heartbeat", "heartbeat"),
                      util::Column("Hostname", &R::Hostname, "hostname", "hostname"),
                      util::Column("Permit", &R::Permit, "permit", "permit"),
                      util::Column("CreatedTime", &R::CreatedTime, "created_time", "created_time"),
                      util::Column("UpdatedTime", &R::UpdatedTime, "updated_time", "updated_time"),
                      util::Column("StartedTime", &R::StartedTime, "started_time", "started_time")};
  }
  // The item as JSON under its field keys: bytes in base64, times in RFC
  // 3339 (UTC), NULL columns as null, "metadata" left out when empty.
  std::string MarshalJSON() const;
};

// A renewal or completion found no row with the id and permit: the item
// was completed, deleted, or swept (and perhaps leased again). Find it with
// errors::As<QueueNoEntry>.
class QueueNoEntry final : public ErrorDetail {
 public:
  QueueNoEntry(int64_t id, std::string permit) : Id(id), Permit(std::move(permit)) {}
  // "queue: failed to find matching row w/id: %d and permit: %s".
  std::string Message() const override;
  int64_t Id;
  std::string Permit;
};

// Items of the queue, free and leased alike.
[[nodiscard]] Result<int64_t> CountItemsInQueue(StatementRunner& db, std::string_view name);
// Scheduled-render items (type 1) of every queue.
[[nodiscard]] Result<int64_t> CountScheduledItemsInQueue(StatementRunner& db);
// The item of the queue the host has held longest; ErrQueueNoEntries.
[[nodiscard]] Result<QueueItem> GetOldestItemByQueueAndHostname(StatementRunner& db, std::string_view name,
                                                                std::string_view hostname);
// The item pushed first, free or leased; ErrQueueNoEntries.
[[nodiscard]] Result<QueueItem> GetOldestQueueItem(StatementRunner& db, std::string_view name);
[[nodiscard]] Result<std::vector<QueueItem>> ListAllQueueItems(StatementRunner& db);
[[nodiscard]] Result<std::vector<QueueItem>> ListQueueItems(StatementRunner& db, std::string_view name);
// One page of the named queues' items, always by ascending id (the order
// flag is not consulted). No names: an empty page and a total of 0 without
// a statement. "PageNumber cannot be less than 1" otherwise.
[[nodiscard]] Result<std::pair<std::vector<QueueItem>, paging::OffsetInfo>> ListQueueItemsPaged(
    StatementRunner& db, const std::vector<std::string>& names, const paging::OffsetParams& params);
// Removes the item leased under permit; QueueNoEntry when there is none.
[[nodiscard]] Status QueueComplete(Store& db, int64_t id, std::string_view permit);
// Removes a free item. API error 4 when there is none, 100 when it is
// leased, 17 when it was leased between the check and the delete.
[[nodiscard]] Status QueueDelete(Store& db, int64_t id);
// Extends the lease to the database's now plus d; QueueNoEntry unless
// exactly one row has the id and permit.
[[nodiscard]] Status QueueHeartbeat(Store& db, int64_t id, std::string_view permit, Duration d);
// Any item of the queue with exactly this payload, free or leased; API
// error 4 when there is none.
[[nodiscard]] Result<QueueItem> QueuePeek(StatementRunner& db, std::string_view name, const Bytes& payload);
// Leases the first free item of the queue whose priority value is at most
// maxPriority (lowest priority value, then lowest id) to this node
// (Server.NodeName) under a new permit for kQueueLease. ErrQueueNoEntries
// when none is free. Two pops never lease one item; on PostgreSQL a pop
// passes over items another pop is taking.
[[nodiscard]] Result<QueueItem> QueuePop(Store& db, std::string_view name, int64_t maxPriority);
// QueuePushWithMetadata without metadata.
[[nodiscard]] Status QueuePush(Store& db, std::string_view name, int64_t type, const Bytes& payload,
                               int64_t priority);
// Stores a free item. While Server.PreventDuplicateTasks holds (unset
// counts as true), an item with the same name, priority, type and payload
// in any state makes it ErrDuplicateQueueItem and nothing is stored; equal
// pushes from several hosts are serialised, so only one of them stores.
// Empty metadata is stored as NULL.
[[nodiscard]] Status QueuePushWithMetadata(Store& db, std::string_view name, int64_t type, const Bytes& payload,
                                           int64_t priority, const Bytes& metadata);
// Frees every leased item whose lease ran out at least age ago (database
// clock); ErrQueueInvalidAge for an age of zero or less.
[[nodiscard]] Status QueueSweep(Store& db, Duration age);

}  // namespace halyard::store
