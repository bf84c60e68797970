#include "store/internal/pg_driver.h"

#include <libpq-fe.h>
#include <poll.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <unordered_map>

#include "store/errors.h"
#include "util/fmt.h"
#include "util/url.h"

namespace halyard::store::internal {

namespace {

// Type identifiers of the built-in types the store reads.
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700,
              kFloat8 = 701, kDate = 1082, kTimestamp = 1114, kTimestampTz = 1184;

const std::set<std::string>& LibpqKeywords() {
  static const std::set<std::string> keywords = [] {
    std::set<std::string> k;
    PQconninfoOption* opts = PQconndefaults();
    for (PQconninfoOption* o = opts; o && o->keyword; o++) k.insert(o->keyword);
    PQconninfoFree(opts);
    return k;
  }();
  return keywords;
}

// libpq's text for a failure without a server error: a socket failure or
// the end of the stream.
Error ConnectionError(PGconn* conn) {
  std::string msg = conn ? PQerrorMessage(conn) : "out of memory";
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  if (msg.find("server closed the connection unexpectedly") != std::string::npos ||
      msg.find("no connection to the server") != std::string::npos ||
      msg.find("EOF") != std::string::npos) {
    return ErrUnexpectedEOF;
  }
  return errors::Make<NetError>("read", msg);
}

Error ResultError(PGconn* conn, PGresult* res) {
  const char* code = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  if (code == nullptr || *code == 0) return ConnectionError(conn);
  const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (sev == nullptr) sev = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* detail = PQresultErrorField(res, PG_DIAG_MESSAGE_DETAIL);
  return errors::Make<PgError>(sev ? sev : "ERROR", code, primary ? primary : "", detail ? detail : "");
}

bool ResultOk(PGresult* res) {
  if (res == nullptr) return false;
  ExecStatusType st = PQresultStatus(res);
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK || st == PGRES_EMPTY_QUERY;
}

struct ResultPtr {
  PGresult* r = nullptr;
  ResultPtr() = default;
  explicit ResultPtr(PGresult* p) : r(p) {}
  ResultPtr(ResultPtr&& o) noexcept : r(std::exchange(o.r, nullptr)) {}
  ResultPtr& operator=(ResultPtr&& o) noexcept {
    if (this != &o) {
      if (r) PQclear(r);
      r = std::exchange(o.r, nullptr);
    }
    return *this;
  }
  ~ResultPtr() {
    if (r) PQclear(r);
  }
};

std::string DecodeBytea(std::string_view s) {
  std::string out;
  if (s.starts_with("\\x")) {
    s.remove_prefix(2);
    out.reserve(s.size() / 2);
    auto hv = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<char>(hv(s[i]) * 16 + hv(s[i + 1])));
    return out;
  }
  size_t n = 0;
  unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(std::string(s).c_str()), &n);
  if (raw) {
    out.assign(reinterpret_cast<const char*>(raw), n);
    PQfreemem(raw);
  }
  return out;
}

// One column's text of type into out, in place.
void Convert(Oid type, const char* text, int len, SqlValue& out) {
  std::string_view s(text, static_cast<size_t>(len));
  switch (type) {
    case kBool:
      out.SetBool(s == "t");
      return;
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid: {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc() && p == s.data() + s.size()) {
        out.SetInt(v);
      } else {
        out.SetText(s);
      }
      return;
    }
    case kFloat4:
    case kFloat8:
      out.SetFloat(std::strtod(std::string(s).c_str(), nullptr));
      return;
    case kBytea:
      out.SetBlob(DecodeBytea(s));
      return;
    case kDate:
    case kTimestamp:
    case kTimestampTz: {
      if (auto t = ParseTimeText(s)) {
        out.SetTime(*t);
      } else {
        out.SetText(s);
      }
      return;
    }
    default:
      out.SetText(s);
      return;
  }
}

