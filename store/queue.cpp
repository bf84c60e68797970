/*
 * Keeps a work queue in one database table, where an item is free while its permit is NULL and
 * leased while it holds one. A push inserts a free row, a pop picks a row and writes a new permit,
 * host and expiry in a single statement, and the holder then renews or completes the item by
 * quoting that permit. The sweep clears the permit of leases that ran out, which makes those rows
 * poppable again and shuts out the former holder. Races are settled inside the database, through
 * conditions on permit, row locks and an advisory lock, since the callers may be separate
 * processes.
 */
#include "store/queue.h"

#include "api/api_error.h"
#include "store/content_config.h"
#include "store/errors.h"
#include "store/guid.h"
#include "store/internal/db_clock.h"
#include "util/encoding.h"
#include "util/fmt.h"
#include "util/json.h"

namespace halyard::store {

namespace {

// The class key of the push locks (two-key advisory locks, a space apart
// from the schema upgrade's one-key lock).
constexpr int32_t kPushLockClass = 0x71756575;

// FNV-1a over the fields, each preceded by its length, so that no two
// field lists hash one text.
int32_t pushLockKey(std::string_view name, int64_t priority, int64_t type, const Bytes& payload) {
  // Unsigned arithmetic is needed here, because the multiplications overflow constantly and
  // wrapping is defined for unsigned types alone.
  uint32_t h = 2166136261u;
  auto mix = [&](std::string_view bytes) {
    // The length goes in as eight bytes, lowest first, whatever the platform's byte order, so
    // every host computes the same key. A one-byte name "a" mixes 1, seven zeros, then the letter.
    uint64_t n = bytes.size();
    for (int i = 0; i < 8; i++) {
      h = (h ^ static_cast<uint8_t>(n >> (8 * i))) * 16777619u;
    }
    for (unsigned char c : bytes) h = (h ^ c) * 16777619u;
  };
  mix(name);
  mix(std::to_string(priority));
  mix(std::to_string(type));
  mix(payload.data);
  // PostgreSQL's two-key advisory lock takes signed 32-bit integers. Two different items may share
  // a key, which just makes their pushes wait for each other; the duplicate check compares the
  // real columns.
  return static_cast<int32_t>(h);
}

Status noEntry(int64_t id, std::string_view permit) {
  return Unexpected(errors::Make<QueueNoEntry>(id, std::string(permit)));
}

// Runs a statement that yields at most one item and turns "no rows" into ErrQueueNoEntries. Both
// pops and the oldest-item lookups rely on this for their empty case; other errors pass through
// unchanged.
Result<QueueItem> getItem(StatementRunner& db, std::string_view query, std::vector<SqlValue> args) {
  QueueItem item;
  Status s = db.GetArgs(item, db.Rebind(query), std::move(args));
  HY_TRY(NoRowsAs(std::move(s), ErrQueueNoEntries));
  return item;
}

Result<std::vector<QueueItem>> selectItems(StatementRunner& db, std::string_view query, std::vector<SqlValue> args) {
  std::vector<QueueItem> items;
  HY_TRY(db.SelectArgs(items, db.Rebind(query), std::move(args)));
  return items;
}

Result<QueueItem> popSqlite(Store& tx, std::string_view name, int64_t maxPriority, const std::string& node) {
  // One statement in an immediate transaction: it holds the write lock from
  // its start, so no other pop comes between choosing the row and leasing it.
  const std::string driver = tx.DriverName();
  // The expression from DbNowPlus carries a placeholder of its own, so the statement binds five
  // values although four question marks show here.
  std::string statement = Sprintf(
      "UPDATE queue SET hostname = ?, heartbeat = %s, permit = ?, started_time = %s WHERE id = (SELECT id FROM queue "
      "WHERE name = ? AND permit IS NULL AND priority <= ? ORDER BY priority, id LIMIT 1) RETURNING *",
      internal::DbNowPlus(driver), internal::DbNow(driver));
  // Values must follow the order of the placeholders in the text: host, lease offset, permit,
  // name, priority limit. The PostgreSQL form selects first and therefore binds name and limit
  // ahead of the rest.
  HY_TRY_ASSIGN(auto args, StatementRunner::MakeArgs(node, internal::DbOffset(driver, kQueueLease),
                                                     NewGUID().String(), std::string(name), maxPriority));
  // RETURNING hands back the row as updated, with its new permit. When no row is free the inner
  // select gives NULL, no id equals NULL, and the empty result becomes ErrQueueNoEntries.
  return getItem(tx, statement, std::move(args));
}

Result<QueueItem> popPostgres(Store& tx, std::string_view name, int64_t maxPriority, const std::string& node) {
  // One statement. The locking select passes over rows another pop holds,
  // so the loser of a race takes the next free item; the repeated
  // "permit IS NULL" keeps a row leased meanwhile from being leased again.
  const std::string driver = tx.DriverName();
  std::string statement = Sprintf(
      "WITH queue_item AS (SELECT id FROM queue WHERE name = ? AND permit IS NULL AND priority <= ? ORDER BY "
      "priority, id LIMIT 1 FOR UPDATE SKIP LOCKED) UPDATE queue SET hostname = ?, heartbeat = %s, permit = ?, "
      "started_time = %s WHERE id IN (SELECT id FROM queue_item) AND permit IS NULL RETURNING *",
      internal::DbNowPlus(driver), internal::DbNow(driver));
  // Name and limit come first because the locking select stands ahead of the update in the text.
  HY_TRY_ASSIGN(auto args, StatementRunner::MakeArgs(std::string(name), maxPriority, node,
                                                     internal::DbOffset(driver, kQueueLease), NewGUID().String()));
  return getItem(tx, statement, std::move(args));
}

}  // namespace

std::string QueueItem::MarshalJSON() const {
  // Wraps a plain time as a valid NullTime, so that all the times in the object share one format.
  auto time = [](TimePoint t) { return NullTime{t, true}.MarshalJSON(); };
  std::string out = Sprintf("{\"id\":%d,\"name\":%s,\"priority\":%d,\"type\":%d,\"item\":\"%s\"", Id,
                            util::JSONQuote(Name), Priority, Type, util::Base64Encode(Item.data));
  // The comma belongs to the optional member, so leaving metadata out still gives well-formed
  // JSON.
  if (Metadata && !Metadata->data.empty()) out += "," + Sprintf("\"metadata\":\"%s\"", util::Base64Encode(Metadata->data));
  out += ",\"heartbeat\":" + Heartbeat.MarshalJSON() + ",\"hostname\":" + Hostname.MarshalJSON() +
         ",\"permit\":" + Permit.MarshalJSON() + ",\"created_time\":" + time(CreatedTime) +
         ",\"updated_time\":" + time(UpdatedTime) + ",\"started_time\":" + StartedTime.MarshalJSON() + "}";
  return out;
}

std::string QueueNoEntry::Message() const {
  return Sprintf("queue: failed to find matching row w/id: %d and permit: %s", Id, Permit);
}

Result<int64_t> CountItemsInQueue(StatementRunner& db, std::string_view name) {
  int64_t n = 0;
  HY_TRY(db.Get(n, db.Rebind("SELECT COUNT(*) FROM queue WHERE name = ?"), std::string(name)));
  return n;
}

Result<int64_t> CountScheduledItemsInQueue(StatementRunner& db) {
  int64_t n = 0;
  HY_TRY(db.Get(n, "SELECT COUNT(*) FROM queue WHERE type = 1"));
  return n;
}

Result<QueueItem> GetOldestItemByQueueAndHostname(StatementRunner& db, std::string_view name,
                                                  std::string_view hostname) {
  // The host is bound before the name, the reverse of the parameter order, because the query tests
  // hostname first.
  HY_TRY_ASSIGN(auto args, StatementRunner::MakeArgs(std::string(hostname), std::string(name)));
  return getItem(db, "SELECT * FROM queue WHERE hostname = ? AND name = ? ORDER BY started_time NULLS LAST LIMIT 1",
                 std::move(args));
}

Result<QueueItem> GetOldestQueueItem(StatementRunner& db, std::string_view name) {
  HY_TRY_ASSIGN(auto args, StatementRunner::MakeArgs(std::string(name)));
  // Ids stand in for push order here. Priority is ignored, so this need not be the item the next
  // pop would take.
  return getItem(db, "SELECT * FROM queue WHERE name = ? ORDER BY id LIMIT 1", std::move(args));
}

Result<std::vector<QueueItem>> ListAllQueueItems(StatementRunner& db) {
  return selectItems(db, "SELECT * FROM queue", {});
}

Result<std::vector<QueueItem>> ListQueueItems(StatementRunner& db, std::string_view name) {
  HY_TRY_ASSIGN(auto args, StatementRunner::MakeArgs(std::string(name)));
  return selectItems(db, "SELECT * FROM queue WHERE name = ?", std::move(args));
}

Result<std::pair<std::vector<QueueItem>, paging::OffsetInfo>> ListQueueItemsPaged(
    StatementRunner& db, const std::vector<std::string>& names, const paging::OffsetParams& params) {
  // An empty IN list is not valid in PostgreSQL. This return also comes before the page number is
  // checked, so a page number of 0 is handed back as it came.
  if (names.empty()) return std::pair{std::vector<QueueItem>{}, paging::OffsetInfo{params.PageNumber, 0}};
  std::string filter = "name IN (";
  std::vector<SqlValue> args;
  for (size_t i = 0; i < names.size(); i++) {
    // Three names give "name IN (?,?,?)", with one bound value for each.
    filter += i == 0 ? "?" : ",?";
    args.push_back(SqlValue::Text(names[i]));
  }
  filter += ")";
  // The count uses the filter's values alone, so it has to run before the limit and offset are
  // appended. It also rejects a page number below 1 before Offset() is used.
  HY_TRY_ASSIGN(paging::OffsetInfo info, paging::NewOffsetInfo(db, params, "queue", filter, args));
  args.push_back(SqlValue::Int(params.PageSize));
  args.push_back(SqlValue::Int(params.Offset()));
  HY_TRY_ASSIGN(auto items,
                selectItems(db, "SELECT * FROM queue WHERE " + filter + " ORDER BY id LIMIT ? OFFSET ?", std::move(args)));
  return std::pair{std::move(items), info};
}

Status QueueComplete(Store& db, int64_t id, std::string_view permit) {
  return InNewTransaction(db, [&](Store& tx) -> Status {
    // Testing the permit inside the delete makes check and removal one step, so a holder whose
    // lease was swept cannot remove an item that has since been leased to another.
    HY_TRY_ASSIGN(auto r, tx.Exec(tx.Rebind("DELETE FROM queue WHERE id = ? AND permit = ?"), id, std::string(permit)));
    if (r.RowsAffected == 0) return noEntry(id, permit);
    return Ok();
  });
}

Status QueueDelete(Store& db, int64_t id) {
  return InNewTransaction(db, [&](Store& tx) -> Status {
    // Reading the state first is what tells a missing item (4) from a leased one (100); the delete
    // by itself would report zero rows for both.
    bool free = false;
    HY_TRY(NoRowsAs(tx.Get(free, tx.Rebind("SELECT (permit IS NULL) FROM queue where id = ?"), id), 4));
    if (!free) return Unexpected(api::NewApiUserError(100));
    // The condition is repeated because a pop may lease the row after the check above. The delete
    // then matches nothing and the answer is 17.
    HY_TRY_ASSIGN(auto r, tx.Exec(tx.Rebind("DELETE FROM queue WHERE id = ? AND permit IS NULL"), id));
    if (r.RowsAffected == 0) return Unexpected(api::NewApiUserError(17));
    return Ok();
  });
}

Status QueueHeartbeat(Store& db, int64_t id, std::string_view permit, Duration d) {
  return InNewTransaction(db, [&](Store& tx) -> Status {
    const std::string driver = tx.DriverName();
    // The new expiry counts from the present moment and is not added to the old one, so a renewal
    // can also shorten a lease. Expiry is not tested: a lease that has run out can still be
    // renewed until a sweep clears its permit.
    std::string update = Sprintf("UPDATE queue SET heartbeat = %s WHERE id = ? AND permit = ?", internal::DbNowPlus(driver));
    HY_TRY_ASSIGN(auto r, tx.Exec(tx.Rebind(update), internal::DbOffset(driver, d), id, std::string(permit)));
    if (r.RowsAffected != 1) return noEntry(id, permit);
    return Ok();
  });
}

Result<QueueItem> QueuePeek(StatementRunner& db, std::string_view name, const Bytes& payload) {
  QueueItem item;
  HY_TRY(NoRowsAs(db.Get(item, db.Rebind("SELECT * FROM queue WHERE name = ? AND item = ? LIMIT 1"), std::string(name),
                         payload),
                  4));
  return item;
}

Result<QueueItem> QueuePop(Store& db, std::string_view name, int64_t maxPriority) {
  std::string node = CurrentContentSettings().NodeName;
  // Declared outside the lambda so that the popped row outlives it. It is returned only after
  // InNewTransaction reports success, so a failed transaction never hands out a lease.
  QueueItem item;
  HY_TRY(InNewTransaction(db, [&](Store& tx) -> Status {
    auto popped = tx.DriverName() == kSqliteDriverName ? popSqlite(tx, name, maxPriority, node)
                                                       : popPostgres(tx, name, maxPriority, node);
    if (!popped) return Unexpected(popped.error());
    item = std::move(*popped);
    return Ok();
  }));
  return item;
}

Status QueuePush(Store& db, std::string_view name, int64_t type, const Bytes& payload, int64_t priority) {
  return QueuePushWithMetadata(db, name, type, payload, priority, Bytes{});
}

Status QueuePushWithMetadata(Store& db, std::string_view name, int64_t type, const Bytes& payload, int64_t priority,
                             const Bytes& metadata) {
  // Read once, before the transaction starts, so one push follows one value of the setting
  // throughout.
  bool refuseDuplicates = CurrentContentSettings().PreventDuplicateTasks;
  return InNewTransaction(db, [&](Store& tx) -> Status {
    if (refuseDuplicates) {
      if (tx.DriverName() == kPostgresDriverName) {
        // Two hosts pushing one item would both pass the check below before
        // either inserts; equal pushes wait for each other here until the
        // first commits. SQLite's immediate transaction already does this.
        HY_TRY(tx.Exec("SELECT pg_advisory_xact_lock($1, $2)", kPushLockClass,
                       pushLockKey(name, priority, type, payload)));
      }
      int64_t found = 0;
      Status s = tx.Get(found,
                        tx.Rebind("SELECT id FROM queue WHERE name = ? AND priority = ? AND type = ? AND item = ? "
                                  "LIMIT 1"),
                        std::string(name), priority, type, payload);
      // Success here means that a matching row exists, which is the refusal. ErrNoRows is the path
      // that goes on to insert, and any other error stops the push.
      if (s) return Unexpected(ErrDuplicateQueueItem);
      if (!errors::Is(s.error(), ErrNoRows)) return Unexpected(s.error());
    }
    QueueItem item;
    item.Name = std::string(name);
    item.Priority = priority;
    item.Type = type;
    item.Item = payload;
    if (!metadata.data.empty()) item.Metadata = metadata;
    // Permit, hostname and heartbeat are not in the column list, so the push itself sets no lease.
    return InsertReturning(tx,
                           "INSERT INTO queue (name, priority, type, item, metadata) VALUES (:name, :priority, :type, "
                           ":item, :metadata)",
                           item);
  });
}

Status QueueSweep(Store& db, Duration age) {
  // A negative age would move the cutoff into the future and free leases that are still running.
  if (age.ns <= 0) return Unexpected(ErrQueueInvalidAge);
  return InNewTransaction(db, [&](Store& tx) -> Status {
    const std::string driver = tx.DriverName();
    // The cutoff is the database's now plus the negated age. With an age of 300 seconds, a lease
    // that expired 299 seconds ago stays and one that expired 300.5 seconds ago is freed. Items
    // never popped have a NULL heartbeat, which the comparison does not match.
    std::string update =
        Sprintf("UPDATE queue SET permit = NULL, hostname = NULL WHERE heartbeat <= %s", internal::DbNowPlus(driver));
    HY_TRY(tx.Exec(tx.Rebind(update), internal::DbOffset(driver, Duration(-age.ns))));
    return Ok();
  });
}

}  // namespace halyard::store
