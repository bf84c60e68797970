/*
 * Compares the database's schema version with the program's on a timer and reports a mismatch as a
 * fatal message. Open or ForHandle makes a watcher; Run turns ticks into calls of Check, and Start
 * puts that same loop on a member thread that the destructor stops. WatchSchema instead hands the
 * watcher to a detached thread, where a message ends the process.
 */
#include "store/watch.h"

#include <chrono>

#include "store/connection.h"
#include "store/errors.h"
#include "store/executor.h"
#include "store/schema.h"
#include "util/detached.h"
#include "util/fmt.h"
#include "util/jitter_ticker.h"
#include "zqlog/logger.h"

namespace halyard::store {

// Holds set by reference, so the table set must outlive the watcher.
SchemaWatcher::SchemaWatcher(std::shared_ptr<DB> db, const TableSet& set, std::vector<int64_t> versions)
    : db_(std::move(db)), set_(set), versions_(std::move(versions)) {}

SchemaWatcher::~SchemaWatcher() {
  // Cancel before join: the loop ends with its context, and joining first would wait for good
  // under a background context. Neither step runs when Start was not called.
  if (cancel_) cancel_();
  if (thread_.joinable()) thread_.join();
}

Result<std::unique_ptr<SchemaWatcher>> SchemaWatcher::Open(const StoreOptions& options, std::string_view provider,
                                                           const TableSet& tableSet) {
  auto db = createDbConn(options, provider, tableSet);
  if (!db) return Unexpected(Errorf("Cannot connect to %s db: %s", tableSet.Name(), db.error().Message()));
  HY_TRY_ASSIGN(std::string suffix, getSuffix((*db)->DriverName()));
  HY_TRY_ASSIGN(auto versions, getSchemaVersions(options, tableSet, suffix));
  return std::unique_ptr<SchemaWatcher>(new SchemaWatcher(std::move(*db), tableSet, std::move(versions)));
}

std::unique_ptr<SchemaWatcher> SchemaWatcher::ForHandle(std::shared_ptr<DB> db, const TableSet& tableSet,
                                                        std::vector<int64_t> versions) {
  return std::unique_ptr<SchemaWatcher>(new SchemaWatcher(std::move(db), tableSet, std::move(versions)));
}

std::optional<std::string> SchemaWatcher::Check() {
  auto exec = NewBaseConn(db_);
  auto upToDate = isSchemaUpToDate(*exec, set_.MetaDataTableName(), versions_, false);
  if (!upToDate) {
    // A transient error says nothing about the schema, so it counts as no finding and the next
    // tick asks again.
    if (IsPostgresErrTransient(upToDate.error())) {
      zqlog::Warnf(
          "Warning: The network connection between Orvane Halyard and its database is unstable: schema check failed "
          "with: %s",
          upToDate.error().Message());
      return std::nullopt;
    }
    return Sprintf("Error: Schema check failed. Orvane Halyard will restart: %s", upToDate.error().Message());
  }
  if (!*upToDate) return std::string("Error: Schema check failed. Orvane Halyard will restart.");
  return std::nullopt;
}

void SchemaWatcher::Run(const Context& ctx, Duration period, const std::function<void(const std::string&)>& fatal) {
  auto ticks = util::NewJitterTicker(ctx, period, Duration());
  while (ticks->Receive()) {
    if (auto message = Check()) fatal(*message);
  }
}

void SchemaWatcher::Start(Duration period, std::function<void(const std::string&)> fatal, const Context& ctx) {
  auto [child, cancel] = WithCancel(ctx);
  cancel_ = std::move(cancel);
  // The thread works on this, which the destructor's join keeps alive. Call Start once: assigning
  // over a joinable std::thread terminates the process.
  thread_ = std::thread([this, child, period, fatal = std::move(fatal)] { Run(child, period, fatal); });
}

Status WatchSchema(const Context& ctx, const StoreOptions& options, std::string_view provider,
                   const TableSet& tableSet, bool ignoreSchemaDowngrade) {
  if (provider == "sqlite3" || ignoreSchemaDowngrade) return Ok();
  HY_TRY_ASSIGN(auto watcher, SchemaWatcher::Open(options, provider, tableSet));
  // The thread owns the watch and ends it when ctx is done; a failed check
  // ends the process.
  util::Detach([ctx, w = std::shared_ptr<SchemaWatcher>(std::move(watcher))] {
    // Run, not Start: thread_ stays empty, so the watcher can be destroyed on this very thread
    // without joining itself.
    w->Run(ctx, std::chrono::seconds(30), [](const std::string& message) { zqlog::Fatalf("%s", message); });
  });
  return Ok();
}

}  // namespace halyard::store