class PgRows final : public DriverRows {
 public:
  explicit PgRows(ResultPtr res) : res_(std::move(res)) {
    int n = PQnfields(res_.r);
    for (int i = 0; i < n; i++) {
      columns_.emplace_back(PQfname(res_.r, i));
      types_.push_back(PQftype(res_.r, i));
    }
    rows_ = PQntuples(res_.r);
  }
  const std::vector<std::string>& Columns() const override { return columns_; }
  size_t SizeHint() const override { return static_cast<size_t>(rows_); }
  Result<bool> Next(std::vector<SqlValue>& row) override {
    if (next_ >= rows_) return false;
    size_t n = columns_.size();
    row.resize(n);
    for (size_t i = 0; i < n; i++) {
      int c = static_cast<int>(i);
      if (PQgetisnull(res_.r, next_, c)) {
        row[i].SetNull();
      } else {
        Convert(types_[i], PQgetvalue(res_.r, next_, c), PQgetlength(res_.r, next_, c), row[i]);
      }
    }
    next_++;
    return true;
  }

 private:
  ResultPtr res_;
  std::vector<std::string> columns_;
  std::vector<Oid> types_;
  int rows_ = 0;
  int next_ = 0;
};

void DiscardNotice(void*, const char*) {}

// What a statement is to the cache of prepared statements. Reads and
// writes of rows are prepared once per connection (parsing and planning
// cost the server far more than running a look-up). A definition may change
// what a prepared statement reads, so its success drops the prepared
// statements of every connection; a statement not known here may be one.
// Transaction control, locks, notifications, settings and maintenance run
// as sent and leave every plan as it is: the janitors' vacuum passes and a
// session's SET must not cost every connection its statements.
enum class StatementKind : uint8_t { Prepared, LeavesPlans, MayChangeSchema };

StatementKind KindOf(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) i++;
  size_t j = i;
  while (j < sql.size() && std::isalpha(static_cast<unsigned char>(sql[j]))) j++;
  std::string word(sql.substr(i, j - i));
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const std::set<std::string, std::less<>> prepared = {"SELECT", "INSERT", "UPDATE", "DELETE", "WITH",
                                                              "VALUES"};
  static const std::set<std::string, std::less<>> leavesPlans = {
      "",        "BEGIN",   "START",   "COMMIT",     "END",     "ROLLBACK", "ABORT",    "SAVEPOINT",
      "RELEASE", "LOCK",    "LISTEN",  "UNLISTEN",   "NOTIFY",  "SHOW",     "EXPLAIN",  "SET",
      "RESET",   "VACUUM",  "ANALYZE", "ANALYSE",    "CHECKPOINT", "CLUSTER", "REINDEX", "TRUNCATE",
      "COPY",    "GRANT",   "REVOKE",  "COMMENT",    "REFRESH"};
  if (prepared.contains(word)) return StatementKind::Prepared;
  if (leavesPlans.contains(word)) return StatementKind::LeavesPlans;
  return StatementKind::MayChangeSchema;
}

// Bumped by every schema change run through any connection of the process:
// a connection drops its prepared statements before it next prepares one.
// A change made elsewhere (another host) is met by preparing again after
// the server refuses a statement.
std::atomic<uint64_t> schemaEpoch{0};

// The server cannot run the prepared statement as prepared: a table it
// reads changed its columns, or the session lost it.
bool StalePlan(const Error& e) {
  const auto* pg = dynamic_cast<const PgError*>(e.Detail());
  if (pg == nullptr) return false;
  return pg->Code == "26000" || (pg->Code == "0A000" && pg->Text.find("cached plan must not change result type") !=
                                                           std::string::npos);
}

class PgConn final : public DriverConn {
 public:
  explicit PgConn(PGconn* c) : conn_(c) { PQsetNoticeProcessor(conn_, &DiscardNotice, nullptr); }
  ~PgConn() override { PQfinish(conn_); }

