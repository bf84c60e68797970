/*
 * Traces the statements of an executor by standing in front of it: each traced call builds an
 * entry, runs the inner call, then hands entry and outcome to a writer. Entries pass through a
 * bounded queue to a single thread, which formats them and appends them to the file. Transactions
 * are wrapped again with the same writer, so their statements land in the same trace. One writer
 * is shared by the whole process, and its pointer is read and set under a mutex.
 */
#include "store/statement_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "store/store.h"
#include "util/file_info.h"
#include "util/fmt.h"
#include "util/timefmt.h"
#include "zqlog/logger.h"

namespace halyard::store {

namespace {

constexpr size_t kQueueLength = 50;

// Builds the lookup table for the reflected IEEE polynomial, low bit first, at compile time. Entry
// 128 shows the steps: seven shifts bring it to 1, and the eighth drops that bit and leaves
// 0xEDB88320.
constexpr std::array<uint32_t, 256> makeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();

// The register starts as all ones and is inverted at the end, so an empty text gives 0.
uint32_t crc32(std::string_view data) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

TimePoint now() { return std::chrono::system_clock::now(); }

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // Write errors are not the statements' business: the entry is lost.
    if (n <= 0) return;
    // write may take fewer bytes than offered: if 1000 of 4000 are accepted, the next round offers
    // the other 3000.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Only the four methods that take a statement with arguments are traced. The rest go straight to
// the inner executor, so scripts and the end of a transaction leave no entry.
class loggedConn final : public QueryExecutor {
 public:
  loggedConn(std::shared_ptr<QueryExecutor> inner, std::shared_ptr<StatementLogWriter> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}

  std::string DriverName() const override { return inner_->DriverName(); }
  bool InTransaction() const override { return inner_->InTransaction(); }
  std::shared_ptr<DB> SqlDB() const override { return inner_->SqlDB(); }
  DB* Handle() const override { return inner_->Handle(); }
  Status Close() override { return inner_->Close(); }
  void CompleteTransaction(Status* err) override { inner_->CompleteTransaction(err); }
  Status ExecScript(std::string_view script) override { return inner_->ExecScript(script); }

  Result<std::shared_ptr<QueryExecutor>> BeginTransaction() override {
    HY_TRY_ASSIGN(auto tx, inner_->BeginTransaction());
    // Without this second wrapping the statements of a transaction would bypass the trace.
    return std::shared_ptr<QueryExecutor>(std::make_shared<loggedConn>(std::move(tx), log_));
  }

  Result<ExecResult> ExecArgs(std::string_view query, std::vector<SqlValue> args) override {
    // The entry must be built before the arguments are moved into the inner call, since its text
    // is made from them.
    statementLog entry = startLog("exec", query, args);
    auto r = inner_->ExecArgs(query, std::move(args));
    if (r) {
      log_->Write(std::move(entry), &r, nullptr);
    } else {
      log_->Write(std::move(entry), nullptr, &r.error());
    }
    return r;
  }
  Result<Rows> QueryArgs(std::string_view query, std::vector<SqlValue> args) override {
    statementLog entry = startLog("query", query, args);
    auto r = inner_->QueryArgs(query, std::move(args));
    // A query records no row count, and its duration ends when the rows object is returned, before
    // the caller reads from it.
    log_->Write(std::move(entry), nullptr, r ? nullptr : &r.error());
    return r;
  }
  Status GetInto(RowSink& sink, std::string_view query, std::vector<SqlValue> args) override {
    statementLog entry = startLog("get", query, args);
    Status s = inner_->GetInto(sink, query, std::move(args));
    log_->Write(std::move(entry), nullptr, s ? nullptr : &s.error());
    return s;
  }
  Status SelectInto(RowSink& sink, std::string_view query, std::vector<SqlValue> args) override {
    statementLog entry = startLog("select", query, args);
    Status s = inner_->SelectInto(sink, query, std::move(args));
    log_->Write(std::move(entry), nullptr, s ? nullptr : &s.error());
    return s;
  }

