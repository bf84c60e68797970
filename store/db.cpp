#include "store/db.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "store/errors.h"
#include "store/internal/written_tables.h"
#include "util/blocking.h"

namespace halyard::store {

namespace internal {

using Clock = std::chrono::steady_clock;

struct Tracing {
  std::shared_ptr<SqlTracer> tracer;
  SpanAttributes attributes;

  template <class F>
  auto Run(std::string_view op, std::string_view query, F&& f) {
    if (!tracer) return f();
    auto end = tracer->Start(op, query, attributes);
    auto r = f();
    if (end) {
      if (r) {
        end(Ok());
      } else {
        end(Unexpected(r.error()));
      }
    }
    return r;
  }
};

// One connection of the pool with what travels with it. Leases live as
// long as their connection, so that handing one out allocates nothing.
struct Lease {
  std::unique_ptr<DriverConn> conn;
  Clock::time_point created;
  // Set while the lease is out: keeps the pool alive for the release.
  std::shared_ptr<Pool> pool;
  std::atomic<int> refs{0};
  bool discard = false;
  // Opened outside the pool's limit; closed when given back.
  bool own = false;
  // A row buffer reused by the results read on this connection.
  std::vector<SqlValue> rowBuffer;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(Connector connector) : connector_(std::move(connector)) {}

  Result<LeaseRef> Acquire();
  // A new connection that does not count against the limit.
  Result<LeaseRef> AcquireOwn();
  // Takes a lease back whose last hold ended.
  void Release(Lease* lease);

  void SetMaxOpen(int n) {
    std::lock_guard lock(mu_);
    maxOpen_ = n;
    if (n > 0 && maxIdle_ > n) maxIdle_ = n;
    cv_.notify_all();
  }
  void SetMaxIdle(int n) {
    std::deque<std::unique_ptr<Lease>> drop;
    {
      std::lock_guard lock(mu_);
      maxIdle_ = n < 0 ? 0 : n;
      if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
      while (static_cast<int>(idle_.size()) > maxIdle_) {
        drop.push_back(std::move(idle_.front()));
        idle_.pop_front();
        open_--;
        maxIdleClosed_++;
      }
      cv_.notify_all();
    }
  }
  void SetLifetime(Duration d) {
    std::lock_guard lock(mu_);
    lifetime_ = d;
  }
  PoolStats Stats() const {
    std::lock_guard lock(mu_);
    PoolStats s;
    s.MaxOpenConnections = maxOpen_ > 0 ? maxOpen_ : 0;
    s.OpenConnections = open_;
    s.Idle = static_cast<int>(idle_.size());
    s.InUse = open_ - s.Idle;
    s.WaitCount = waitCount_;
    s.WaitDuration = Duration(waitNs_);
    s.MaxIdleClosed = maxIdleClosed_;
    s.MaxLifetimeClosed = maxLifetimeClosed_;
    return s;
  }
  void Close() {
    std::deque<std::unique_ptr<Lease>> drop;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      open_ -= static_cast<int>(idle_.size());
      drop.swap(idle_);
      cv_.notify_all();
    }
  }

 private:
  bool Expired(Clock::time_point created) const {
    return lifetime_.ns > 0 && Clock::now() - created >= lifetime_.chrono();
  }
  LeaseRef HandOut(Lease* lease, bool waited, Clock::time_point waitStart) {
    if (waited) {
      std::lock_guard lock(mu_);
      waitNs_ += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - waitStart).count();
    }
    lease->pool = shared_from_this();
    return LeaseRef(lease);
  }