  Result<DriverResult> Exec(std::string_view query, std::span<const SqlValue> args) override {
    HY_TRY_ASSIGN(ResultPtr res, Run(query, args, nullptr));
    DriverResult r;
    const char* tuples = PQcmdTuples(res.r);
    if (tuples && *tuples) r.rowsAffected = std::strtoll(tuples, nullptr, 10);
    return r;
  }

  Result<RowsHandle> Query(std::string_view query, std::span<const SqlValue> args,
                                            const Context* ctx) override {
    HY_TRY_ASSIGN(ResultPtr res, Run(query, args, ctx));
    return RowsHandle(new PgRows(std::move(res)));
  }

  Status ExecScript(std::string_view script) override {
    ResultPtr res(PQexec(conn_, std::string(script).c_str()));
    // Even a failed script may have changed the schema before its failure.
    SchemaChanged();
    if (!ResultOk(res.r)) return Unexpected(ResultError(conn_, res.r));
    return Ok();
  }

  Status Begin() override { return Simple("BEGIN"); }
  Status Commit() override {
    ResultPtr res(PQexec(conn_, "COMMIT"));
    if (!ResultOk(res.r)) return Unexpected(ResultError(conn_, res.r));
    if (std::strcmp(PQcmdStatus(res.r), "ROLLBACK") == 0) {
      return Unexpected(errors::New("commit unexpectedly resulted in rollback"));
    }
    return Ok();
  }
  Status Rollback() override { return Simple("ROLLBACK"); }
  Status Ping() override { return Simple(""); }
  // Broken, or still inside a transaction: not for anyone else.
  bool Bad() const override {
    return PQstatus(conn_) == CONNECTION_BAD || PQtransactionStatus(conn_) != PQTRANS_IDLE;
  }

  // An idle connection whose socket became readable has a message waiting:
  // on an idle session that is the server ending it (or its end of stream).
  bool Healthy() override {
    if (Bad()) return false;
    pollfd p{PQsocket(conn_), POLLIN, 0};
    int n = ::poll(&p, 1, 0);
    if (n <= 0) return n == 0;
    if (!PQconsumeInput(conn_)) return false;
    return !Bad();
  }

  Result<std::vector<std::string>> WaitNotifications(int timeoutMs) override {
    std::vector<std::string> payloads;
    auto take = [&] {
      while (PGnotify* n = PQnotifies(conn_)) {
        payloads.emplace_back(n->extra);
        PQfreemem(n);
      }
    };
    take();
    if (!payloads.empty()) return payloads;
    pollfd p{PQsocket(conn_), POLLIN, 0};
    if (p.fd < 0) return Unexpected(ConnectionError(conn_));
    int n = ::poll(&p, 1, timeoutMs);
    if (n < 0 && errno != EINTR) return Unexpected(Errorf("poll: %s", std::strerror(errno)));
    if (n > 0) {
      if (!PQconsumeInput(conn_) || PQstatus(conn_) == CONNECTION_BAD) return Unexpected(ConnectionError(conn_));
      take();
    }
    return payloads;
  }

 private:
  // A statement prepared on the session, under a name of its own.
  struct Statement {
    std::string text;
    std::string name;
  };

  Status Simple(const char* sql) {
    ResultPtr res(PQexec(conn_, sql));
    if (!ResultOk(res.r)) return Unexpected(ResultError(conn_, res.r));
    return Ok();
  }

