/*
 * Drives result rows into a sink and supplies the executor that runs statements on the pool or on
 * one transaction. Whether tx_ is set decides the route of each statement, and CompleteTransaction
 * clears it, which turns a transaction's executor into a plain one.
 */
#include "store/executor.h"

#include "store/errors.h"
#include "zqlog/logger.h"

namespace halyard::store {

// Prepare runs before the first Next, so a column the sink refuses is reported even when the
// result is empty.
Status StatementRunner::GetInto(RowSink& sink, std::string_view query, std::vector<SqlValue> args) {
  HY_TRY_ASSIGN(Rows rows, QueryArgs(query, std::move(args)));
  HY_TRY(sink.Prepare(rows));
  HY_TRY_ASSIGN(bool any, rows.Next());
  if (!any) return Unexpected(ErrNoRows);
  // The status is held until the rows are closed, so a row that fails to read closes them as well.
  // Later rows are not looked at.
  Status s = sink.Row(rows);
  rows.Close();
  return s;
}

// Stops at the first failure; rows delivered before it stay in the sink.
Status StatementRunner::SelectInto(RowSink& sink, std::string_view query, std::vector<SqlValue> args) {
  HY_TRY_ASSIGN(Rows rows, QueryArgs(query, std::move(args)));
  HY_TRY(sink.Prepare(rows));
  while (true) {
    HY_TRY_ASSIGN(bool more, rows.Next());
    if (!more) return Ok();
    HY_TRY(sink.Row(rows));
  }
}

namespace {

// Runs on the transaction while one is open, otherwise on the pool.
class baseConn final : public QueryExecutor {
 public:
  // A null tx means the pool. db must be set in both cases, since Close, DriverName and
  // BeginTransaction use it.
  baseConn(std::shared_ptr<DB> db, std::shared_ptr<Tx> tx) : db_(std::move(db)), tx_(std::move(tx)) {}

  std::string DriverName() const override { return db_->DriverName(); }
  bool InTransaction() const override { return tx_ != nullptr; }
  std::shared_ptr<DB> SqlDB() const override { return db_; }
  DB* Handle() const override { return db_.get(); }
  Status Close() override { return db_->Close(); }

  // The new executor shares the pool, and this one stays outside the transaction. The nesting
  // check comes before Begin, so a refused call leaves the open transaction as it was.
  Result<std::shared_ptr<QueryExecutor>> BeginTransaction() override {
    if (tx_) return Unexpected(errors::New("nested transactions are not supported."));
    HY_TRY_ASSIGN(auto tx, db_->Begin());
    return std::shared_ptr<QueryExecutor>(std::make_shared<baseConn>(db_, std::move(tx)));
  }

  // A null err counts as success and commits. A second call finds tx_ empty and does nothing.
  void CompleteTransaction(Status* err) override {
    if (!tx_) return;
    bool failed = err != nullptr && !*err;
    Status done = failed ? tx_->Rollback() : tx_->Commit();
    if (!done) {
      zqlog::Errorf("Error completing transaction: %s", done.error().Message());
      // Only a success is overwritten: when a rollback fails too, the caller keeps the error that
      // caused it.
      if (err != nullptr && *err) *err = Unexpected(done.error());
    }
    tx_.reset();
  }

  Result<ExecResult> ExecArgs(std::string_view query, std::vector<SqlValue> args) override {
    return ExecSpan(query, args);
  }
  Result<ExecResult> ExecSpan(std::string_view query, std::span<const SqlValue> args) override {
    if (tx_) return tx_->Exec(query, args);
    return db_->Exec(query, args);
  }
  Result<Rows> QueryArgs(std::string_view query, std::vector<SqlValue> args) override {
    if (tx_) return tx_->Query(query, args);
    return db_->Query(query, args);
  }
  Status ExecScript(std::string_view script) override {
    if (tx_) return tx_->ExecScript(script);
    return db_->ExecScript(script);
  }

 private:
  std::shared_ptr<DB> db_;
  std::shared_ptr<Tx> tx_;
};

}  // namespace

std::shared_ptr<QueryExecutor> NewBaseConn(std::shared_ptr<DB> db) {
  return std::make_shared<baseConn>(std::move(db), nullptr);
}

}  // namespace halyard::store