  Connector connector_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Lease>> idle_;
  int open_ = 0;
  int maxOpen_ = 0;
  int maxIdle_ = 2;
  Duration lifetime_;
  bool closed_ = false;
  int64_t waitCount_ = 0;
  int64_t waitNs_ = 0;
  int64_t maxIdleClosed_ = 0;
  int64_t maxLifetimeClosed_ = 0;
  // How long the last new connection took to open: the longest an
  // acquire past the idle limit waits for one to come back first.
  static constexpr std::chrono::microseconds kMaxReuseWait{10'000};
  std::chrono::microseconds connectTime_{0};
  // Acquires waiting for a connection to come back.
  int waiters_ = 0;
};

LeaseRef::LeaseRef(Lease* lease) : lease_(lease) {
  if (lease_) lease_->refs.fetch_add(1, std::memory_order_relaxed);
}

LeaseRef::LeaseRef(const LeaseRef& other) : lease_(other.lease_) {
  if (lease_) lease_->refs.fetch_add(1, std::memory_order_relaxed);
}

LeaseRef& LeaseRef::operator=(const LeaseRef& other) {
  if (this != &other) {
    LeaseRef copy(other);
    *this = std::move(copy);
  }
  return *this;
}

LeaseRef& LeaseRef::operator=(LeaseRef&& other) noexcept {
  if (this != &other) {
    reset();
    lease_ = std::exchange(other.lease_, nullptr);
  }
  return *this;
}

void LeaseRef::reset() {
  Lease* l = std::exchange(lease_, nullptr);
  if (l && l->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::shared_ptr<Pool> pool = std::move(l->pool);
    pool->Release(l);
  }
}

Result<LeaseRef> Pool::Acquire() {
  std::unique_lock lock(mu_);
  bool waited = false;
  bool reuseWaited = false;
  Clock::time_point waitStart;
  while (true) {
    if (closed_) return Unexpected(ErrDatabaseClosed);
    while (!idle_.empty()) {
      std::unique_ptr<Lease> item = std::move(idle_.back());
      idle_.pop_back();
      if (Expired(item->created)) {
        open_--;
        maxLifetimeClosed_++;
        lock.unlock();
        item.reset();
        lock.lock();
        continue;
      }
      lock.unlock();
      if (!item->conn->Healthy()) {
        item.reset();
        lock.lock();
        open_--;
        cv_.notify_one();
        continue;
      }
      return HandOut(item.release(), waited, waitStart);
    }
    if (maxOpen_ <= 0 || open_ < maxOpen_) {
      // Past the idle limit a new connection is closed again soon after
      // its release, and under steady load another is opened right after:
      // each a new session for the database (PostgreSQL forks a process
      // and its statements are prepared afresh). A connection given back
      // within about the time an open takes is taken instead.
      if (!reuseWaited && maxIdle_ > 0 && open_ >= maxIdle_ && connectTime_.count() > 0) {
        reuseWaited = true;
        waiters_++;
        cv_.wait_for(lock, connectTime_, [this] { return closed_ || !idle_.empty(); });
        waiters_--;
        continue;
      }
      open_++;
      lock.unlock();
      const Clock::time_point connectStart = Clock::now();
      auto conn = connector_();
      if (!conn) {
        std::lock_guard again(mu_);
        open_--;
        cv_.notify_one();
        return Unexpected(conn.error());
      }
      auto* lease = new Lease;
      lease->conn = std::move(*conn);
      lease->created = Clock::now();
      {
        std::lock_guard again(mu_);
        connectTime_ = std::min(std::chrono::duration_cast<std::chrono::microseconds>(lease->created - connectStart),
                                kMaxReuseWait);
      }
      return HandOut(lease, waited, waitStart);
    }
    if (!waited) {
      waited = true;
      waitCount_++;
      waitStart = Clock::now();
    }
    waiters_++;
    cv_.wait(lock);
    waiters_--;
  }
}

Result<LeaseRef> Pool::AcquireOwn() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Unexpected(ErrDatabaseClosed);
  }
  HY_TRY_ASSIGN(auto conn, connector_());
  auto* lease = new Lease;
  lease->conn = std::move(conn);
  lease->created = Clock::now();
  lease->own = true;
  lease->pool = shared_from_this();
  return LeaseRef(lease);
}

