// The query executor: the one object every statement of the store runs
// through, directly on the pooled handle or inside one open transaction,
// with the same operations either way. StatementRunner holds the statement
// operations that executors and stores share; QueryExecutor adds
// BeginTransaction.
//
//   HY_TRY_ASSIGN(auto tx, exec.BeginTransaction());
//   Status err = work(*tx);
//   tx->CompleteTransaction(&err);  // commits, or rolls back when err is set
//   return err;
#pragma once

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/bind.h"
#include "store/db.h"
#include "store/record.h"
#include "store/storetypes/sql_value.h"
#include "util/errors.h"

namespace halyard::store {

// Where Get and Select put rows.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // Called once with the result's columns before the first row.
  [[nodiscard]] virtual Status Prepare(const Rows& rows) = 0;
  [[nodiscard]] virtual Status Row(Rows& rows) = 0;
};

class StatementRunner;

// A statement with ":name" parameters ready to run with records.
class NamedStmt {
 public:
  // Runs the statement with rec's fields as parameters.
  template <Record Rec>
  [[nodiscard]] Result<ExecResult> Exec(const Rec& rec);
  // Runs it and reads the first row into dest (ErrNoRows when none).
  template <class T, Record Rec>
  [[nodiscard]] Status Get(T& dest, const Rec& rec);
  void Close() { runner_ = nullptr; }

 private:
  friend class StatementRunner;
  NamedStmt(StatementRunner* runner, NamedQuery q) : runner_(runner), q_(std::move(q)) {}
  StatementRunner* runner_;
  NamedQuery q_;  // placeholders already rebound
};

class StatementRunner {
 public:
  virtual ~StatementRunner() = default;

  // "sqlite3_custom" or "postgres".
  virtual std::string DriverName() const = 0;
  // "?" placeholders in the driver's form.
  std::string Rebind(std::string_view query) const { return store::Rebind(DriverName(), query); }
  // As Rebind, but a view: of query itself where the driver takes it as it
  // is, else of buf.
  std::string_view RebindView(std::string_view query, std::string& buf) const {
    return store::RebindView(DriverName(), query, buf);
  }
  virtual bool InTransaction() const = 0;
  // The pooled handle beneath, also inside a transaction.
  virtual std::shared_ptr<DB> SqlDB() const = 0;
  // The same handle, borrowed: it lives as long as this runner. A lookup
  // per request takes it without touching the shared count, whose cache
  // line every I/O thread would otherwise pass around.
  virtual DB* Handle() const { return SqlDB().get(); }
  // Closes the whole pool, also when called inside a transaction.
  [[nodiscard]] virtual Status Close() = 0;
  // Commits when *err is empty, rolls back otherwise; a failure is logged
  // and, when *err was empty, stored there. The transaction is over
  // afterwards in every case.
  virtual void CompleteTransaction(Status* err) = 0;

  // The operations with their arguments already converted.
  [[nodiscard]] virtual Result<ExecResult> ExecArgs(std::string_view query, std::vector<SqlValue> args) = 0;
  // As ExecArgs, with the arguments left to the caller, who may refill
  // them for the next statement; a runner that passes them on as they are
  // spares their copy.
  [[nodiscard]] virtual Result<ExecResult> ExecSpan(std::string_view query, std::span<const SqlValue> args) {
    return ExecArgs(query, std::vector<SqlValue>(args.begin(), args.end()));
  }
  [[nodiscard]] virtual Result<Rows> QueryArgs(std::string_view query, std::vector<SqlValue> args) = 0;
  // The first row into sink; ErrNoRows when there is none.
  [[nodiscard]] virtual Status GetInto(RowSink& sink, std::string_view query, std::vector<SqlValue> args);
  // Every row into sink.
  [[nodiscard]] virtual Status SelectInto(RowSink& sink, std::string_view query, std::vector<SqlValue> args);
  // Several statements without parameters, in file order.
  [[nodiscard]] virtual Status ExecScript(std::string_view script) = 0;

