/*
 * Writes telemetry to ClickHouse over its HTTP interface, as JSONEachRow inserts. Export either
 * delivers on the caller's thread or, with the queue on, leaves the request to consumer threads.
 * Delivery first makes sure the server's version is known and the schema prepared, then turns the
 * request into rows per table and posts them, retrying with growing waits. mu_ guards the queue,
 * the counters and the learned dialect, and is released during network calls. Shutdown lets the
 * queue drain until its context ends, then cancels what is left and joins the threads.
 */
#include "libexec/otelcol/clickhouse.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "httpclient/httpclient.h"
#include "libexec/otelcol/clickhouse_schema.h"
#include "libexec/otelcol/gzip.h"
#include "otel/collector/clickhouse_endpoint.h"
#include "util/encoding.h"
#include "util/fmt.h"

namespace halyard::otelcol {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace ch = clickhouse;

// Percent-encoding of a query parameter: spaces as %20, never "+".
std::string escape(std::string_view s) {
  // Each escaped byte becomes its high and low half in hex: "/" is 0x2F, so 2 and 15 give "%2F".
  // Reading bytes as unsigned char keeps the index within the table for bytes above 127.
  static const char* const hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// ClickHouse's exception numbers for a database or table that is not there.
constexpr int kUnknownTable = 60;
// Both numbers matter only for wording: missingSchema uses them to explain a failed insert.
constexpr int kUnknownDatabase = 81;

// The exception number an error answer starts with ("Code: 60, e.displayText()
// = ..." before 21, "Code: 60. DB::Exception: ..." since); 0 when none.
int exceptionCode(std::string_view text) {
  // "Code: 60. DB::Exception" gives 60, as the digits stop at the first other character.
  constexpr std::string_view prefix = "Code: ";
  if (!text.starts_with(prefix)) return 0;
  int code = 0;
  for (size_t i = prefix.size(); i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    code = code * 10 + (text[i] - '0');
    // Stops long before int could overflow on an endless run of digits.
    if (code > 100000) return 0;
  }
  return code;
}

class clickhouseExporter final : public Exporter {
 public:
  // c_ is declared before base_ and so is initialised first; base_ must read c_, as c has been
  // moved from by then. An endpoint that cannot be converted is used as given.
  clickhouseExporter(ClickHouseConfig c, LogFunc log)
      : c_(std::move(c)),
        base_(otel::collector::ClickHouseHTTPEndpoint(c_.endpoint).value_or(c_.endpoint)),
        log_(std::move(log)) {
    std::tie(life_, cancel_) = WithCancel(Context::Background());
    if (c_.queue) {
      // Started in the body, after every member is initialised, because the threads use the mutex,
      // the queue and life_ at once.
      for (size_t i = 0; i < c_.numConsumers; ++i) consumers_.emplace_back([this] { consume(); });
    }
  }

  ~clickhouseExporter() override {
    // A zero timeout means destruction does not wait for the queue to drain. After an earlier
    // Shutdown the call returns at once.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(0));
    Shutdown(ctx);
    cancel();
  }

  void Export(const Context& ctx, Signal s, const json& request) override {
    // Without a queue the caller waits through the delivery and its retries, bounded by its own
    // context.
    if (!c_.queue) return deliver(ctx, s, request);
    std::lock_guard lock(mu_);
    // A request arriving after shutdown began is dropped here too, so the queue can only shrink
    // from then on.
    if (stopping_ || queue_.size() >= c_.queueSize) {
      log_("error", Sprintf("Dropping data because sending_queue is full (clickhouse, %s)", std::string(SignalName(s))));
      return;
    }
    queue_.push_back({s, request});
    cv_.notify_one();
  }

  void Shutdown(const Context& ctx) override {
    std::unique_lock lock(mu_);
    if (shutDown_) return;
    shutDown_ = stopping_ = true;
    // Wakes idle consumers so they see stopping_. The wait that follows wakes every 20 ms, since
    // the end of ctx does not signal cv_.
    cv_.notify_all();
    while (!(queue_.empty() && busy_ == 0) && !ctx.Done()) cv_.wait_for(lock, std::chrono::milliseconds(20));
    // Counted before cancelling, while the lock still covers both numbers: with 3 queued and 2
    // being delivered, 5 are reported.
    const size_t left = queue_.size() + busy_;
    lock.unlock();
    // Ends requests in flight and waits between retries.
    cancel_();
    // The lock must be free here, because a consumer takes it again before it can finish.
    for (std::thread& t : consumers_) t.join();
    if (left > 0) log_("error", Sprintf("clickhouse: %d requests were not written before shutdown", left));
  }

 private:
  struct item {
    Signal s;
    json request;
  };

  // A consumer's loop. While stopping, it goes on taking requests until the queue is empty or
  // life_ is cancelled, which is how Shutdown drains.
  void consume() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty() || life_.Done()) return;
      item it = std::move(queue_.front());
      queue_.pop_front();
      // Raised under the same lock as the pop, so Shutdown never sees a request missing from both
      // the queue and the count.
      ++busy_;
      lock.unlock();
      deliver(life_, it.s, it.request);
      lock.lock();
      --busy_;
      cv_.notify_all();
    }
  }

  // One request's rows, written table by table; a table once written is
  // not written again when a later one needs a retry.
  void deliver(const Context& ctx, Signal s, const json& request) {
    const auto start = Clock::now();
    std::chrono::milliseconds wait = c_.initialInterval;
    // Stays empty until prepare succeeds, since the rows depend on the dialect. It is then kept
    // across retries.
    std::optional<std::vector<std::pair<std::string, std::string>>> pending;
    while (true) {
      Status st = prepare(ctx);
      if (st && !pending) pending = ch::Rows(dialect(), s, request);
      while (st && !pending->empty()) {
        // References into the first element: they must not be used after the erase below.
        const auto& [table, body] = pending->front();
        const std::string insert = "INSERT INTO " + ch::QuoteIdentifier(c_.database) + "." +
                                   ch::QuoteIdentifier(table) + " FORMAT JSONEachRow";
        int code = 0;
        auto done = post(ctx, insert, body, &code);
        if (!done) {
          st = Unexpected(missingSchema(done.error(), code, table));
          break;
        }
        // Removed only once written, so a retry resumes with the table that failed.
        pending->erase(pending->begin());
      }
      if (st) return;
      const std::string why = st.error().Message();
      // Gives up when the next wait would pass the limit: 50 s elapsed plus a 20 s wait exceeds 60
      // s. A limit of 0 means no limit.
      const bool timeUp = c_.maxElapsedTime.count() > 0 && Clock::now() - start + wait > c_.maxElapsedTime;
      if (!c_.retry || timeUp || ctx.Done()) {
        log_("error", Sprintf("Exporting failed. Dropping data. (clickhouse, %s): %s", std::string(SignalName(s)), why));
        return;
      }
      log_("warn", Sprintf("Exporting failed. Will retry the request after interval. (clickhouse, %s): %s; interval %v",
                           std::string(SignalName(s)), why, Duration(wait)));
      if (ctx.Wait(wait)) {
        log_("error", Sprintf("Exporting failed. Dropping data. (clickhouse, %s): %s", std::string(SignalName(s)), why));
        return;
      }
      // With a 5 s start and a 30 s cap the waits are 5, 10, 20, 30, 30.
      wait = std::min(wait * 2, c_.maxInterval);
    }
  }

  ch::Dialect dialect() {
    std::lock_guard lock(mu_);
    return dialect_;
  }

  // Learns the server's version and, when asked, creates the database and
  // tables; done once it has succeeded (a second run does no harm).
  Status prepare(const Context& ctx) {
    {
      // Held just for the check: post may call dialect(), which takes the same mutex. Several
      // consumers may therefore prepare at once.
      std::lock_guard lock(mu_);
      if (prepared_) return Ok();
    }
    HY_TRY_ASSIGN(std::string version, post(ctx, "", "SELECT version()"));
    while (!version.empty() && std::isspace(static_cast<unsigned char>(version.back()))) version.pop_back();
    const ch::Dialect d = ch::DialectOf(version);
    if (c_.createSchema) {
      for (const std::string& sql : ch::SchemaStatements(d, c_.database, c_.ttl)) HY_TRY(post(ctx, "", sql));
    }
    std::lock_guard lock(mu_);
    // Another consumer got there first, so the outcome is not logged twice.
    if (prepared_) return Ok();
    prepared_ = true;
    dialect_ = d;
    log_("info", Sprintf("clickhouse: server %s at %s, database %s%s", version, base_, c_.database,
                         c_.createSchema ? ", tables created when missing" : ""));
    if (d == ch::Dialect::kLegacy && c_.ttl.count() > 0) {
      log_("warn", Sprintf("clickhouse: server %s has no table TTL; rows are kept past %v", version, Duration(c_.ttl)));
    }
    return Ok();
  }

  // A failed insert into a database or table that is not there names the
  // setting that would have made it: nothing else tells the administrator.
  Error missingSchema(const Error& err, int code, const std::string& table) const {
    // With schema creation on, the setting is not the cause, so the error passes unchanged.
    if (c_.createSchema) return err;
    if (code == kUnknownDatabase) {
      return Errorf("clickhouse: database %s does not exist and ClickHouse.CreateSchema is off, so it is not "
                    "created: %w",
                    c_.database, err);
    }
    if (code == kUnknownTable) {
      return Errorf("clickhouse: table %s.%s does not exist and ClickHouse.CreateSchema is off, so it is not "
                    "created: %w",
                    c_.database, table, err);
    }
    return err;
  }

  // Runs one statement: with a query, that one in the URL and body as its
  // data; without, body is the statement. The answer's text; an error
  // answer's exception number goes to *code when given.
  Result<std::string> post(const Context& ctx, const std::string& query, std::string body, int* code = nullptr) {
    httpclient::Request r;
    r.Method = "POST";
    r.URL = base_ + "/";
    if (!query.empty()) {
      r.URL += "?query=" + escape(query);
      // Asked for only when the server is known to have the current dialect; until prepare
      // succeeds, dialect_ is legacy.
      if (c_.asyncInsert && dialect() == ch::Dialect::kCurrent) r.URL += "&async_insert=1";
      if (c_.compress) {
        // Compresses insert data only; a statement sent as the body goes out plain.
        body = Gzip(body);
        r.Headers.Set("Content-Encoding", "gzip");
      }
    }
    if (!c_.username.empty()) {
      r.Headers.Set("Authorization", "Basic " + util::Base64Encode(c_.username + ":" + c_.password));
    }
    r.Headers.Set("Content-Type", "text/plain; charset=utf-8");
    r.Body = std::move(body);
    r.Ctx = ctx;
    r.Timeout = c_.timeout;
    // Names the statement for error messages by its first word, "SELECT" for "SELECT version()".
    // Taken before r is moved away.
    const std::string what = query.empty() ? r.Body.substr(0, r.Body.find_first_of(" (")) : "INSERT";
    auto resp = httpclient::Do(std::move(r));
    if (!resp) return Unexpected(Errorf("clickhouse: %w", resp.error()));
    // Reads with a limit of 64 KiB, as answers here are a version, an error or nothing much.
    auto text = httpclient::ReadAll((*resp)->Body(), 64 * 1024);
    const int status = (*resp)->Status;
    (*resp)->Close();
    if (!text) return Unexpected(Errorf("clickhouse: reading the answer: %w", text.error()));
    if (status != 200) {
      std::string detail = *text;
      while (!detail.empty() && std::isspace(static_cast<unsigned char>(detail.back()))) detail.pop_back();
      if (code != nullptr) *code = exceptionCode(detail);
      return Unexpected(errors::New(Sprintf("clickhouse: %s answered HTTP %d: %s", what, status, detail)));
    }
    return *text;
  }

  const ClickHouseConfig c_;
  const std::string base_;
  LogFunc log_;
  Context life_;
  CancelFunc cancel_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool prepared_ = false;
  ch::Dialect dialect_ = ch::Dialect::kLegacy;
  std::deque<item> queue_;
  // Requests taken off the queue whose delivery has not ended.
  size_t busy_ = 0;
  bool stopping_ = false;
  bool shutDown_ = false;
  std::vector<std::thread> consumers_;
};

}  // namespace

// With the queue on, the consumer threads are already running when this returns.
std::shared_ptr<Exporter> NewClickHouseExporter(const ClickHouseConfig& c, LogFunc log) {
  return std::make_shared<clickhouseExporter>(c, std::move(log));
}

}  // namespace halyard::otelcol
