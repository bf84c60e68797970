// The schema watch: a server sharing a PostgreSQL database with others
// re-checks the schema version every 30 seconds on a connection of its own
// and ends the process (to be restarted) when another server changed it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "store/db.h"
#include "store/options.h"
#include "store/table_set.h"
#include "util/context.h"
#include "util/errors.h"

namespace halyard::store {

// Starts the watch for tableSet, which runs until ctx is done; does nothing
// on SQLite or when downgrades are ignored. An open failure reads "Cannot
// connect to %s db: %s".
[[nodiscard]] Status WatchSchema(const Context& ctx, const StoreOptions& options, std::string_view provider,
                                 const TableSet& tableSet, bool ignoreSchemaDowngrade);

// One watch: its own handle, the set and the program's versions.
class SchemaWatcher {
 public:
  [[nodiscard]] static Result<std::unique_ptr<SchemaWatcher>> Open(const StoreOptions& options,
                                                                   std::string_view provider,
                                                                   const TableSet& tableSet);
  // A watch over an open handle with the program's versions.
  static std::unique_ptr<SchemaWatcher> ForHandle(std::shared_ptr<DB> db, const TableSet& tableSet,
                                                  std::vector<int64_t> versions);
  ~SchemaWatcher();

  // One comparison: nothing when up to date, a warning for a transient
  // failure; otherwise the fatal message, which the caller must act on.
  std::optional<std::string> Check();
  // Checks every period (the first one a period after the start) on a
  // thread of its own, until ctx is done or the watcher is destroyed, and
  // calls fatal with the message of a failed check.
  void Start(Duration period, std::function<void(const std::string&)> fatal,
             const Context& ctx = Context::Background());
  // The same checks on the calling thread, until ctx is done.
  void Run(const Context& ctx, Duration period, const std::function<void(const std::string&)>& fatal);

 private:
  SchemaWatcher(std::shared_ptr<DB> db, const TableSet& set, std::vector<int64_t> versions);
  std::shared_ptr<DB> db_;
  const TableSet& set_;
  std::vector<int64_t> versions_;
  CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace halyard::store
