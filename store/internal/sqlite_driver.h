// SQLite connections through libsqlite3, with the per-connection settings of
// the store's SQLite URI and the connect hook that registers
// halyard_generate_uuid_v4.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "store/internal/driver.h"

struct sqlite3;

namespace halyard::store::internal {

class AsideCheckpointer;

// The settings a "file:PATH?params" URI carries.
struct SqliteParams {
  std::string path;
  std::string txlock = "deferred";  // deferred, immediate or exclusive
  std::string cache;                // "", shared or private
  std::string journal;              // journal mode, e.g. WAL
  std::string synchronous;          // "" (the library's FULL) or a level, e.g. NORMAL
  std::optional<int> busyTimeoutMs;
  bool foreignKeys = false;
  // Set (not from the URI): the connections' commits leave the log's
  // checkpoints to this one thread (see NewAsideCheckpointer).
  std::shared_ptr<AsideCheckpointer> checkpointAside;
  // Set (not from the URI): each transaction's log frames are written with
  // one call (see BatchedLogVfsName).
  bool batchedLog = false;
};

// Checkpoints of the write-ahead log of the file at path on a thread and
// connection of its own, so that the commit that fills the log does not
// wait for the checkpoint's copying and syncs: a writer that must keep up
// with a stream of records then never stalls for them. The log is
// checkpointed at the library's usual size of 1000 pages; one that grows
// to four times that while the thread is behind is checkpointed by the
// committing connection, as without this, once the thread's pass is done.
// The thread starts at the first checkpoint, keeps a connection of its own
// from pass to pass (closed whenever one of the file's other connections
// closes) and ends when its last holder lets it go.
[[nodiscard]] std::shared_ptr<AsideCheckpointer> NewAsideCheckpointer(std::string path);

// Reads the URI; the path is everything between "file:" and the first "?"
// or "#", percent-decoded.
[[nodiscard]] Result<SqliteParams> ParseSqliteURI(std::string_view uri);

// Opens one connection and applies every setting of params. With a busy
// timeout above 0 the connection waits for a lock with short jittered
// pauses until the timeout has passed since the wait began (BEGIN and
// COMMIT, and a statement's first step where a retry is safe, are tried
// again too); a wait that runs out fails with the SqliteError of
// SQLITE_BUSY wrapped in "gave up waiting for a lock on the database after
// D (busy timeout T): ...".
[[nodiscard]] Result<std::unique_ptr<DriverConn>> OpenSqliteConn(const SqliteParams& params);

// The SqliteError of result code rc, with db's extended code and message
// when there is a handle.
[[nodiscard]] Error SqliteErr(sqlite3* db, int rc);

}  // namespace halyard::store::internal