  Result<ResultPtr> Run(std::string_view query, std::span<const SqlValue> args, const Context* ctx) {
    size_t n = args.size();
    std::vector<std::string> texts(n);
    std::vector<const char*> values(n, nullptr);
    std::vector<int> lengths(n, 0), formats(n, 0);
    std::vector<Oid> types(n, 0);
    for (size_t i = 0; i < n; i++) {
      const SqlValue& v = args[i];
      switch (v.kind()) {
        case SqlValue::Kind::Null:
          continue;
        case SqlValue::Kind::Int:
          texts[i] = std::to_string(v.AsInt());
          break;
        case SqlValue::Kind::Float: {
          double f = v.AsFloat();
          texts[i] = f != f ? "NaN" : f > 1.7976931348623157e308 ? "Infinity" : f < -1.7976931348623157e308 ? "-Infinity" : FormatFloat(f);
          break;
        }
        case SqlValue::Kind::Bool:
          texts[i] = v.AsBool() ? "true" : "false";
          break;
        case SqlValue::Kind::Text:
          values[i] = v.AsText().c_str();
          lengths[i] = static_cast<int>(v.AsText().size());
          // The text format ends a value at its first NUL, which would
          // store a silently cut text; sent as binary, the server refuses
          // the byte instead.
          if (v.AsText().find('\0') != std::string::npos) formats[i] = 1;
          continue;
        case SqlValue::Kind::Blob:
          values[i] = v.AsText().data();
          lengths[i] = static_cast<int>(v.AsText().size());
          // Binary with the type left to the server: raw bytes are the binary
          // form of bytea, text and json alike.
          formats[i] = 1;
          continue;
        case SqlValue::Kind::Time:
          texts[i] = FormatPgTime(v.AsTime(), v.TimeOffset());
          break;
        case SqlValue::Kind::List:
          return Unexpected(errors::New("sql: a list parameter must be expanded with ExpandIn"));
      }
      values[i] = texts[i].c_str();
      lengths[i] = static_cast<int>(texts[i].size());
    }
    const int np = static_cast<int>(n);
    Params params{np, types.data(), values.data(), lengths.data(), formats.data()};
    const StatementKind kind = KindOf(query);
    if (kind != StatementKind::Prepared) {
      auto res = Send(std::string(query), nullptr, params, ctx);
      if (kind == StatementKind::MayChangeSchema) SchemaChanged();
      return res;
    }
    for (int attempt = 0;; attempt++) {
      HY_TRY_ASSIGN(const std::string* name, Prepared(query, np));
      auto res = Send(std::string(), name, params, ctx);
      if (res || attempt > 0 || !StalePlan(res.error())) return res;
      // The server dropped or can no longer use the statement (a table it
      // reads changed shape elsewhere): prepared again once, where no
      // transaction has been spoilt by the failure.
      Forget(query);
      if (PQtransactionStatus(conn_) != PQTRANS_IDLE) return res;
    }
  }

  // A statement's parameters as libpq takes them.
  struct Params {
    int n;
    const Oid* types;
    const char* const* values;
    const int* lengths;
    const int* formats;
  };