void Pool::Release(Lease* lease) {
  std::unique_ptr<Lease> owned(lease);
  if (lease->own) return;
  std::unique_lock lock(mu_);
  // Each close counts under its first reason only; a dropped connection
  // under none.
  bool dropped = closed_ || lease->discard || lease->conn->Bad();
  bool expired = !dropped && Expired(lease->created);
  // A connection someone waits for stays for them whatever the idle limit:
  // closed, it would make the waiter open a new one. On a busy machine a
  // woken waiter may take a while to run, and releases meanwhile filled the
  // idle list and were closed.
  bool full = !dropped && !expired && static_cast<int>(idle_.size()) >= maxIdle_ + waiters_;
  if (!dropped && !expired && !full) {
    idle_.push_back(std::move(owned));
  } else {
    if (expired) maxLifetimeClosed_++;
    if (full) maxIdleClosed_++;
    open_--;
  }
  cv_.notify_one();
  lock.unlock();
  owned.reset();
}

struct RowsState {
  LeaseRef lease;
  RowsHandle rows;
  std::vector<SqlValue> row;
  // An autocommitted write that returns rows commits when its result ends:
  // its tables are bumped then, not before.
  std::shared_ptr<TableGenerations> generations;
  TableMask written = 0;
};

}  // namespace internal

namespace {

const std::vector<std::string>& NoColumns() {
  static const std::vector<std::string> none;
  return none;
}

// A finished result's state, kept for the thread's next query: every query
// needs one, and a thread seldom holds two results at once.
thread_local std::unique_ptr<internal::RowsState> spareRowsState;

// A step on an I/O thread must never wait for the database: the caller is
// told to move it to the blocking pool, and a debug build stops at once so
// that a step wrongly marked non-blocking fails its tests.
Status refuseNonBlocking() {
  if (!util::InNonBlockingScope()) return Ok();
  assert(!"the store was entered inside a non-blocking step");
  return Unexpected(util::ErrWouldBlock);
}

// bumpOnClose, when set, receives the tables the statement wrote once its
// result has ended.
Result<Rows> QueryOn(internal::LeaseRef lease, internal::Tracing& tracing, std::string_view query,
                     std::span<const SqlValue> args, const Context* ctx,
                     const std::shared_ptr<TableGenerations>* bumpOnClose) {
  return tracing.Run("query", query, [&]() -> Result<Rows> {
    HY_TRY_ASSIGN(auto rows, lease->conn->Query(query, args, ctx));
    std::unique_ptr<internal::RowsState> state = std::move(spareRowsState);
    if (!state) state = std::make_unique<internal::RowsState>();
    state->row.swap(lease->rowBuffer);
    state->lease = std::move(lease);
    state->rows = std::move(rows);
    if (bumpOnClose != nullptr) {
      state->written = internal::WrittenTables(query);
      if (state->written != 0) state->generations = *bumpOnClose;
    }
    return Rows(std::move(state));
  });
}

}  // namespace

bool NonBlockingEntryAborts() {
#ifdef NDEBUG
  return false;
#else
  return true;
#endif
}

Rows::Rows() = default;
Rows::Rows(std::unique_ptr<internal::RowsState> state) : state_(std::move(state)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    Close();
    state_ = std::move(other.state_);
  }
  return *this;
}
Rows::~Rows() {
  Close();
  if (state_ && !state_->rows && !state_->lease && !spareRowsState) {
    state_->row.clear();
    spareRowsState = std::move(state_);
  }
}

const std::vector<std::string>& Rows::Columns() const {
  return state_ && state_->rows ? state_->rows->Columns() : NoColumns();
}

Result<bool> Rows::Next() {
  if (!state_ || !state_->rows) return false;
  auto r = state_->rows->Next(state_->row);
  if (!r || !*r) Close();
  return r;
}

const SqlValue& Rows::At(size_t i) const { return state_->row[i]; }
SqlValue& Rows::Mutable(size_t i) { return state_->row[i]; }
std::span<SqlValue> Rows::MutableRow() { return state_ ? std::span<SqlValue>(state_->row) : std::span<SqlValue>(); }
size_t Rows::Width() const { return state_ ? state_->row.size() : 0; }
size_t Rows::SizeHint() const { return state_ && state_->rows ? state_->rows->SizeHint() : 0; }

void Rows::Close() {
  if (state_ && state_->rows) {
    state_->rows.reset();
    if (state_->lease && state_->lease->rowBuffer.empty()) state_->lease->rowBuffer.swap(state_->row);
    state_->lease.reset();
    if (state_->generations) {
      state_->generations->Bump(std::exchange(state_->written, 0));
      state_->generations.reset();
    }
  }
}