  template <class... A>
  [[nodiscard]] Result<ExecResult> Exec(std::string_view query, const A&... args) {
    HY_TRY_ASSIGN(auto values, MakeArgs(args...));
    return ExecArgs(query, std::move(values));
  }
  template <class... A>
  [[nodiscard]] Result<Rows> Query(std::string_view query, const A&... args) {
    HY_TRY_ASSIGN(auto values, MakeArgs(args...));
    return QueryArgs(query, std::move(values));
  }
  // Reads the first row into dest: a record by column name, or a single
  // column into a value. ErrNoRows when the result is empty.
  template <class T, class... A>
  [[nodiscard]] Status Get(T& dest, std::string_view query, const A&... args) {
    HY_TRY_ASSIGN(auto values, MakeArgs(args...));
    return GetArgs(dest, query, std::move(values));
  }
  template <class T>
  [[nodiscard]] Status GetArgs(T& dest, std::string_view query, std::vector<SqlValue> args);
  // Reads every row into dest (cleared first; an empty result is no error).
  template <class T, class... A>
  [[nodiscard]] Status Select(std::vector<T>& dest, std::string_view query, const A&... args) {
    HY_TRY_ASSIGN(auto values, MakeArgs(args...));
    return SelectArgs(dest, query, std::move(values));
  }
  template <class T>
  [[nodiscard]] Status SelectArgs(std::vector<T>& dest, std::string_view query, std::vector<SqlValue> args);
  // Get and Select for "?" queries whose list arguments are expanded into
  // one placeholder per element (ExpandIn); the query is rebound here.
  template <class T>
  [[nodiscard]] Status GetIn(T& dest, std::string_view query, std::vector<SqlValue> args) {
    HY_TRY_ASSIGN(Expanded e, ExpandIn(query, std::move(args)));
    return GetArgs(dest, Rebind(e.query), std::move(e.args));
  }
  template <class T>
  [[nodiscard]] Status SelectIn(std::vector<T>& dest, std::string_view query, std::vector<SqlValue> args) {
    HY_TRY_ASSIGN(Expanded e, ExpandIn(query, std::move(args)));
    return SelectArgs(dest, Rebind(e.query), std::move(e.args));
  }
  // Runs a statement with ":name" parameters bound from rec's columns.
  template <Record Rec>
  [[nodiscard]] Result<ExecResult> NamedExec(std::string_view query, const Rec& rec) {
    HY_TRY_ASSIGN(auto stmt, PrepareNamed(query));
    return stmt.Exec(rec);
  }
  // Compiles a statement with ":name" parameters for this runner; the
  // statement lives no longer than the runner.
  [[nodiscard]] Result<NamedStmt> PrepareNamed(std::string_view query) {
    HY_TRY_ASSIGN(NamedQuery q, CompileNamed(query));
    q.query = Rebind(q.query);
    return NamedStmt(this, std::move(q));
  }

  template <class... A>
  [[nodiscard]] static Result<std::vector<SqlValue>> MakeArgs(const A&... args) {
    std::vector<SqlValue> values;
    values.reserve(sizeof...(A));
    Status failed = Ok();
    (
        [&] {
          if (!failed) return;
          auto v = ToSql(args);
          if (!v) {
            failed = Unexpected(v.error());
            return;
          }
          values.push_back(std::move(*v));
        }(),
        ...);
    if (!failed) return Unexpected(failed.error());
    return values;
  }
};

class QueryExecutor : public StatementRunner {
 public:
  // A new executor over a new transaction; fails inside a transaction with
  // "nested transactions are not supported.".
  [[nodiscard]] virtual Result<std::shared_ptr<QueryExecutor>> BeginTransaction() = 0;
};

// The executor over db, outside any transaction.
std::shared_ptr<QueryExecutor> NewBaseConn(std::shared_ptr<DB> db);

namespace internal {
template <class T>
class GetSink final : public RowSink {
 public:
  explicit GetSink(T& dest) : dest_(dest) {}
  Status Prepare(const Rows& rows) override { return reader_.Prepare(rows); }
  Status Row(Rows& rows) override { return reader_.Read(rows, dest_); }

 private:
  T& dest_;
  RowReader<T> reader_;
};

template <class T>
class SelectSink final : public RowSink {
 public:
  explicit SelectSink(std::vector<T>& dest) : dest_(dest) {}
  Status Prepare(const Rows& rows) override {
    // Room for the rows expected, within a bound: a hint from a large
    // earlier result must not hold much memory for a small one.
    constexpr size_t kMaxReserved = 10000;
    dest_.reserve(dest_.size() + std::min(rows.SizeHint(), kMaxReserved));
    return reader_.Prepare(rows);
  }
  // Read in place: a record moved into the list would cost a move of
  // every field for each row.
  Status Row(Rows& rows) override {
    Status s = reader_.Read(rows, dest_.emplace_back());
    if (!s) dest_.pop_back();
    return s;
  }

 private:
  std::vector<T>& dest_;
  RowReader<T> reader_;
};
}  // namespace internal

template <class T>
Status StatementRunner::GetArgs(T& dest, std::string_view query, std::vector<SqlValue> args) {
  internal::GetSink<T> sink(dest);
  return GetInto(sink, query, std::move(args));
}

template <class T>
Status StatementRunner::SelectArgs(std::vector<T>& dest, std::string_view query, std::vector<SqlValue> args) {
  dest.clear();
  internal::SelectSink<T> sink(dest);
  return SelectInto(sink, query, std::move(args));
}

template <Record Rec>
Result<ExecResult> NamedStmt::Exec(const Rec& rec) {
  if (runner_ == nullptr) return Unexpected(errors::New("sql: statement is closed"));
  HY_TRY_ASSIGN(auto args, BindNamed(q_.names, rec));
  return runner_->ExecArgs(q_.query, std::move(args));
}

template <class T, Record Rec>
Status NamedStmt::Get(T& dest, const Rec& rec) {
  if (runner_ == nullptr) return Unexpected(errors::New("sql: statement is closed"));
  HY_TRY_ASSIGN(auto args, BindNamed(q_.names, rec));
  return runner_->GetArgs(dest, q_.query, std::move(args));
}

}  // namespace halyard::store
