#include "store/internal/sqlite_driver.h"

#include <pthread.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>

#include "store/errors.h"
#include "store/guid.h"
#include "store/internal/sqlite_log_vfs.h"
#include "util/fmt.h"
#include "util/url.h"

namespace halyard::store::internal {

class AsideCheckpointer {
 public:
  // The library's own automatic checkpoint size.
  static constexpr int kPages = 1000;
  static constexpr int kInlinePages = 4 * kPages;
  // What the log grows by between passes: what a pass leaves behind for
  // the commit that reaches kInlinePages to copy itself.
  static constexpr int kPassPages = kPages / 4;
  static constexpr int64_t kPassGap =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::milliseconds(100)).count();

  explicit AsideCheckpointer(std::string path) : path_(std::move(path)) {}
  ~AsideCheckpointer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
    sqlite3_close_v2(conn_);
  }
  AsideCheckpointer(const AsideCheckpointer&) = delete;
  AsideCheckpointer& operator=(const AsideCheckpointer&) = delete;

  // A store connection whose commits ask for passes; each is let go by
  // the close around which it holds them.
  void Attach() {
    std::lock_guard lock(mu_);
    attached_++;
  }

  // Around a connection's close: no pass runs meanwhile and the thread's
  // own connection is closed, so that the last of the store's connections
  // is the file's last and folds the log into it, as without this thread.
  void HoldPasses() {
    std::unique_lock lock(mu_);
    holds_++;
    passDone_.wait(lock, [this] { return !passing_; });
    sqlite3_close_v2(std::exchange(conn_, nullptr));
  }
  // After the close: with no store connection left, a pass still asked for
  // is dropped. Run now, its connection's read would make the log anew (the
  // file is in log mode) and hold it open after the store's last close.
  void ReleasePasses() {
    {
      std::lock_guard lock(mu_);
      holds_--;
      if (--attached_ == 0) due_ = false;
    }
    cv_.notify_one();
  }

  // The write-ahead log hook of each connection: after a commit, with the
  // pages in the log. Past kPages, a pass is asked for each kPassPages frames
  // the log grows by, or after kPassGap, not after every commit: under
  // steady writing the log does not start over (a writer begins before the
  // pass has caught up), and a pass per commit copied each commit's pages
  // anew, most of all those that every commit rewrites. A pass copies a
  // page once however many frames hold it. The gap lets a quiet spell
  // still catch up, so that the log starts over.
  static int Committed(void* self, sqlite3* db, const char* name, int pages) {
    if (pages < kPages) return SQLITE_OK;
    auto* c = static_cast<AsideCheckpointer*>(self);
    if (pages >= kInlinePages) {
      // Behind: a log that only grows would cost every reader more. The
      // thread's pass would make this one busy; it is not asked again.
      c->waitForPass();
      (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      return SQLITE_OK;
    }
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    const int asked = c->askedPages_.load(std::memory_order_relaxed);
    if (pages >= asked && pages - asked < kPassPages && now - c->askedAt_.load(std::memory_order_relaxed) < kPassGap) {
      return SQLITE_OK;
    }
    c->askedPages_.store(pages, std::memory_order_relaxed);
    c->askedAt_.store(now, std::memory_order_relaxed);
    c->wake();
    return SQLITE_OK;
  }

 private:
  void wake() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      due_ = true;
      if (!thread_.joinable()) {
        thread_ = std::thread([this] { run(); });
        // Named here: it is then known by its name as soon as it exists.
        ::pthread_setname_np(thread_.native_handle(), "halyard-ckpt");
      }
    }
    cv_.notify_one();
  }

  void waitForPass() {
    std::unique_lock lock(mu_);
    passDone_.wait(lock, [this] { return !passing_; });
  }


  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return (due_ && holds_ == 0 && attached_ > 0) || stopping_; });
      if (stopping_) break;
      due_ = false;
      passing_ = true;
      lock.unlock();
      checkpoint();
      lock.lock();
      passing_ = false;
      passDone_.notify_all();
    }
  }

  // On a connection of its own, kept from pass to pass: opening one and
  // reading the schema each time cost about as much as the pass's copying.
  // It is closed whenever a store connection closes (HoldPasses): left open
  // it could outlive the store's, and the last of those to close would then
  // leave the log behind instead of folding it into the file.
  void checkpoint() {
    if (conn_ == nullptr &&
        sqlite3_open_v2(path_.c_str(), &conn_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(std::exchange(conn_, nullptr));
      return;
    }
    // A read opens the connection's view of the log. Busy (another
    // checkpoint runs) or failed: the next commit past the size asks again.
    (void)sqlite3_exec(conn_, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr);
    (void)sqlite3_wal_checkpoint_v2(conn_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }

  const std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable passDone_;
  bool due_ = false;
  bool passing_ = false;
  int holds_ = 0;
  int attached_ = 0;
  bool stopping_ = false;
  // The log's size in frames and the steady clock's time when a pass was
  // last asked for; racing commits at worst ask once more or once less.
  std::atomic<int> askedPages_{0};
  std::atomic<int64_t> askedAt_{0};
  // The thread's connection: used only while passing_, and closed under mu_
  // while it is not.
  sqlite3* conn_ = nullptr;
  std::thread thread_;
};

std::shared_ptr<AsideCheckpointer> NewAsideCheckpointer(std::string path) {
  return std::make_shared<AsideCheckpointer>(std::move(path));
}

Error SqliteErr(sqlite3* db, int rc) {
  int ext = db ? sqlite3_extended_errcode(db) : rc;
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return errors::Make<SqliteError>(rc & 0xff, ext, std::move(msg));
}

namespace {

enum class ColumnConv : uint8_t { None, Time, Bool };

ColumnConv ConvOf(const char* decl) {
  if (decl == nullptr) return ColumnConv::None;
  std::string d(decl);
  for (auto& c : d) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (d == "timestamp" || d == "datetime" || d == "date") return ColumnConv::Time;
  if (d == "boolean" || d == "bool") return ColumnConv::Bool;
  return ColumnConv::None;
}

class SqliteConn;
struct CachedStmt;

// The result of a cached statement; it lives in the statement and is
// reused, since a statement serves one result at a time.
class SqliteRows final : public DriverRows {
 public:
  void Start(SqliteConn* conn, CachedStmt* st, bool hasRow) {
    conn_ = conn;
    st_ = st;
    pending_ = hasRow;
    done_ = !hasRow;
    read_ = 0;
  }
  const std::vector<std::string>& Columns() const override;
  Result<bool> Next(std::vector<SqlValue>& row) override;
  size_t SizeHint() const override;
  void Release() override;
  ~SqliteRows() override = default;

 private:
  SqliteConn* conn_ = nullptr;
  CachedStmt* st_ = nullptr;
  bool pending_ = false;
  bool done_ = true;
  size_t read_ = 0;
};

struct CachedStmt {
  sqlite3_stmt* stmt = nullptr;
  std::vector<std::string> columns;
  std::vector<ColumnConv> conv;
  bool busy = false;
  bool cached = true;
  // The rows its last result read to the end held: the library cannot
  // count a result before it is read, and a statement run again mostly
  // answers about as many.
  size_t lastRows = 0;
  // The current row's last time text read and its time: a row often holds
  // one time twice (created and updated together), which is parsed once.
  // The text stays the library's until the next step.
  std::string_view rowTimeText;
  TimePoint rowTime{};
  // What each parameter holds from the last run where that is a NULL, an
  // integer or a short text or blob bound where it lies: the library keeps
  // bindings across runs, so the same value is not bound again (a batch of
  // hits repeats most of its columns' values). A text or blob counts as the
  // same only at the same address with the same bytes: the library reads it
  // there, and a plan made for a parameter's value stays right.
  enum class Held : uint8_t { Unknown, Null, Int, Text, Blob };
  struct HeldValue {
    Held kind = Held::Unknown;
    int64_t value = 0;
    const char* at = nullptr;
    std::string bytes;
  };
  std::vector<HeldValue> held;
  SqliteRows rows;
};

void UUIDFunction(sqlite3_context* ctx, int, sqlite3_value**) {
  GUID g = NewGUID();
  const auto& b = g.Bytes();
  sqlite3_result_blob(ctx, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
}

using Clock = std::chrono::steady_clock;

bool IsBusy(int rc) { return (rc & 0xff) == SQLITE_BUSY; }

// The pause before the next try for a lock: short and jittered. SQLite's
// own busy timeout sleeps ever longer, up to 100 ms between tries, so a
// writer that takes the lock again soon after it commits (two queue
// consumers) starves the waiting one; tries a few milliseconds apart at
// random moments find the gaps between its transactions.
Clock::duration LockBackOff(int attempt) {
  thread_local std::minstd_rand random(std::random_device{}());
  const int capUs = std::min(1000 << std::min(attempt, 3), 10'000);  // 1, 2, 4, 8, then 10 ms
  return std::chrono::microseconds(std::uniform_int_distribution<int>(capUs / 2, capUs)(random));
}

int BusyWait(void* conn, int count);

class SqliteConn final : public DriverConn {
 public:
  SqliteConn(sqlite3* db, std::string txlock, std::optional<int> busyTimeoutMs)
      : db_(db), txlock_(std::move(txlock)), busyTimeout_(std::chrono::milliseconds(busyTimeoutMs.value_or(0))) {
    // Below or at 0 the library waits for no lock, and neither do we.
    if (busyTimeoutMs && *busyTimeoutMs > 0) sqlite3_busy_handler(db_, &BusyWait, this);
  }
  ~SqliteConn() override {
    for (auto& [sql, st] : cache_) sqlite3_finalize(st->stmt);
    if (checkpointer_) checkpointer_->HoldPasses();
    sqlite3_close_v2(db_);
    if (checkpointer_) checkpointer_->ReleasePasses();
  }

  // Hands this connection's checkpoints to checkpointer, which it keeps
  // alive.
  void CheckpointAside(std::shared_ptr<AsideCheckpointer> checkpointer) {
    checkpointer_ = std::move(checkpointer);
    checkpointer_->Attach();
    sqlite3_wal_hook(db_, &AsideCheckpointer::Committed, checkpointer_.get());
  }

  Result<DriverResult> Exec(std::string_view query, std::span<const SqlValue> args) override {
    HY_TRY_ASSIGN(CachedStmt * st, Acquire(query));
    // The statement has run to its end before the arguments go: the library
    // may read their bytes where they are.
    Status bound = Bind(st, args, SQLITE_STATIC);
    if (!bound) {
      Release(st);
      return Unexpected(bound.error());
    }
    int rc = FirstStep(st);
    while (rc == SQLITE_ROW) rc = sqlite3_step(st->stmt);
    if (rc != SQLITE_DONE) {
      Error e = LastError(rc);
      Release(st);
      return Unexpected(e);
    }
    DriverResult r{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
    Release(st);
    return r;
  }

  Result<RowsHandle> Query(std::string_view query, std::span<const SqlValue> args,
                                            const Context*) override {
    HY_TRY_ASSIGN(CachedStmt * st, Acquire(query));
    Status bound = Bind(st, args, SQLITE_TRANSIENT);
    if (!bound) {
      Release(st);
      return Unexpected(bound.error());
    }
    int rc = FirstStep(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      Error e = LastError(rc);
      Release(st);
      return Unexpected(e);
    }
    st->rows.Start(this, st, rc == SQLITE_ROW);
    return RowsHandle(&st->rows);
  }

  Status ExecScript(std::string_view script) override {
    const char* p = script.data();
    const char* end = script.data() + script.size();
    while (p < end) {
      sqlite3_stmt* stmt = nullptr;
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &stmt, &tail);
      if (rc != SQLITE_OK) return Unexpected(SqliteErr(db_, rc));
      if (stmt == nullptr) break;  // only blanks and comments remain
      rc = FirstStep(stmt);
      while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
      sqlite3_finalize(stmt);
      if (rc != SQLITE_DONE) return Unexpected(LastError(rc));
      p = tail;
    }
    return Ok();
  }

  Status Begin() override {
    std::string stmt = "BEGIN";
    if (txlock_ == "immediate") stmt = "BEGIN IMMEDIATE";
    if (txlock_ == "exclusive") stmt = "BEGIN EXCLUSIVE";
    return WaitingForLock([&] { return Simple(stmt.c_str()); });
  }
  // A COMMIT refused by a deferred constraint leaves the transaction open;
  // it is rolled back so that the failure ends it, as it does elsewhere.
  Status Commit() override {
    Status s = WaitingForLock([&] { return Simple("COMMIT"); });
    if (!s && sqlite3_get_autocommit(db_) == 0) (void)Simple("ROLLBACK");
    return s;
  }
  Status Rollback() override { return Simple("ROLLBACK"); }
  Status Ping() override { return Ok(); }
  // A connection still inside a transaction must not serve anyone else.
  bool Bad() const override { return sqlite3_get_autocommit(db_) == 0; }

  // A cached statement for query, or a fresh one when the cached one is in
  // use by an open result on this connection.
  Result<CachedStmt*> Acquire(std::string_view query) {
    auto it = cache_.find(query);
    if (it != cache_.end() && !it->second->busy) {
      it->second->busy = true;
      return it->second.get();
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, query.data(), static_cast<int>(query.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                nullptr);
    if (rc != SQLITE_OK) return Unexpected(SqliteErr(db_, rc));
    if (stmt == nullptr) {
      // An empty statement: run it as a no-op.
      rc = sqlite3_prepare_v2(db_, "SELECT 1 WHERE 0", -1, &stmt, nullptr);
      if (rc != SQLITE_OK) return Unexpected(SqliteErr(db_, rc));
    }
    auto st = std::make_unique<CachedStmt>();
    st->stmt = stmt;
    int n = sqlite3_column_count(stmt);
    st->columns.reserve(static_cast<size_t>(n));
    st->conv.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
      st->columns.emplace_back(sqlite3_column_name(stmt, i));
      st->conv.push_back(ConvOf(sqlite3_column_decltype(stmt, i)));
    }
    st->busy = true;
    CachedStmt* raw = st.get();
    if (it == cache_.end()) {
      if (cache_.size() >= kCacheLimit) Trim();
      cache_.emplace(std::string(query), std::move(st));
    } else {
      raw->cached = false;
      uncached_.push_back(std::move(st));
    }
    return raw;
  }

  void Release(CachedStmt* st) {
    // Every use binds every parameter again, so old bindings need no clearing.
    sqlite3_reset(st->stmt);
    st->busy = false;
    if (!st->cached) {
      for (auto it = uncached_.begin(); it != uncached_.end(); ++it) {
        if (it->get() == st) {
          sqlite3_finalize(st->stmt);
          uncached_.erase(it);
          break;
        }
      }
    }
  }

  // Column i of the current row into out, in place. The column's value is
  // taken once and read through the value calls, which skip the bounds
  // check and error bookkeeping that each column call repeats; a
  // connection serves one thread at a time, so the unlocked value is safe.
  void ReadColumn(CachedStmt* st, int i, SqlValue& out) {
    sqlite3_value* s = sqlite3_column_value(st->stmt, i);
    switch (sqlite3_value_type(s)) {
      case SQLITE_INTEGER: {
        int64_t v = sqlite3_value_int64(s);
        ColumnConv c = st->conv[static_cast<size_t>(i)];
        if (c == ColumnConv::Bool) {
          out.SetBool(v != 0);
        } else if (c == ColumnConv::Time) {
          out.SetTime(TimePoint(std::chrono::seconds(v)));
        } else {
          out.SetInt(v);
        }
        return;
      }
      case SQLITE_FLOAT:
        out.SetFloat(sqlite3_value_double(s));
        return;
      case SQLITE_TEXT: {
        // In a UTF-8 file the stored bytes are the text: reading them as a
        // blob skips the library's check for a terminating NUL, which
        // copies a text read from a row into a buffer of its own first.
        const void* p = utf8_ ? sqlite3_value_blob(s) : sqlite3_value_text(s);
        const int n = sqlite3_value_bytes(s);
        std::string_view text = p ? std::string_view(static_cast<const char*>(p), static_cast<size_t>(n))
                                  : std::string_view();
        if (st->conv[static_cast<size_t>(i)] == ColumnConv::Time) {
          if (!text.empty() && text == st->rowTimeText) {
            out.SetTime(st->rowTime);
            return;
          }
          if (auto t = ParseTimeText(text)) {
            st->rowTimeText = text;
            st->rowTime = *t;
            out.SetTime(*t);
            return;
          }
        }
        out.SetText(text);
        return;
      }
      case SQLITE_BLOB: {
        const void* p = sqlite3_value_blob(s);
        int n = sqlite3_value_bytes(s);
        out.SetBlob(p ? std::string_view(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view());
        return;
      }
      default:
        out.SetNull();
        return;
    }
  }

  // Whether the file keeps its texts in UTF-8; asked once, when the
  // connection opens: a file's encoding can change only while it holds no
  // table, and the store never changes it.
  void ReadEncoding() {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA encoding", -1, &stmt, nullptr) != SQLITE_OK) return;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* name = sqlite3_column_text(stmt, 0);
      utf8_ = name != nullptr && std::strcmp(reinterpret_cast<const char*>(name), "UTF-8") == 0;
    }
    sqlite3_finalize(stmt);
  }

  // The library's error; after a lock wait that ran out, wrapped to say so.
  Error LastError(int rc) {
    Error e = SqliteErr(db_, rc);
    if (!IsBusy(rc) || busyTimeout_ <= Clock::duration::zero()) return e;
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::exchange(lastWait_, {}));
    return Errorf("gave up waiting for a lock on the database after %s (busy timeout %s): %w",
                  DurationString(Duration(waited)), DurationString(Duration(busyTimeout_)), e);
  }

  // The busy handler: true while another try for the lock may come within
  // the busy timeout, after a pause. The wait started with the operation
  // that WaitingForLock runs, or else with the handler's first call.
  int OnBusy(int count) {
    Clock::time_point now = Clock::now();
    if (!waitScoped_ && count == 0) waitStart_ = now;
    lastWait_ = now - waitStart_;
    Clock::duration left = busyTimeout_ - lastWait_;
    if (left <= Clock::duration::zero()) return 0;
    std::this_thread::sleep_for(std::min(LockBackOff(count), left));
    return 1;
  }

 private:
  static constexpr size_t kCacheLimit = 256;

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  void Trim() {
    for (auto it = cache_.begin(); it != cache_.end();) {
      if (!it->second->busy) {
        sqlite3_finalize(it->second->stmt);
        it = cache_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // bytes: SQLITE_TRANSIENT where the statement outlives args (its rows are
  // read later), else SQLITE_STATIC, which spares a copy of each text. A
  // statement bound from gone arguments is never stepped again before each
  // of its parameters is bound anew.
  Status Bind(CachedStmt* st, std::span<const SqlValue> args, sqlite3_destructor_type bytes) {
    // Longer texts are bound each time: a copy to compare costs about what
    // binding does.
    constexpr size_t kHeldBytes = 128;
    sqlite3_stmt* s = st->stmt;
    int want = sqlite3_bind_parameter_count(s);
    if (static_cast<int>(args.size()) != want) {
      return Unexpected(Errorf("sql: expected %d arguments, got %d", want, static_cast<int>(args.size())));
    }
    st->held.resize(static_cast<size_t>(want));
    // Times are written where the library may read them until the
    // statement's end when it runs to its end here (bytes is then
    // SQLITE_STATIC): a copy of each would be the library's own.
    const bool timesInPlace = bytes == SQLITE_STATIC;
    size_t times = 0;
    for (int i = 0; i < want; i++) {
      CachedStmt::HeldValue& held = st->held[static_cast<size_t>(i)];
      const SqlValue& v = args[static_cast<size_t>(i)];
      int rc = SQLITE_OK;
      switch (v.kind()) {
        case SqlValue::Kind::Null:
          if (held.kind == CachedStmt::Held::Null) continue;
          rc = sqlite3_bind_null(s, i + 1);
          if (rc == SQLITE_OK) held.kind = CachedStmt::Held::Null;
          break;
        case SqlValue::Kind::Int:
        case SqlValue::Kind::Bool:
          if (held.kind == CachedStmt::Held::Int && held.value == v.AsInt()) continue;
          rc = sqlite3_bind_int64(s, i + 1, v.AsInt());
          if (rc == SQLITE_OK) {
            held.kind = CachedStmt::Held::Int;
            held.value = v.AsInt();
          }
          break;
        case SqlValue::Kind::Float:
          rc = sqlite3_bind_double(s, i + 1, v.AsFloat());
          break;
        case SqlValue::Kind::Text:
        case SqlValue::Kind::Blob: {
          const std::string_view t = v.AsText();
          const bool text = v.kind() == SqlValue::Kind::Text;
          const CachedStmt::Held k = text ? CachedStmt::Held::Text : CachedStmt::Held::Blob;
          // Only where the library may read the arguments in place: a
          // result read later holds copies of them.
          const bool inPlace = bytes == SQLITE_STATIC;
          if (inPlace && held.kind == k && held.at == t.data() && held.bytes == t) continue;
          rc = text ? sqlite3_bind_text64(s, i + 1, t.data(), t.size(), bytes, SQLITE_UTF8)
                    : sqlite3_bind_blob64(s, i + 1, t.data(), t.size(), bytes);
          if (rc == SQLITE_OK && inPlace && t.size() <= kHeldBytes) {
            held.kind = k;
            held.at = t.data();
            held.bytes.assign(t);
            continue;
          }
          break;
        }
        case SqlValue::Kind::Time: {
          char buf[kSqliteTimeBuffer];
          std::span<char, kSqliteTimeBuffer> into(buf);
          if (timesInPlace) {
            if (times == timeTexts_.size()) timeTexts_.emplace_back();
            into = timeTexts_[times++];
          }
          std::string_view text = FormatSqliteTime(v.AsTime(), v.TimeOffset(), into);
          rc = sqlite3_bind_text64(s, i + 1, text.data(), text.size(), timesInPlace ? SQLITE_STATIC : SQLITE_TRANSIENT,
                                   SQLITE_UTF8);
          break;
        }
        case SqlValue::Kind::List:
          held.kind = CachedStmt::Held::Unknown;
          return Unexpected(errors::New("sql: a list parameter must be expanded with ExpandIn"));
      }
      if (v.kind() != SqlValue::Kind::Null && v.kind() != SqlValue::Kind::Int && v.kind() != SqlValue::Kind::Bool) {
        held.kind = CachedStmt::Held::Unknown;
      }
      if (rc != SQLITE_OK) {
        held.kind = CachedStmt::Held::Unknown;
        return Unexpected(SqliteErr(db_, rc));
      }
    }
    return Ok();
  }

  Status Simple(const char* sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
    if (msg) sqlite3_free(msg);
    if (rc != SQLITE_OK) return Unexpected(LastError(rc));
    return Ok();
  }

  // Runs op, and again after a pause while it fails with SQLITE_BUSY and
  // the busy timeout has not passed since it began. The busy handler waits
  // within each try; this covers the cases where the library answers BUSY
  // without calling it (a log being recovered, a lock it will not wait for).
  template <class Op>
  Status WaitingForLock(Op&& op) {
    waitStart_ = Clock::now();
    waitScoped_ = true;
    lastWait_ = {};
    Status r = op();
    for (int attempt = 0; !r && IsBusyError(r.error()); attempt++) {
      lastWait_ = Clock::now() - waitStart_;
      Clock::duration left = busyTimeout_ - lastWait_;
      if (left <= Clock::duration::zero()) break;
      std::this_thread::sleep_for(std::min(LockBackOff(attempt), left));
      r = op();
    }
    waitScoped_ = false;
    return r;
  }

  static bool IsBusyError(const Error& e) {
    const auto* d = errors::As<SqliteError>(e);
    return d != nullptr && d->Code == SQLITE_BUSY;
  }

  // A statement's first step, which takes the locks it needs. Tried again
  // on SQLITE_BUSY only where that is safe: outside an explicit
  // transaction, or inside one that holds the write lock (retrying in one
  // that only reads cannot end a wait for its own upgrade).
  int FirstStep(CachedStmt* st) { return FirstStep(st->stmt); }
  int FirstStep(sqlite3_stmt* stmt) {
    const bool retry = sqlite3_get_autocommit(db_) != 0 || sqlite3_txn_state(db_, nullptr) == SQLITE_TXN_WRITE;
    if (!retry) return sqlite3_step(stmt);
    int rc = SQLITE_OK;
    Status s = WaitingForLock([&]() -> Status {
      sqlite3_reset(stmt);
      rc = sqlite3_step(stmt);
      if (IsBusy(rc)) return Unexpected(SqliteErr(db_, rc));
      return Ok();
    });
    (void)s;
    return rc;
  }

  sqlite3* db_;
  std::string txlock_;
  Clock::duration busyTimeout_;
  bool utf8_ = false;
  // When the current wait for a lock began; scoped while WaitingForLock runs.
  Clock::time_point waitStart_;
  bool waitScoped_ = false;
  // How long the last wait that ran out lasted, for its error.
  Clock::duration lastWait_{};
  std::unordered_map<std::string, std::unique_ptr<CachedStmt>, Hash, std::equal_to<>> cache_;
  std::vector<std::unique_ptr<CachedStmt>> uncached_;
  // The texts of the times the running Exec bound, one block each (a deque:
  // a block never moves while later ones are added).
  std::deque<std::array<char, kSqliteTimeBuffer>> timeTexts_;
  std::shared_ptr<AsideCheckpointer> checkpointer_;
};

int BusyWait(void* conn, int count) { return static_cast<SqliteConn*>(conn)->OnBusy(count); }

const std::vector<std::string>& SqliteRows::Columns() const { return st_->columns; }

size_t SqliteRows::SizeHint() const { return st_->lastRows; }

void SqliteRows::Release() { conn_->Release(st_); }

Result<bool> SqliteRows::Next(std::vector<SqlValue>& row) {
  if (done_) return false;
  if (!pending_) {
    int rc = sqlite3_step(st_->stmt);
    if (rc == SQLITE_DONE) {
      done_ = true;
      st_->lastRows = read_;
      return false;
    }
    if (rc != SQLITE_ROW) {
      done_ = true;
      return Unexpected(conn_->LastError(rc));
    }
  }
  pending_ = false;
  read_++;
  size_t n = st_->columns.size();
  row.resize(n);
  st_->rowTimeText = {};
  for (size_t i = 0; i < n; i++) conn_->ReadColumn(st_, static_cast<int>(i), row[i]);
  return true;
}

}  // namespace

Result<SqliteParams> ParseSqliteURI(std::string_view uri) {
  if (!uri.starts_with("file:")) return Unexpected(Errorf("not a SQLite file URI: %q", std::string(uri)));
  uri.remove_prefix(5);
  SqliteParams p;
  size_t q = uri.find_first_of("?#");
  HY_TRY_ASSIGN(p.path, util::PathUnescape(uri.substr(0, q)));
  if (q != std::string_view::npos && uri[q] == '#') return p;
  if (q == std::string_view::npos) return p;
  std::string_view rest = uri.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view kv = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = kv.find('=');
    std::string key(kv.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : kv.substr(eq + 1));
    if (key == "_txlock") {
      if (value != "deferred" && value != "immediate" && value != "exclusive") {
        return Unexpected(Errorf("Invalid _txlock: %v", value));
      }
      p.txlock = value;
    } else if (key == "cache") {
      p.cache = value;
    } else if (key == "_journal" || key == "_journal_mode") {
      p.journal = value;
    } else if (key == "_busy_timeout" || key == "_timeout") {
      int ms = 0;
      auto [e, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      if (ec != std::errc() || e != value.data() + value.size()) {
        return Unexpected(Errorf("Invalid _busy_timeout: %v", value));
      }
      p.busyTimeoutMs = ms;
    } else if (key == "_foreign_keys" || key == "_fk") {
      p.foreignKeys = value == "1" || value == "on" || value == "true" || value == "yes";
    }
  }
  return p;
}

Result<std::unique_ptr<DriverConn>> OpenSqliteConn(const SqliteParams& params) {
  // Nothing reads the library's memory statistics, and keeping them takes a
  // process-wide mutex on every allocation of every connection. It only
  // takes effect before the library's first use; later it is refused, harmlessly.
  static const int memstatus = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)memstatus;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (params.cache == "shared") flags |= SQLITE_OPEN_SHAREDCACHE;
  if (params.cache == "private") flags |= SQLITE_OPEN_PRIVATECACHE;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(params.path.c_str(), &db, flags, params.batchedLog ? BatchedLogVfsName() : nullptr);
  if (rc != SQLITE_OK) {
    Error e = SqliteErr(db, rc);
    sqlite3_close_v2(db);
    return Unexpected(e);
  }
  sqlite3_extended_result_codes(db, 1);
  auto conn = std::make_unique<SqliteConn>(db, params.txlock, params.busyTimeoutMs);
  if (!params.journal.empty()) {
    HY_TRY(conn->ExecScript("PRAGMA journal_mode = " + params.journal + ";"));
  }
  if (!params.synchronous.empty()) HY_TRY(conn->ExecScript("PRAGMA synchronous = " + params.synchronous + ";"));
  if (params.foreignKeys) HY_TRY(conn->ExecScript("PRAGMA foreign_keys = ON;"));
  if (params.checkpointAside) conn->CheckpointAside(params.checkpointAside);
  conn->ReadEncoding();
  // The connect hook: every connection offers the UUID function.
  rc = sqlite3_create_function_v2(db, "halyard_generate_uuid_v4", 0, SQLITE_UTF8, nullptr, &UUIDFunction, nullptr,
                                  nullptr, nullptr);
  if (rc != SQLITE_OK) return Unexpected(SqliteErr(db, rc));
  return std::unique_ptr<DriverConn>(std::move(conn));
}

}  // namespace halyard::store::internal
