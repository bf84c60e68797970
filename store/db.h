// The pooled database handle of the mapping layer (DB), its transactions
// (Tx), pinned connections (Conn) and row cursors (Rows). One DB serves all
// tasks; each statement borrows a connection for its duration, a Tx or a
// Conn keeps one until it ends, and a Rows keeps its connection until it is
// closed or destroyed. Every entry point refuses to run inside a
// util::NonBlockingScope (ErrWouldBlock, and an assertion in debug builds):
// a step on an I/O thread must not wait for the database.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/generations.h"
#include "store/internal/driver.h"
#include "store/storetypes/sql_value.h"
#include "store/tracing.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/value.h"

namespace halyard::store {

struct ExecResult {
  int64_t RowsAffected = 0;
  int64_t LastInsertId = 0;
};

// The pool's figures, read by the metrics service.
struct PoolStats {
  int MaxOpenConnections = 0;
  int OpenConnections = 0;
  int InUse = 0;
  int Idle = 0;
  int64_t WaitCount = 0;
  Duration WaitDuration;
  int64_t MaxIdleClosed = 0;
  int64_t MaxLifetimeClosed = 0;
};

namespace internal {
class Pool;
struct Lease;
struct RowsState;
struct Tracing;

// A counted hold on a leased connection; the last hold gives it back to its
// pool. Copies share the hold.
class LeaseRef {
 public:
  LeaseRef() = default;
  explicit LeaseRef(Lease* lease);
  LeaseRef(const LeaseRef& other);
  LeaseRef& operator=(const LeaseRef& other);
  LeaseRef(LeaseRef&& other) noexcept : lease_(std::exchange(other.lease_, nullptr)) {}
  LeaseRef& operator=(LeaseRef&& other) noexcept;
  ~LeaseRef() { reset(); }
  Lease* operator->() const { return lease_; }
  explicit operator bool() const { return lease_ != nullptr; }
  void reset();

 private:
  Lease* lease_ = nullptr;
};
}  // namespace internal

// A result being read; movable, closes itself when destroyed.
class Rows {
 public:
  Rows();
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  const std::vector<std::string>& Columns() const;
  // Moves to the next row; false after the last one.
  [[nodiscard]] Result<bool> Next();
  // The values of the current row.
  const SqlValue& At(size_t i) const;
  SqlValue& Mutable(size_t i);
  // All of them, which a reader may move from: one call for a whole row.
  std::span<SqlValue> MutableRow();
  size_t Width() const;
  // About how many rows the result holds (0: unknown).
  size_t SizeHint() const;
  // Reads the current row's columns into dest, in order; the count must
  // match.
  template <class... T>
  [[nodiscard]] Status Scan(T&... dest);
  // Gives the connection back; later calls do nothing.
  void Close();

  // Made by the handles only.
  explicit Rows(std::unique_ptr<internal::RowsState> state);

 private:
  std::unique_ptr<internal::RowsState> state_;
};

class Tx;
class Conn;

// Whether this library was built with assertions, so that entering the
// store inside a non-blocking step stops the program instead of answering
// ErrWouldBlock (tests ask, since their own code may be built otherwise).
bool NonBlockingEntryAborts();

class DB : public std::enable_shared_from_this<DB> {
 public:
  // A handle over connector under driverName; spans carry attributes.
  static std::shared_ptr<DB> Open(std::string driverName, internal::Connector connector);
  ~DB();

  const std::string& DriverName() const { return driverName_; }

  // At most n connections open at once; 0 or less is unlimited.
  void SetMaxOpenConns(int n);
  // At most n idle connections kept; 0 or less keeps none.
  void SetMaxIdleConns(int n);
  // A connection is reused for at most d; 0 or less is forever.
  void SetConnMaxLifetime(Duration d);
  PoolStats Stats() const;

  // Records spans through tracer (none: no tracing).
  void SetTracer(std::shared_ptr<SqlTracer> tracer, SpanAttributes attributes);

  [[nodiscard]] Status Ping();
  // Closes idle connections now and busy ones when they come back; every
  // later call fails with ErrDatabaseClosed.
  [[nodiscard]] Status Close();