 private:
  std::shared_ptr<QueryExecutor> inner_;
  std::shared_ptr<StatementLogWriter> log_;
};

// The process's trace file: opened by the first store that asks and kept
// to the end (never freed, so that exit does not wait for a slow disk).
std::mutex processLogMu;
// The outer pointer is always set; the shared_ptr it points to stays empty until
// startQueryLogWriter fills it. Hold processLogMu to touch it.
std::shared_ptr<StatementLogWriter>* processLog = new std::shared_ptr<StatementLogWriter>();

}  // namespace

// Digits come out lowest first and are put in front: 71 gives 'z' for 35, then '1', so "1z". The
// loop runs at least once, so 0 becomes "0". A 32-bit value needs at most seven digits.
std::string statementId(std::string_view statement) {
  uint32_t v = crc32(statement);
  std::string out;
  do {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  } while (v != 0);
  return out;
}

statementLog startLog(std::string_view kind, std::string_view statement, const std::vector<SqlValue>& arguments) {
  statementLog e;
  e.kind = std::string(kind);
  bool anySecret = false;
  for (const auto& a : arguments) anySecret = anySecret || a.IsSecret();
  if (anySecret) {
    std::vector<SqlValue> shown;
    shown.reserve(arguments.size());
    // Secrets are replaced before the text is filled in, so the clear value never enters the
    // entry. The arguments are copied only when one of them is secret.
    for (const auto& a : arguments) shown.push_back(a.IsSecret() ? SqlValue::Text(std::string(kMaskedArgument)) : a);
    e.text = replaceArgs(statement, shown);
  } else {
    e.text = replaceArgs(statement, arguments);
  }
  // The id is taken from the text before filling, so runs that differ only in their arguments
  // share it.
  e.id = statementId(statement);
  // Taken last, so that building the entry does not count towards the statement's duration.
  e.start = now();
  return e;
}

std::string formatStatementLog(const statementLog& entry, TimePoint timestamp) {
  Duration took(entry.finish - entry.start);
  std::string text;
  text.reserve(entry.text.size() + 16);
  for (char c : entry.text) {
    text.push_back(c);
    // Each further line of a statement gets its own marker. A blank line inside it becomes "> ",
    // so it does not look like the empty line that ends an entry.
    if (c == '\n') text += "> ";
  }
  // The leading time is when the entry is written, which can be later than when the statement ran;
  // the duration comes from the entry's own start and finish.
  std::string out = Sprintf("%s, %s, %s, %dns\n", util::FormatTime(timestamp, "2006-01-02T15:04:05.999999999Z07:00", false),
                            entry.kind, entry.id, took.ns);
  out += Sprintf("> %s\n> ", text);
  if (!entry.err.empty()) {
    out += Sprintf("error! %s\n> ", entry.err);
  } else if (entry.hasrows) {
    out += Sprintf("%d rows, ", entry.rows);
  }
  out += Sprintf("finished in %v\n\n", took);
  return out;
}

StatementLogWriter::StatementLogWriter(int fd, std::string path)
    : fd_(fd), path_(std::move(path)), queue_(util::MakeChannel<statementLog>(kQueueLength)) {
  // Started in the body, once the descriptor and the queue exist. The thread uses this object
  // directly, so it must be joined before the object goes.
  writer_ = std::thread([this] { run(); });
}

Result<std::shared_ptr<StatementLogWriter>> StatementLogWriter::Open(const std::string& path) {
  // Statements carry user data; the trace is the owner's alone.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    // errno is read before any other call can change it.
    Error cause = util::NewPathError("open", path, errno);
    return Unexpected(Errorf("Could not open query log file %s for writing: %s", path, cause.Message()));
  }
  return std::shared_ptr<StatementLogWriter>(new StatementLogWriter(fd, path));
}

StatementLogWriter::~StatementLogWriter() { Close(); }

void StatementLogWriter::Write(statementLog entry, const Result<ExecResult>* result, const Error* err) {
  // Set in the calling thread before queueing, so waiting for room in the queue is not counted as
  // statement time.
  entry.finish = now();
  if (err != nullptr) {
    entry.err = err->Message();
  } else if (result != nullptr && *result) {
    entry.rows = (*result)->RowsAffected;
    entry.hasrows = true;
  }
  queue_->Send(std::move(entry));
}

void StatementLogWriter::Close() {
  // Closing the queue first lets run finish; joining first would wait forever. The joinable test
  // lets a second call, such as the destructor's, skip the join.
  queue_->Close();
  if (writer_.joinable()) writer_.join();
}

void StatementLogWriter::run() {
  while (auto entry = queue_->Receive()) writeAll(fd_, formatStatementLog(*entry, now()));
  ::close(fd_);
  // After construction only the writer thread uses the descriptor, so closing it here cannot cut
  // off a write in progress.
  fd_ = -1;
}

std::shared_ptr<QueryExecutor> WrapWithStatementLog(std::shared_ptr<QueryExecutor> exec,
                                                    std::shared_ptr<StatementLogWriter> log) {
  return std::make_shared<loggedConn>(std::move(exec), std::move(log));
}

Status startQueryLogWriter(const std::string& path) {
  if (path.empty()) return Ok();
  // The lock covers both the check and the opening, so two stores starting together open one file.
  // Once a writer exists, a different path has no effect.
  std::lock_guard lock(processLogMu);
  if (*processLog) return Ok();
  HY_TRY_ASSIGN(*processLog, StatementLogWriter::Open(path));
  zqlog::Infof("Writing query logs to %s", path);
  return Ok();
}

std::function<Result<std::shared_ptr<QueryExecutor>>(std::shared_ptr<QueryExecutor>)> StatementLogWrapper(
    std::string queryLogFile) {
  if (queryLogFile.empty()) return {};
  return [path = std::move(queryLogFile)](std::shared_ptr<QueryExecutor> exec)
             -> Result<std::shared_ptr<QueryExecutor>> {
    // The file is opened when a store first calls the wrapper, not when the wrapper is made, so a
    // path that cannot be opened surfaces as that store's error.
    HY_TRY(startQueryLogWriter(path));
    std::shared_ptr<StatementLogWriter> log;
    {
      std::lock_guard lock(processLogMu);
      // Copies the pointer under the lock; the copy then keeps the writer alive for the executor.
      log = *processLog;
    }
    return WrapWithStatementLog(std::move(exec), std::move(log));
  };
}

}  // namespace halyard::store
