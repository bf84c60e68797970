// A statement runner over another that keeps the text of every statement
// it runs, so that tests can say how many reads an operation makes; it can
// also refuse the n-th statement.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/executor.h"

namespace halyard::store::testing {

// Passes statements on to another runner, sending each through step() first, which records the
// text and may refuse it before the inner runner sees it. Driver name, handles, closing and
// transaction completion are forwarded without being recorded. The inner runner is held by
// reference and must outlive this one.
class CountingRunner final : public StatementRunner {
 public:
  // failAt 0: every statement runs.
  explicit CountingRunner(StatementRunner& inner, int failAt = 0) : inner_(inner), failAt_(failAt) {}

  const std::vector<std::string>& Statements() const { return statements_; }
  int Count() const { return static_cast<int>(statements_.size()); }
  // The statements whose text holds part.
  int CountMatching(std::string_view part) const {
    // A statement counts once however often part occurs in it; an empty part matches them all.
    return static_cast<int>(std::count_if(statements_.begin(), statements_.end(),
                                          [&](const std::string& s) { return s.find(part) != std::string::npos; }));
  }

  // Forwarded so that code choosing its SQL by driver, as AddTempPassword does, takes the same
  // branch as without the wrapper.
  std::string DriverName() const override { return inner_.DriverName(); }
  bool InTransaction() const override { return inner_.InTransaction(); }
  std::shared_ptr<DB> SqlDB() const override { return inner_.SqlDB(); }
  DB* Handle() const override { return inner_.Handle(); }
  Status Close() override { return inner_.Close(); }
  void CompleteTransaction(Status* err) override { inner_.CompleteTransaction(err); }
  Result<ExecResult> ExecArgs(std::string_view q, std::vector<SqlValue> a) override {
    HY_TRY(step(q));
    return inner_.ExecArgs(q, std::move(a));
  }
  Result<Rows> QueryArgs(std::string_view q, std::vector<SqlValue> a) override {
    HY_TRY(step(q));
    return inner_.QueryArgs(q, std::move(a));
  }
  Status GetInto(RowSink& sink, std::string_view q, std::vector<SqlValue> a) override {
    HY_TRY(step(q));
    return inner_.GetInto(sink, q, std::move(a));
  }
  Status SelectInto(RowSink& sink, std::string_view q, std::vector<SqlValue> a) override {
    HY_TRY(step(q));
    return inner_.SelectInto(sink, q, std::move(a));
  }
  Status ExecScript(std::string_view script) override {
    // A script is one entry, however many statements it holds.
    HY_TRY(step(script));
    return inner_.ExecScript(script);
  }

 private:
  Status step(std::string_view statement) {
    // Recorded before the check, so a refused statement is counted too. The count grows by one per
    // call and the test is for equality: with failAt 2 the second statement fails and the third
    // runs again. The count is at least 1 here, so 0 never matches.
    statements_.emplace_back(statement);
    if (Count() == failAt_) return Unexpected(errors::New("statement refused"));
    return Ok();
  }

  StatementRunner& inner_;
  int failAt_;
  std::vector<std::string> statements_;
};

}  // namespace halyard::store::testing
