// The statement log: a diagnostic trace of every statement the store runs,
// with its kind, its text with the arguments filled in, its duration and
// its outcome. A wrapping executor builds one entry per statement and one
// writer thread appends them to the file named by Database.QueryLogFile.
// Arguments that carry secrets are wrapped in Secret so that the trace
// masks them; record fields marked Secret or Scrubbed are masked as well.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "store/executor.h"
#include "store/storetypes/sql_value.h"
#include "util/channel.h"
#include "util/errors.h"

namespace halyard::store {

// A statement argument that traces print masked (a cookie key, a token, an
// authorisation code, a password or key hash): Exec(q, Secret(key), id).
template <class T>
struct Secret {
  T value;
  [[nodiscard]] Result<SqlValue> Value() const {
    HY_TRY_ASSIGN(SqlValue v, ToSql(value));
    v.MarkSecret();
    return v;
  }
};
template <class T>
Secret(T) -> Secret<T>;

// What the trace writes in place of a secret argument.
inline constexpr std::string_view kMaskedArgument = "********";

// One trace entry.
struct statementLog {
  TimePoint start{};
  TimePoint finish{};
  std::string id;    // CRC-32 of the statement text, in base 36
  std::string text;  // the statement with its arguments filled in
  std::string kind;  // "query", "get", "select" or "exec"
  int64_t rows = 0;
  bool hasrows = false;
  std::string err;
};

// A new entry started now for statement run with arguments.
statementLog startLog(std::string_view kind, std::string_view statement, const std::vector<SqlValue>& arguments);
// The statement's identity: the IEEE CRC-32 of its text, unsigned, in base
// 36 with lower-case digits.
std::string statementId(std::string_view statement);
// The text of one entry as the file holds it; timestamp is when it is
// written.
std::string formatStatementLog(const statementLog& entry, TimePoint timestamp);

// The trace file and the thread that writes it. Put waits while 50
// entries are queued, so a slow disk slows statements down and drops none.
class StatementLogWriter {
 public:
  // Opens path for appending, creating it readable and writable by the
  // owner only, and starts the writer. Fails with "Could not open query
  // log file %s for writing: %s".
  [[nodiscard]] static Result<std::shared_ptr<StatementLogWriter>> Open(const std::string& path);
  ~StatementLogWriter();
  StatementLogWriter(const StatementLogWriter&) = delete;
  StatementLogWriter& operator=(const StatementLogWriter&) = delete;

  // Sets the entry's finish time and outcome and queues it.
  void Write(statementLog entry, const Result<ExecResult>* result, const Error* err);
  // Writes what is queued, then closes the file; later entries are dropped.
  void Close();
  // Entries waiting for the writer.
  size_t Queued() const { return queue_->Len(); }

 private:
  StatementLogWriter(int fd, std::string path);
  void run();
  int fd_;
  std::string path_;
  std::shared_ptr<util::Channel<statementLog>> queue_;
  std::thread writer_;
};

// exec with every statement (and every statement of its transactions)
// traced into log; results are exactly exec's.
std::shared_ptr<QueryExecutor> WrapWithStatementLog(std::shared_ptr<QueryExecutor> exec,
                                                    std::shared_ptr<StatementLogWriter> log);

// Opens the process's trace file at path and logs "Writing query logs to
// %s", unless path is empty or the file is already open.
[[nodiscard]] Status startQueryLogWriter(const std::string& path);

// The StoreOptions::WrapExecutor of Database.QueryLogFile: none when the
// setting is empty; otherwise one that starts the process's writer and
// wraps each store's executor, so the core and the instrumentation
// database trace into the same file.
std::function<Result<std::shared_ptr<QueryExecutor>>(std::shared_ptr<QueryExecutor>)> StatementLogWrapper(
    std::string queryLogFile);

}  // namespace halyard::store
