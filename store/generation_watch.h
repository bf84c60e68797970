// Keeps a handle's table generations in step with writes made by other
// processes or hosts, so that caches see them within one period. SQLite:
// PRAGMA data_version, read on a connection of its own every period, bumps
// every table when it changes. PostgreSQL: a trigger on each tracked table
// notifies channel "halyard_cache" with the table's name, and one listening
// connection bumps what it hears; while it is down, the generations are not
// live and the caches are bypassed.
#pragma once

#include <memory>

#include "store/db.h"
#include "store/executor.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::store {

// The channel the triggers notify.
inline constexpr std::string_view kCacheChannel = "halyard_cache";

// Creates the notifying trigger on every tracked table that lacks it. For
// PostgreSQL; safe when several servers start at once.
[[nodiscard]] Status InstallCacheTriggers(StatementRunner& db);

// A running watch; destroying it stops its thread (within one period) and
// marks the generations not live.
class GenerationWatch {
 public:
  virtual ~GenerationWatch() = default;
};

// Starts watching db, which must outlive the watch, on a thread of its own.
// The generations become live once the first check has run (on PostgreSQL:
// once it listens), so a cache keeps nothing before then.
[[nodiscard]] std::unique_ptr<GenerationWatch> WatchGenerations(DB& db, Duration period);

}  // namespace halyard::store
