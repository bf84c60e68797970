// The interface between the pooled handle and one physical connection of a
// database client library (SQLite or PostgreSQL). Only store/ uses it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/storetypes/sql_value.h"
#include "util/context.h"
#include "util/errors.h"

namespace halyard::store::internal {

struct DriverResult {
  int64_t rowsAffected = 0;
  int64_t lastInsertId = 0;
};

// A result being read. The connection it came from stays busy until it is
// released.
class DriverRows {
 public:
  virtual const std::vector<std::string>& Columns() const = 0;
  // Fills row with the next row's values; false after the last row.
  [[nodiscard]] virtual Result<bool> Next(std::vector<SqlValue>& row) = 0;
  // About how many rows the result holds (0: unknown), for a reader that
  // keeps them all and would rather not grow its list row by row.
  virtual size_t SizeHint() const { return 0; }
  // Ends the result; the object may be reused by its connection.
  virtual void Release() { delete this; }

 protected:
  virtual ~DriverRows() = default;
};

struct ReleaseRows {
  void operator()(DriverRows* r) const { r->Release(); }
};
// A result owned by its reader.
using RowsHandle = std::unique_ptr<DriverRows, ReleaseRows>;

// One connection; used by one thread at a time.
class DriverConn {
 public:
  virtual ~DriverConn() = default;
  // One statement with positional parameters.
  [[nodiscard]] virtual Result<DriverResult> Exec(std::string_view query, std::span<const SqlValue> args) = 0;
  // One statement; ctx, when given, may cancel a long wait.
  [[nodiscard]] virtual Result<RowsHandle> Query(std::string_view query,
                                                                  std::span<const SqlValue> args,
                                                                  const Context* ctx) = 0;
  // Several statements without parameters, run in order; the first failure
  // stops the script.
  [[nodiscard]] virtual Status ExecScript(std::string_view script) = 0;
  [[nodiscard]] virtual Status Begin() = 0;
  [[nodiscard]] virtual Status Commit() = 0;
  [[nodiscard]] virtual Status Rollback() = 0;
  [[nodiscard]] virtual Status Ping() = 0;
  // The connection is broken and must not return to the pool.
  virtual bool Bad() const = 0;
  // Cheap check before an idle connection is handed out again.
  virtual bool Healthy() { return !Bad(); }
  // Payloads of notifications that arrive within timeoutMs (PostgreSQL's
  // LISTEN); drivers without them fail.
  [[nodiscard]] virtual Result<std::vector<std::string>> WaitNotifications(int timeoutMs) {
    (void)timeoutMs;
    return Unexpected(errors::New("sql: the driver has no notifications"));
  }
};

using Connector = std::function<Result<std::unique_ptr<DriverConn>>()>;

}  // namespace halyard::store::internal