DB::DB(std::string driverName, internal::Connector connector)
    : driverName_(std::move(driverName)),
      pool_(std::make_shared<internal::Pool>(std::move(connector))),
      tracing_(std::make_shared<internal::Tracing>()),
      generations_(std::make_shared<TableGenerations>()) {}

DB::~DB() {
  attachment_.reset();
  pool_->Close();
}

std::shared_ptr<DB> DB::Open(std::string driverName, internal::Connector connector) {
  return std::shared_ptr<DB>(new DB(std::move(driverName), std::move(connector)));
}

void DB::SetMaxOpenConns(int n) { pool_->SetMaxOpen(n); }
void DB::SetMaxIdleConns(int n) { pool_->SetMaxIdle(n); }
void DB::SetConnMaxLifetime(Duration d) { pool_->SetLifetime(d); }
PoolStats DB::Stats() const { return pool_->Stats(); }

void DB::SetTracer(std::shared_ptr<SqlTracer> tracer, SpanAttributes attributes) {
  auto t = std::make_shared<internal::Tracing>();
  t->tracer = std::move(tracer);
  t->attributes = std::move(attributes);
  tracing_ = std::move(t);
}

Status DB::Ping() {
  HY_TRY(refuseNonBlocking());
  HY_TRY_ASSIGN(auto lease, pool_->Acquire());
  return lease->conn->Ping();
}

Status DB::Close() {
  pool_->Close();
  return Ok();
}

Result<ExecResult> DB::Exec(std::string_view query, std::span<const SqlValue> args) {
  HY_TRY(refuseNonBlocking());
  HY_TRY_ASSIGN(auto lease, pool_->Acquire());
  auto r = tracing_->Run("exec", query, [&]() -> Result<ExecResult> {
    HY_TRY_ASSIGN(auto r, lease->conn->Exec(query, args));
    return ExecResult{r.rowsAffected, r.lastInsertId};
  });
  // Bumped also after a failure: a statement that failed late may have
  // committed part of its work.
  generations_->Bump(internal::WrittenTables(query));
  return r;
}

Result<Rows> DB::Query(std::string_view query, std::span<const SqlValue> args) {
  HY_TRY(refuseNonBlocking());
  HY_TRY_ASSIGN(auto lease, pool_->Acquire());
  return QueryOn(std::move(lease), *tracing_, query, args, nullptr, &generations_);
}

Status DB::ExecScript(std::string_view script) {
  HY_TRY(refuseNonBlocking());
  HY_TRY_ASSIGN(auto lease, pool_->Acquire());
  Status s = tracing_->Run("exec", script, [&] { return lease->conn->ExecScript(script); });
  generations_->BumpAll();
  return s;
}

Result<std::shared_ptr<Tx>> DB::Begin() {
  HY_TRY(refuseNonBlocking());
  HY_TRY_ASSIGN(auto lease, pool_->Acquire());
  HY_TRY(tracing_->Run("begin", "", [&] { return lease->conn->Begin(); }));
  return std::shared_ptr<Tx>(new Tx(std::move(lease), tracing_, generations_));
}

Result<std::shared_ptr<Conn>> DB::Pin() {
  HY_TRY(refuseNonBlocking());
  HY_TRY_ASSIGN(auto lease, pool_->Acquire());
  return std::shared_ptr<Conn>(new Conn(std::move(lease), tracing_, generations_));
}

Result<std::shared_ptr<Conn>> DB::PinOwn() {
  HY_TRY(refuseNonBlocking());
  HY_TRY_ASSIGN(auto lease, pool_->AcquireOwn());
  return std::shared_ptr<Conn>(new Conn(std::move(lease), tracing_, generations_));
}

Tx::Tx(internal::LeaseRef lease, std::shared_ptr<internal::Tracing> tracing,
       std::shared_ptr<TableGenerations> generations)
    : lease_(std::move(lease)), tracing_(std::move(tracing)), generations_(std::move(generations)) {}