  [[nodiscard]] Result<ExecResult> Exec(std::string_view query, std::span<const SqlValue> args);
  [[nodiscard]] Result<Rows> Query(std::string_view query, std::span<const SqlValue> args);
  // Several statements without parameters, in order, on one connection.
  [[nodiscard]] Status ExecScript(std::string_view script);
  [[nodiscard]] Result<std::shared_ptr<Tx>> Begin();
  // A connection kept for the caller until Close (session state such as
  // advisory locks lives on it).
  [[nodiscard]] Result<std::shared_ptr<Conn>> Pin();
  // A connection of its own, opened outside the pool's limit and closed
  // when the Conn ends: for a watch that holds one for as long as it runs,
  // which must not take a place a small pool needs.
  [[nodiscard]] Result<std::shared_ptr<Conn>> PinOwn();

  // The generations of the tracked tables, bumped once a write to one of
  // them through this handle has committed (a schema change or script
  // bumps them all).
  const std::shared_ptr<TableGenerations>& Generations() const { return generations_; }

  // One object kept with this handle for as long as it lives (the caches
  // over it), made by make() on the first call; every call must name the
  // same type T. It is destroyed first when the handle goes, while the
  // handle still works.
  template <class T, class Make>
  T& Attachment(Make&& make) {
    std::call_once(attachOnce_, [&] { attachment_ = std::forward<Make>(make)(); });
    return *static_cast<T*>(attachment_.get());
  }

 private:
  DB(std::string driverName, internal::Connector connector);
  std::string driverName_;
  std::shared_ptr<internal::Pool> pool_;
  std::shared_ptr<internal::Tracing> tracing_;
  std::shared_ptr<TableGenerations> generations_;
  std::once_flag attachOnce_;
  std::shared_ptr<void> attachment_;
};

// One transaction; used by the task that began it.
class Tx {
 public:
  ~Tx();
  [[nodiscard]] Result<ExecResult> Exec(std::string_view query, std::span<const SqlValue> args);
  [[nodiscard]] Result<Rows> Query(std::string_view query, std::span<const SqlValue> args);
  [[nodiscard]] Status ExecScript(std::string_view script);
  [[nodiscard]] Status Commit();
  [[nodiscard]] Status Rollback();

 private:
  friend class DB;
  Tx(internal::LeaseRef lease, std::shared_ptr<internal::Tracing> tracing,
     std::shared_ptr<TableGenerations> generations);
  Status Done() const;
  internal::LeaseRef lease_;
  std::shared_ptr<internal::Tracing> tracing_;
  std::shared_ptr<TableGenerations> generations_;
  // The tracked tables written so far, bumped when the commit succeeds.
  TableMask written_ = 0;
  bool done_ = false;
};

// A pinned connection.
class Conn {
 public:
  ~Conn();
  [[nodiscard]] Result<ExecResult> Exec(std::string_view query, std::span<const SqlValue> args);
  // ctx may end a long wait (the driver cancels the statement); its error
  // (ErrDeadlineExceeded, ErrCanceled) is returned then.
  [[nodiscard]] Result<Rows> Query(const Context& ctx, std::string_view query, std::span<const SqlValue> args);
  [[nodiscard]] Result<Rows> Query(std::string_view query, std::span<const SqlValue> args);
  // Waits up to timeoutMs for notifications of channels the session
  // listens to and returns their payloads (none when the time ran out).
  // PostgreSQL only; an error when the connection broke.
  [[nodiscard]] Result<std::vector<std::string>> WaitNotifications(int timeoutMs);
  // Gives the connection back to the pool.
  void Close();
  // Closes the connection itself, ending its session and everything the
  // session holds.
  void Discard();

 private:
  friend class DB;
  Conn(internal::LeaseRef lease, std::shared_ptr<internal::Tracing> tracing,
       std::shared_ptr<TableGenerations> generations);
  // Bumps every table written on this connection so far, after each
  // statement: the session may be inside a transaction of its own, whose
  // COMMIT is just another statement.
  void bumpWritten(std::string_view query);
  internal::LeaseRef lease_;
  std::shared_ptr<internal::Tracing> tracing_;
  std::shared_ptr<TableGenerations> generations_;
  TableMask written_ = 0;
};

template <class... T>
Status Rows::Scan(T&... dest) {
  if (Width() != sizeof...(T)) {
    return Unexpected(Errorf("sql: expected %d destination arguments in Scan, not %d", static_cast<int>(Width()),
                             static_cast<int>(sizeof...(T))));
  }
  size_t i = 0;
  Status result = Ok();
  (
      [&] {
        if (!result) return;
        Status s = ScanValue(dest, At(i));
        if (!s) {
          result = Unexpected(Errorf("sql: Scan error on column index %d, name %q: %w", static_cast<int>(i),
                                     Columns()[i], s.error()));
        }
        i++;
      }(),
      ...);
  return result;
}

}  // namespace halyard::store