  // Runs sql, or the prepared statement *name when given.
  Result<ResultPtr> Send(const std::string& sql, const std::string* name, const Params& p, const Context* ctx) {
    if (ctx == nullptr) {
      ResultPtr res(name ? PQexecPrepared(conn_, name->c_str(), p.n, p.values, p.lengths, p.formats, 0)
                         : PQexecParams(conn_, sql.c_str(), p.n, p.types, p.values, p.lengths, p.formats, 0));
      if (!ResultOk(res.r)) return Unexpected(ResultError(conn_, res.r));
      return res;
    }
    const int sent = name ? PQsendQueryPrepared(conn_, name->c_str(), p.n, p.values, p.lengths, p.formats, 0)
                          : PQsendQueryParams(conn_, sql.c_str(), p.n, p.types, p.values, p.lengths, p.formats, 0);
    if (!sent) return Unexpected(ConnectionError(conn_));
    bool cancelled = false;
    while (true) {
      if (!PQconsumeInput(conn_)) return Unexpected(ConnectionError(conn_));
      if (!PQisBusy(conn_)) break;
      if (!cancelled && ctx->Done()) {
        // Ask the server to stop the statement; its reply still has to be
        // read before the connection can be used again.
        if (PGcancel* c = PQgetCancel(conn_)) {
          char buf[256];
          PQcancel(c, buf, sizeof buf);
          PQfreeCancel(c);
        }
        cancelled = true;
      }
      pollfd p{PQsocket(conn_), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
    ResultPtr first;
    while (PGresult* r = PQgetResult(conn_)) {
      if (first.r == nullptr) {
        first = ResultPtr(r);
      } else {
        PQclear(r);
      }
    }
    if (ResultOk(first.r)) return first;
    if (cancelled) return Unexpected(ctx->Err().value_or(ErrCanceled));
    return Unexpected(ResultError(conn_, first.r));
  }

  // The name of query's prepared statement, prepared now when it has none.
  // Past kCacheLimit statements the least recently used one makes room.
  Result<const std::string*> Prepared(std::string_view query, int np) {
    if (epoch_ != schemaEpoch.load(std::memory_order_acquire)) {
      epoch_ = schemaEpoch.load(std::memory_order_acquire);
      if (!byText_.empty()) {
        byText_.clear();
        recent_.clear();
        leftOnServer_ = true;
      }
    }
    if (PQtransactionStatus(conn_) == PQTRANS_IDLE) DeallocateLeft();
    if (auto it = byText_.find(query); it != byText_.end()) {
      recent_.splice(recent_.begin(), recent_, it->second);
      return &it->second->name;
    }
    if (byText_.size() >= kCacheLimit) Drop(std::prev(recent_.end()));
    // Names are never reused on a connection, so a statement forgotten
    // here but still on the server cannot be taken for another.
    std::string name = "hy_" + std::to_string(++statements_);
    ResultPtr res(PQprepare(conn_, name.c_str(), std::string(query).c_str(), np, nullptr));
    if (!ResultOk(res.r)) return Unexpected(ResultError(conn_, res.r));
    recent_.push_front(Statement{std::string(query), std::move(name)});
    byText_.emplace(recent_.front().text, recent_.begin());
    return &recent_.front().name;
  }

  void Forget(std::string_view query) {
    if (auto it = byText_.find(query); it != byText_.end()) Drop(it->second);
  }

  // Takes the statement out of the cache and off the server: at once
  // outside a transaction, else once none is open, so that a failed
  // transaction's DEALLOCATE cannot fail the caller's statement.
  void Drop(std::list<Statement>::iterator statement) {
    if (PQtransactionStatus(conn_) == PQTRANS_IDLE) {
      ResultPtr res(PQexec(conn_, ("DEALLOCATE " + statement->name).c_str()));
    } else {
      leftNames_.push_back(statement->name);
    }
    byText_.erase(statement->text);
    recent_.erase(statement);
  }

  // What the server still holds of statements no longer cached: all of them
  // after a schema change, else those dropped inside a transaction.
  void DeallocateLeft() {
    if (leftOnServer_) {
      ResultPtr res(PQexec(conn_, "DEALLOCATE ALL"));
      byText_.clear();
      recent_.clear();
      leftNames_.clear();
      leftOnServer_ = !ResultOk(res.r);
      return;
    }
    for (const std::string& name : leftNames_) ResultPtr res(PQexec(conn_, ("DEALLOCATE " + name).c_str()));
    leftNames_.clear();
  }

  void SchemaChanged() { schemaEpoch.fetch_add(1, std::memory_order_acq_rel); }

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  static constexpr size_t kCacheLimit = 256;

  PGconn* conn_;
  // The statements prepared on this session, the most recently used first,
  // and each by its text (the key is the text in its list entry).
  std::list<Statement> recent_;
  std::unordered_map<std::string_view, std::list<Statement>::iterator, Hash, std::equal_to<>> byText_;
  uint64_t statements_ = 0;
  uint64_t epoch_ = schemaEpoch.load(std::memory_order_acquire);
  // Statements dropped from the cache that the server may still hold,
  // deallocated when no transaction is open: every one, or those named.
  bool leftOnServer_ = false;
  std::vector<std::string> leftNames_;
};

std::string EscapeOption(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == ' ' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Why a URL that does not parse is refused, told from its masked text: the
// parser's reason for the text itself may quote a piece of the password.
// The reason alone, since the parser's own message repeats the text.
std::string refusalOf(std::string_view masked) {
  auto parsed = util::ParseURL(masked);
  if (!parsed) {
    const Error& why = parsed.error().Causes().empty() ? parsed.error() : parsed.error().Causes().front();
    return why.Message();
  }
  auto query = util::ParseQuery(parsed->RawQuery);
  if (!query) return query.error().Message();
  // Masked, the text parses: its password was at fault.
  return "invalid characters in the password";
}

}  // namespace

void PgConfig::SetPassword(std::string password) {
  for (auto& [k, v] : keywords) {
    if (k == "password") {
      v = std::move(password);
      return;
    }
  }
  keywords.emplace_back("password", std::move(password));
}

Result<PgConfig> ParsePgConfig(std::string_view text) {
  const std::string shown = util::MaskURLPassword(text);
  auto parsed = util::ParseURL(text);
  auto query = parsed ? util::ParseQuery(parsed->RawQuery) : Result<util::QueryArgs>(util::QueryArgs{});
  if (!parsed || !query) return Unexpected(Errorf("cannot parse `%s`: %s", shown, refusalOf(shown)));
  const util::URL& u = *parsed;
  if (u.Scheme != "postgres" && u.Scheme != "postgresql") {
    return Unexpected(Errorf("cannot parse `%s`: unsupported scheme %q", shown, u.Scheme));
  }
  PgConfig cfg;
  if (!u.Host.empty()) {
    // A list of hosts goes to libpq as written.
    const bool list = u.Host.find(',') != std::string::npos;
    std::string host = list ? u.Host : u.Hostname();
    std::string port = list ? std::string() : u.Port();
    if (!host.empty()) cfg.keywords.emplace_back("host", host);
    if (!port.empty()) cfg.keywords.emplace_back("port", port);
  }
  if (u.Path.size() > 1) cfg.keywords.emplace_back("dbname", u.Path.substr(1));
  if (u.User) {
    cfg.keywords.emplace_back("user", u.User->Username);
    if (u.User->PasswordSet) cfg.keywords.emplace_back("password", u.User->Password);
  }
  const auto& known = LibpqKeywords();
  for (const auto& [k, values] : *query) {
    for (const std::string& v : values) {
      if (known.contains(k)) {
        bool replaced = false;
        for (auto& kv : cfg.keywords) {
          if (kv.first == k) {
            kv.second = v;
            replaced = true;
          }
        }
        if (!replaced) cfg.keywords.emplace_back(k, v);
      } else {
        cfg.runtime.emplace_back(k, v);
      }
    }
  }
  return cfg;
}

Result<std::unique_ptr<DriverConn>> OpenPgConn(PgConfig config) {
  std::string options;
  for (auto& [k, v] : config.keywords) {
    if (k == "options") options = v;
  }
  for (const auto& [k, v] : config.runtime) {
    if (!options.empty()) options.push_back(' ');
    options += "-c " + EscapeOption(k) + "=" + EscapeOption(v);
  }
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : config.keywords) {
    if (k == "options") continue;
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  if (!options.empty()) {
    keys.push_back("options");
    values.push_back(options.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* c = PQconnectdbParams(keys.data(), values.data(), 0);
  if (c == nullptr || PQstatus(c) != CONNECTION_OK) {
    std::string msg = c ? PQerrorMessage(c) : "out of memory";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    PQfinish(c);
    // The server answered and refused (authentication, unknown database):
    // not a failure of the network.
    if (msg.find("FATAL:") != std::string::npos) return Unexpected(errors::New(msg));
    return Unexpected(errors::Make<NetError>("dial", msg));
  }
  return std::unique_ptr<DriverConn>(std::make_unique<PgConn>(c));
}

}  // namespace halyard::store::internal