Tx::~Tx() {
  if (!done_ && lease_) {
    (void)lease_->conn->Rollback();
  }
}

Status Tx::Done() const {
  if (done_) return Unexpected(errors::New("sql: transaction has already been committed or rolled back"));
  return Ok();
}

Result<ExecResult> Tx::Exec(std::string_view query, std::span<const SqlValue> args) {
  HY_TRY(Done());
  HY_TRY(refuseNonBlocking());
  written_ |= internal::WrittenTables(query);
  return tracing_->Run("exec", query, [&]() -> Result<ExecResult> {
    HY_TRY_ASSIGN(auto r, lease_->conn->Exec(query, args));
    return ExecResult{r.rowsAffected, r.lastInsertId};
  });
}

Result<Rows> Tx::Query(std::string_view query, std::span<const SqlValue> args) {
  HY_TRY(Done());
  HY_TRY(refuseNonBlocking());
  written_ |= internal::WrittenTables(query);
  return QueryOn(lease_, *tracing_, query, args, nullptr, nullptr);
}

Status Tx::ExecScript(std::string_view script) {
  HY_TRY(Done());
  HY_TRY(refuseNonBlocking());
  written_ = kAllTables;
  return tracing_->Run("exec", script, [&] { return lease_->conn->ExecScript(script); });
}

Status Tx::Commit() {
  HY_TRY(Done());
  HY_TRY(refuseNonBlocking());
  done_ = true;
  Status s = tracing_->Run("commit", "", [&] { return lease_->conn->Commit(); });
  lease_.reset();
  // A failed commit may still have reached the database (the reply was
  // lost): the tables are bumped either way.
  generations_->Bump(written_);
  return s;
}

Status Tx::Rollback() {
  HY_TRY(Done());
  done_ = true;
  Status s = tracing_->Run("rollback", "", [&] { return lease_->conn->Rollback(); });
  lease_.reset();
  return s;
}

Conn::Conn(internal::LeaseRef lease, std::shared_ptr<internal::Tracing> tracing,
           std::shared_ptr<TableGenerations> generations)
    : lease_(std::move(lease)), tracing_(std::move(tracing)), generations_(std::move(generations)) {}

Conn::~Conn() { Close(); }

void Conn::Close() {
  lease_.reset();
  generations_->Bump(std::exchange(written_, 0));
}

void Conn::Discard() {
  if (lease_) lease_->discard = true;
  Close();
}

void Conn::bumpWritten(std::string_view query) {
  written_ |= internal::WrittenTables(query);
  generations_->Bump(written_);
}

Result<ExecResult> Conn::Exec(std::string_view query, std::span<const SqlValue> args) {
  if (!lease_) return Unexpected(errors::New("sql: connection is already closed"));
  HY_TRY(refuseNonBlocking());
  auto r = tracing_->Run("exec", query, [&]() -> Result<ExecResult> {
    HY_TRY_ASSIGN(auto r, lease_->conn->Exec(query, args));
    return ExecResult{r.rowsAffected, r.lastInsertId};
  });
  bumpWritten(query);
  return r;
}

Result<Rows> Conn::Query(const Context& ctx, std::string_view query, std::span<const SqlValue> args) {
  if (!lease_) return Unexpected(errors::New("sql: connection is already closed"));
  HY_TRY(refuseNonBlocking());
  auto r = QueryOn(lease_, *tracing_, query, args, &ctx, nullptr);
  bumpWritten(query);
  return r;
}

Result<Rows> Conn::Query(std::string_view query, std::span<const SqlValue> args) {
  if (!lease_) return Unexpected(errors::New("sql: connection is already closed"));
  HY_TRY(refuseNonBlocking());
  auto r = QueryOn(lease_, *tracing_, query, args, nullptr, nullptr);
  bumpWritten(query);
  return r;
}

Result<std::vector<std::string>> Conn::WaitNotifications(int timeoutMs) {
  if (!lease_) return Unexpected(errors::New("sql: connection is already closed"));
  HY_TRY(refuseNonBlocking());
  return lease_->conn->WaitNotifications(timeoutMs);
}

}  // namespace halyard::store
